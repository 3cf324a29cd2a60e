// Whether a process still has a file open under a name that now names another file, or none.
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ProcessOpenFiles.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

/// A file descriptor of this process, closed at the end.
struct OpenFile {
    explicit OpenFile(const std::filesystem::path& path)
        : descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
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

    std::filesystem::rename(other, path);
    EXPECT_TRUE(holdsReplacedFile(::getpid(), path)) << "replaced";
    std::filesystem::remove(path);
    EXPECT_TRUE(holdsReplacedFile(::getpid(), path)) << "removed";
    EXPECT_FALSE(holdsReplacedFile(0x3FFFFFFF, path)) << "a process that does not exist";
}

TEST(ProcessOpenFilesTest, AFileOpenedThroughALinkedFolderIsFoundByTheLinkedPath) {
    testing::TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "real");
    std::filesystem::create_directory_symlink(folder / "real", folder / "linked");
    const auto path = folder / "linked" / "inkvault.sqlite";
    testing::writeFile(path, "first");
    const OpenFile open(path);
    ASSERT_GE(open.descriptor, 0);

    EXPECT_FALSE(holdsReplacedFile(::getpid(), path));
    std::filesystem::remove(path);
    EXPECT_TRUE(holdsReplacedFile(::getpid(), path));
}

}  // namespace
}  // namespace inkvault
