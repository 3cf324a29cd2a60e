/*
 * Tests the file layer against the running system, from attributes, access and free space to time
 * grains, locks, links and process names. Many tests set up a state with direct system calls or
 * std::filesystem and compare the layer's answer with it. Missing items are tested along with
 * present ones, because some calls answer with false or an empty optional while others throw
 * std::system_error. The lock tests keep their descriptors open until the lists have been read,
 * since closing them would let go of the locks. The path tests at the end work on text alone.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "platform/ExtendedAttributes.hpp"
#include "platform/FileManager.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/ProcessTable.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;
using testing::writeFile;

TEST(ExtendedAttributesTest, StoresNamesInTheUserNamespace) {
    TemporaryDirectory folder;
    const auto file = folder / "file.asd";
    writeFile(file, "x");
    xattr::set(file, "com.example.flag", Bytes{'1'});

    char value[8] = {};
    // Reads past the wrapper to see the name really stored: the wrapper adds "user." to the name
    // it is given. The result 1 is the length of the value in bytes.
    ASSERT_EQ(::getxattr(file.c_str(), "user.com.example.flag", value, sizeof value), 1);
    EXPECT_EQ(value[0], '1');
    EXPECT_EQ(xattr::get(file, "com.example.flag"), Bytes{'1'});
    EXPECT_TRUE(xattr::exists(file, "com.example.flag"));

    xattr::remove(file, "com.example.flag");
    EXPECT_FALSE(xattr::exists(file, "com.example.flag"));
    // Reading an attribute that is gone gives an empty result and does not throw.
    EXPECT_FALSE(xattr::get(file, "com.example.flag"));
}

// Asking about an attribute of a missing file is answered with false, but setting one throws with
// the system's error code, because the caller's data was not stored.
TEST(ExtendedAttributesTest, FailuresOnMissingFiles) {
    TemporaryDirectory folder;
    const auto missing = folder / "missing";
    EXPECT_FALSE(xattr::exists(missing, "com.example.flag"));
    try {
        xattr::set(missing, "com.example.flag", Bytes{'1'});
        FAIL() << "expected an error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST(FileManagerTest, TellsFilesFromFolders) {
    TemporaryDirectory folder;
    writeFile(folder / "file", "x");
    // Starts as true, so the first check passes only if the call really writes false for a plain
    // file.
    bool isDirectory = true;
    EXPECT_TRUE(FileManager::defaultManager().fileExists(folder / "file", &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(FileManager::defaultManager().fileExists(folder.path(), &isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_FALSE(FileManager::defaultManager().fileExists(folder / "missing"));

    FileManager::defaultManager().createDirectory(folder / "a" / "b", true);
    // Making a folder that already exists is no error when intermediate folders are allowed.
    FileManager::defaultManager().createDirectory(folder / "a" / "b", true);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "a" / "b"));
    // The parent "x" does not exist and intermediate folders are not allowed, so this must fail.
    EXPECT_THROW(FileManager::defaultManager().createDirectory(folder / "x" / "y", false), std::system_error);
}

TEST(FileManagerTest, TellsWhyAnItemCannotBeReached) {
    TemporaryDirectory folder;
    const FileManager& files = FileManager::defaultManager();
    writeFile(folder / "file", "x");
    // Sets the mode outright, so the result does not depend on the process's umask.
    std::filesystem::permissions(folder / "file",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The link names itself, so following it never ends and the system gives up with its error for
    // too many links.
    std::filesystem::create_symlink("loop", folder / "loop");
    EXPECT_EQ(files.accessError(folder / "file", R_OK | W_OK), std::error_code());
    // Not even root may run a file without an execute bit.
    EXPECT_EQ(files.accessError(folder / "file", X_OK), std::errc::permission_denied);
    EXPECT_EQ(files.accessError(folder / "missing", F_OK), std::errc::no_such_file_or_directory);
    EXPECT_EQ(files.accessError(folder / "loop", F_OK), std::errc::too_many_symbolic_link_levels);
}

TEST(FileManagerTest, TellsTheRoomLeftAndWhereItsFileSystemIsMounted) {
    TemporaryDirectory folder;
    // Neither of the last two components exists, so the answer has to come from the nearest folder
    // above that does. This lets a caller ask for the room before making a folder.
    const auto space = FileManager::defaultManager().fileSystemSpace(folder / "not yet" / "made");
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->totalBytes, 0u);
    EXPECT_LE(space->availableBytes, space->totalBytes);
    // The mount point holds the folder, lies on its device, and the folder above it does not.
    const auto device = [](const std::filesystem::path& path) {
        struct stat info {};
        // An ASSERT cannot stand here, because it returns without a value and this lambda returns
        // one.
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_dev;
    };
    const auto mountPoint = space->mountPoint;
    EXPECT_TRUE(folder.path().string().starts_with(mountPoint.string())) << mountPoint;
    EXPECT_EQ(device(mountPoint), device(folder.path()));
    // The parent of the root is the root itself, so its device could not differ.
    if (mountPoint != mountPoint.root_path()) {
        EXPECT_NE(device(mountPoint.parent_path()), device(mountPoint));
    }
}

TEST(FileManagerTest, TellsTheTimeGrainOfAFileSystem) {
    struct Case {
        const char* description;
        std::uint32_t type;
        // The step in which such a file system keeps its times, or empty if its times are finer
        // than whole seconds.
        std::optional<std::chrono::seconds> step;
    };
    for (const auto& c : std::vector<Case>{
             {"FAT", 0x4d44, std::chrono::seconds(2)},
             {"exFAT", 0x2011BAB0, std::chrono::seconds(2)},
             {"an SMB share", 0xFE534D42, std::chrono::seconds(2)},
             {"NFS", 0x6969, std::chrono::seconds(2)},
             {"HFS+", 0x482B, std::chrono::seconds(1)},
             {"ext4", 0xEF53, std::nullopt},
             {"tmpfs", 0x01021994, std::nullopt},
         }) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(wholeSecondTimeStep(c.type), c.step);
    }
    // A file system of fine times stamps them with the kernel's coarse clock: its tick.
    TemporaryDirectory folder;
    struct statfs info {};
    ASSERT_EQ(::statfs(folder.path().c_str(), &info), 0);
    // The tick compared below applies only where times are finer than whole seconds, so on other
    // file systems the rest of the test would fail for no good reason.
    if (wholeSecondTimeStep(static_cast<std::uint32_t>(info.f_type))) {
        GTEST_SKIP() << "The temporary folder lies on a file system of whole-second times.";
    }
    struct timespec tick {};
    ASSERT_EQ(::clock_getres(CLOCK_REALTIME_COARSE, &tick), 0);
    // With a tick of 4 milliseconds, for example, the clock reports 0 seconds and 4000000
    // nanoseconds, and the grain must be their sum.
    EXPECT_EQ(FileManager::defaultManager().fileTimeGrain(folder.path()),
              std::chrono::seconds(tick.tv_sec) + std::chrono::nanoseconds(tick.tv_nsec));
    // Unlike the question about free space, this one does not fall back to a folder above a
    // missing path.
    EXPECT_EQ(FileManager::defaultManager().fileTimeGrain(folder / "not there"), std::nullopt);
}

TEST(FileManagerTest, ListsTheAdvisoryLocksHeldOnAFile) {
    TemporaryDirectory folder;
    writeFile(folder / "locked", std::string(200, 'x'));
    writeFile(folder / "other", "x");
    const FileManager& files = FileManager::defaultManager();
    const auto file = files.openFile(folder / "locked", O_RDWR);
    // A lock taken with F_SETLK belongs to the process and is dropped when the process closes any
    // descriptor of the file. Both descriptors must therefore stay open until the locks have been
    // listed.
    struct flock processLock {};
    processLock.l_type = F_WRLCK;
    processLock.l_whence = SEEK_SET;
    processLock.l_start = 10;
    // Ten bytes from byte 10 on end at byte 19, and the list gives that last byte, not the one
    // after it.
    processLock.l_len = 10;
    ASSERT_EQ(::fcntl(file.get(), F_SETLK, &processLock), 0);
    const auto descriptionFile = files.openFile(folder / "locked", O_RDWR);
    // An open file description lock belongs to the open file and not to a process, so the list
    // names no holder for it. The kernel wants its l_pid to be zero, which the empty braces
    // provide.
    struct flock descriptionLock {};
    descriptionLock.l_type = F_RDLCK;
    descriptionLock.l_whence = SEEK_SET;
    descriptionLock.l_start = 100;
    descriptionLock.l_len = 0;  // to the end
    ASSERT_EQ(::fcntl(descriptionFile.get(), F_OFD_SETLK, &descriptionLock), 0);

    const auto status = files.itemStatus(folder / "locked");
    auto locks = files.advisoryLocks(status.device, status.inode);
    ASSERT_TRUE(locks.has_value());
    // Sorted by first byte, so the comparison does not depend on the order in which the system
    // lists the locks.
    std::sort(locks->begin(), locks->end(),
              [](const auto& a, const auto& b) { return a.firstByte < b.firstByte; });
    EXPECT_EQ(*locks, (std::vector<AdvisoryFileLock>{{::getpid(), true, 10, 19},
                                                     {std::nullopt, false, 100, std::nullopt}}));
    const auto other = files.itemStatus(folder / "other");
    // No locks means an empty list, which is distinct from the empty optional.
    EXPECT_EQ(files.advisoryLocks(other.device, other.inode), std::vector<AdvisoryFileLock>{});
}

TEST(FileManagerTest, ListsEveryLockHeldThroughoutWhileOthersAreTakenAndLetGoMeanwhile) {
    // More held locks than one read of the system's list shows, and threads that take and let go
    // of locks on files of their own all the while: the list moves between two reads of it.
    TemporaryDirectory folder;
    const FileManager& files = FileManager::defaultManager();
    // Locks or unlocks the first byte of a file; the start is zero from the empty braces. F_SETLK
    // returns at once instead of waiting, so a conflict would show as false.
    const auto lockByte = [](int descriptor, short type) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        return ::fcntl(descriptor, F_SETLK, &lock) == 0;
    };
    // Keeps the descriptors open for the whole test, because closing one would drop its lock.
    std::vector<FileDescriptor> held;
    std::vector<FileStatus> heldFiles;
    for (int index = 0; index < 120; ++index) {
        const auto path = folder / ("held " + std::to_string(index));
        writeFile(path, "x");
        held.push_back(files.openFile(path, O_RDWR));
        ASSERT_TRUE(lockByte(held.back().get(), F_WRLCK));
        heldFiles.push_back(files.itemStatus(path));
    }
    std::vector<std::jthread> churn;
    for (int index = 0; index < 8; ++index) {
        const auto path = folder / ("taken and let go " + std::to_string(index));
        writeFile(path, "x");
        // The descriptor moves into the thread's own function object, so it stays open for as long
        // as the thread runs. The thread gets its stop token from std::jthread.
        churn.emplace_back([&, file = files.openFile(path, O_RDWR)](std::stop_token stop) {
            while (!stop.stop_requested()) {
                (void)lockByte(file.get(), F_WRLCK);
                (void)lockByte(file.get(), F_UNLCK);
            }
        });
    }

    // One byte from byte 0 on has 0 as both first and last byte.
    const std::vector<AdvisoryFileLock> heldLock{{::getpid(), true, 0, 0}};
    int wrong = 0;
    for (int look = 0; look < 8; ++look) {
        for (const auto& file : heldFiles) {
            // Comparing with a list of exactly one lock catches a missing lock, a lock listed
            // twice and a list that could not be read. Mismatches are only counted here and judged
            // once at the end, which keeps a failure to a single message.
            wrong += files.advisoryLocks(file.device, file.inode) == heldLock ? 0 : 1;
        }
    }
    // Destroying each thread asks it to stop and joins it, so no thread is still changing locks
    // when the test ends.
    churn.clear();
    EXPECT_EQ(wrong, 0) << "looks of " << 20 * heldFiles.size()
                        << " that left a held lock out or listed it twice";
}

// Linux keeps whole-file locks and range locks apart on a local file system, so this process can
// hold both on one file without a conflict. Each question must then report only its own kind.
TEST(FileManagerTest, NamesTheHoldersOfAWholeFileLockApartFromTheRangeLocks) {
    TemporaryDirectory folder;
    writeFile(folder / "locked", "x");
    writeFile(folder / "other", "x");
    const FileManager& files = FileManager::defaultManager();
    const auto whole = files.openFile(folder / "locked", O_RDWR);
    ASSERT_TRUE(files.tryLockFile(whole, FileLockMode::exclusive, folder / "locked"));
    const auto ranged = files.openFile(folder / "locked", O_RDWR);
    struct flock processLock {};
    processLock.l_type = F_WRLCK;
    processLock.l_whence = SEEK_SET;
    processLock.l_len = 1;
    ASSERT_EQ(::fcntl(ranged.get(), F_SETLK, &processLock), 0);

    const auto status = files.itemStatus(folder / "locked");
    // The range lock has the same holder, so a mix-up of the two kinds would show as the process
    // being listed twice.
    EXPECT_EQ(files.wholeFileLockHolders(status.device, status.inode), std::vector<std::int64_t>{::getpid()});
    EXPECT_EQ(files.advisoryLocks(status.device, status.inode),
              (std::vector<AdvisoryFileLock>{{::getpid(), true, 0, 0}}))
        << "the whole-file lock is not among the range locks";
    const auto other = files.itemStatus(folder / "other");
    EXPECT_EQ(files.wholeFileLockHolders(other.device, other.inode), std::vector<std::int64_t>{});
}

TEST(FileManagerTest, ReadsWhatALinkHoldsAsWrittenInIt) {
    TemporaryDirectory folder;
    const FileManager& files = FileManager::defaultManager();
    // With "gone/" in front, the stored text is 305 characters long, so a reader with a fixed
    // small buffer would cut it short.
    const std::string longName(300, 'n');  // past a first guess at the size
    std::filesystem::create_symlink("gone/" + longName, folder / "relative");
    std::filesystem::create_symlink(folder / "gone", folder / "absolute");
    writeFile(folder / "file", "x");
    // The target does not exist and the text is relative, so a correct answer can come only from
    // reading the link, not from following or resolving it.
    EXPECT_EQ(files.symbolicLinkTarget(folder / "relative"), std::filesystem::path("gone/" + longName));
    EXPECT_EQ(files.symbolicLinkTarget(folder / "absolute"), folder / "gone");
    // A plain file and a missing path both give an empty result instead of an error.
    EXPECT_EQ(files.symbolicLinkTarget(folder / "file"), std::nullopt);
    EXPECT_EQ(files.symbolicLinkTarget(folder / "missing"), std::nullopt);
}

TEST(FileManagerTest, NamesTheProgramOfAProcessAlsoOfAnotherUser) {
    const FileManager& files = FileManager::defaultManager();
    std::error_code unreadable;
    EXPECT_EQ(files.processProgram(::getpid()),
              std::filesystem::read_symlink("/proc/self/exe", unreadable).string());
    // Process 0 has no entry in /proc, so there is no program to name.
    EXPECT_EQ(files.processProgram(0), std::nullopt);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "Only root can look as another user.";
    }
    // As another user, this process's executable cannot be read, but its arguments can.
    const auto arguments = processArguments(::getpid());
    // Read while still root and before the fork, to compare with the child's answer at the end.
    ASSERT_TRUE(arguments.has_value() && !arguments->empty());
    // Taken before the fork, because getpid in the child would give the child's own number.
    const pid_t self = ::getpid();
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    // Changing the user cannot be undone in this process, so a child does it. Its answer comes
    // back through a pipe, since an expectation that failed in the child would not reach this
    // test's result.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(answer[0]);
        // The group has to change first: once the user is no longer root, the change of group
        // would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(1);
        }
        const std::string program = files.processProgram(self).value_or("(none)");
        const bool written =
            ::write(answer[1], program.data(), program.size()) == static_cast<ssize_t>(program.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(answer[1]);
    std::string program;
    char buffer[256];
    // Reads until the child's end is closed. That works only because this process has closed its
    // own copy of the writing end; otherwise the read would wait forever.
    for (ssize_t count; (count = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
        program.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(answer[0]);
    int status = 0;
    // Waiting comes after reading, so a child blocked on a full pipe could not hold up both
    // processes.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without access to the executable, the first argument stands in for the program's name.
    EXPECT_EQ(program, arguments->front());
}

TEST(PathUtilitiesTest, ComponentsAndExtensions) {
    struct Case {
        const char* path;
        const char* last;
        const char* parent;
        const char* extension;
        const char* withoutExtension;
    };
    // The rows cover the edges: a slash at the end is ignored, the root is its own last component
    // and parent, only the last extension counts, and a dot in a folder's name, as in "/a.b/c",
    // gives the file no extension.
    const Case cases[] = {
        {"/a/b/Budget.asd", "Budget.asd", "/a/b", "asd", "/a/b/Budget"},
        {"/a/b/", "b", "/a", "", "/a/b"},
        {"/a", "a", "/", "", "/a"},
        {"/", "/", "/", "", "/"},
        {"Normal", "Normal", "", "", "Normal"},
        {"Report.tmp.asd", "Report.tmp.asd", "", "asd", "Report.tmp"},
        {"/a.b/c", "c", "/a.b", "", "/a.b/c"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(deletingLastPathComponent(c.path), c.parent) << c.path;
        EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(deletingPathExtension(c.path), c.withoutExtension) << c.path;
    }
    // Exactly one slash joins the two parts, whichever side already brings one.
    EXPECT_EQ(appendingPathComponent("/a/", "b"), "/a/b");
    EXPECT_EQ(appendingPathComponent("/a", "/b"), "/a/b");
}

TEST(PathUtilitiesTest, Standardization) {
    // The paths need not exist, since only their text is worked on. A ".." removes the component
    // before it and is dropped at the root. In "a/../../b" the first one cancels "a" and the
    // second has nothing left to cancel, so it stays and gives "../b".
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/../c/file.asd", "/a/c/file.asd"},
        {"/a/c/", "/a/c"},
        {"/a/./c//d", "/a/c/d"},
        {"/../a", "/a"},
        {"a/../../b", "../b"},
        {"/", "/"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(standardizedPath(input), expected) << input;
    }
}

}  // namespace
}  // namespace inkvault
