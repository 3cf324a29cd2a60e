// The files a process has open: whether it still has one open under a name that now names another
// file, or none, and which it has open in a folder.
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/FileManager.hpp"
#include "platform/ProcessOpenFiles.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

/// A file descriptor of this process, closed at the end.
struct OpenFile {
    // A failed open leaves -1 here, which a test can assert on before it relies on the file.
    explicit OpenFile(const std::filesystem::path& path)
        : descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    // The object owns its descriptor, so a copy would close the same number a second time.
    ~OpenFile() { ::close(descriptor); }
    int descriptor;
};

TEST(ProcessOpenFilesTest, AFileOpenUnderANameThatNowNamesAnotherFileOrNoneIsFound) {
    testing::TemporaryDirectory folder;
    const auto path = folder / "inkvault.sqlite";
    const auto other = folder / "other.sqlite";
    testing::writeFile(path, "first");
    testing::writeFile(other, "other");
    const OpenFile open(path);
    ASSERT_GE(open.descriptor, 0);

    EXPECT_FALSE(holdsReplacedFile(::getpid(), path)) << "the name still names the open file";
    EXPECT_FALSE(holdsReplacedFile(::getpid(), other)) << "a file the process does not have open";

    // The name now leads to the other file, while the descriptor keeps the first one alive without
    // a name.
    std::filesystem::rename(other, path);
    EXPECT_TRUE(holdsReplacedFile(::getpid(), path)) << "replaced";
    // Now the path names nothing, so there is no file left to compare the open one with, and the
    // answer must still be yes.
    std::filesystem::remove(path);
    EXPECT_TRUE(holdsReplacedFile(::getpid(), path)) << "removed";
    // The number is above 4194304, the highest limit Linux allows for process ids.
    EXPECT_FALSE(holdsReplacedFile(0x3FFFFFFF, path)) << "a process that does not exist";
}

TEST(ProcessOpenFilesTest, AFileOpenedThroughALinkedFolderIsFoundByTheLinkedPath) {
    testing::TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "real");
    // The kernel reports an open file by its resolved path, here under "real", so comparing it
    // with the linked path as plain text would find nothing.
    std::filesystem::create_directory_symlink(folder / "real", folder / "linked");
    const auto path = folder / "linked" / "inkvault.sqlite";
    testing::writeFile(path, "first");
    const OpenFile open(path);
    ASSERT_GE(open.descriptor, 0);

    EXPECT_FALSE(holdsReplacedFile(::getpid(), path));
    // The file can no longer be resolved after this, but the linked folder it lay in still can.
    std::filesystem::remove(path);
    EXPECT_TRUE(holdsReplacedFile(::getpid(), path));
}

TEST(ProcessOpenFilesTest, TheFilesOpenDirectlyInAFolderAreNamedByTheFoldersPathOnceEach) {
    testing::TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "real" / "nested");
    std::filesystem::create_directory_symlink(folder / "real", folder / "linked");
    const auto staging = folder / "linked";
    for (const char* name : {"b.asd.partial", "a.asd", "gone.partial", "nested/deeper.partial"}) {
        testing::writeFile(staging / name, "x");
    }
    testing::writeFile(folder / "beside.partial", "x");
    const OpenFile first(staging / "b.asd.partial");
    // A second descriptor of the same file, reached by the real path; it must not add a second
    // entry.
    const OpenFile again(folder / "real" / "b.asd.partial");
    const OpenFile other(staging / "a.asd");
    const OpenFile removed(staging / "gone.partial");
    const OpenFile deeper(staging / "nested" / "deeper.partial");
    const OpenFile beside(folder / "beside.partial");
    // Removed after it was opened: the descriptor stays valid, but no name in the folder leads to
    // it.
    std::filesystem::remove(staging / "gone.partial");

    // Six descriptors come down to two paths. They keep the linked spelling the caller gave, and
    // a.asd comes first although it was opened later.
    EXPECT_EQ(openFilesInFolder(::getpid(), staging),
              (std::vector<std::filesystem::path>{staging / "a.asd", staging / "b.asd.partial"}))
        << "each once, by the folder as given; not a removed one, one in a folder below, or one beside";
    // The file manager's own call has to agree with the function, and below it gives an empty list
    // for pid 0.
    EXPECT_EQ(FileManager::defaultManager().filesOpenInFolder(::getpid(), staging).size(), 2u);
    EXPECT_TRUE(openFilesInFolder(0x3FFFFFFF, staging).empty()) << "a process that does not exist";
    EXPECT_TRUE(FileManager::defaultManager().filesOpenInFolder(0, staging).empty());
}

}  // namespace
}  // namespace inkvault
