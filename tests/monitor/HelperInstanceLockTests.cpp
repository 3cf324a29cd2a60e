/*
 * Checks the lock that lets one helper run at a time. The tests cover a second attempt in the same
 * process, a holder in another process that is killed, a symbolic link at the lock's path, and
 * errors from the file manager. A lock held elsewhere gives an empty result, whereas a failed
 * system call is thrown as std::system_error. The lock lasts as long as the returned object lives.
 */
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InkvaultCore/service/StoreOpenWait.hpp"
#include "InkvaultMonitor/HelperInstanceLock.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;

TEST(HelperInstanceLockTest, OneHolderAtATimeAlsoWithinOneProcess) {
    const TemporaryDirectory folder;
    const auto lockFile = folder / "helper.lock";
    {
        auto first = HelperInstanceLock::tryAcquire(lockFile);
        ASSERT_TRUE(first.has_value());
        // The refusal must also work inside one process, where a classic POSIX record lock would
        // be granted a second time.
        EXPECT_FALSE(HelperInstanceLock::tryAcquire(lockFile).has_value());
        // Masking with perms::all leaves the nine permission bits, which must be 0600.
        EXPECT_EQ(std::filesystem::status(lockFile).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_TRUE(HelperInstanceLock::tryAcquire(lockFile).has_value()) << "free again once the holder is gone";
}

TEST(HelperInstanceLockTest, AKilledHolderLeavesTheLockFreeAndTheHolderIsNamedWhileItHoldsIt) {
    const TemporaryDirectory folder;
    const auto lockFile = folder / "helper.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    // The child must not return from this block, or it would go on running the test as a second
    // process. It keeps the lock object alive while it waits for the signal.
    if (child == 0) {
        const auto lock = HelperInstanceLock::tryAcquire(lockFile);
        const char held = lock ? 1 : 0;
        [[maybe_unused]] const auto written = ::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    char held = 0;
    // Blocks until the child has tried to take the lock, so the checks below cannot run too early.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 1);
    EXPECT_EQ(helperLockHolder(lockFile), child);
    EXPECT_FALSE(HelperInstanceLock::tryAcquire(lockFile).has_value());

    ::kill(child, SIGKILL);
    // Waiting comes before the checks because the child's descriptors are surely closed only once
    // it has ended. SIGKILL runs no destructors, so the kernel has to release the lock.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(helperLockHolder(lockFile), std::nullopt);
    EXPECT_TRUE(HelperInstanceLock::tryAcquire(lockFile).has_value());
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(HelperInstanceLockTest, ALinkAtTheLocksPathIsRefused) {
    const TemporaryDirectory folder;
    // The target exists, so the refusal is due to the link and not to a missing file.
    testing::writeFile(folder / "elsewhere", "");
    std::filesystem::create_symlink(folder / "elsewhere", folder / "helper.lock");
    try {
        (void)HelperInstanceLock::tryAcquire(folder / "helper.lock");
        FAIL() << "a link was followed";
    } catch (const std::system_error& error) {
        // The error that open gives with O_NOFOLLOW when the last part of the path is a symbolic
        // link.
        EXPECT_EQ(error.code().value(), ELOOP);
    }
}

TEST(HelperInstanceLockTest, OpeningAndLockingGoThroughTheFileManager) {
    const struct {
        FileOperation operation;
        std::string message;
    } cases[] = {
        {FileOperation::openFile, "cannot open the helper lock "},
        {FileOperation::tryLockFile, "cannot lock the helper lock "},
    };
    for (const auto& [operation, message] : cases) {
        SCOPED_TRACE(std::string(fileOperationName(operation)));
        const TemporaryDirectory folder;
        const auto lockFile = folder / "helper.lock";
        FaultInjectingFileManager files;
        // Makes the first call of this operation fail with EIO.
        files.failCall(operation, 1, EIO);
        try {
            (void)HelperInstanceLock::tryAcquire(lockFile, files);
            FAIL() << "the failure was not reported";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EIO);
            EXPECT_NE(std::string(error.what()).find(message + lockFile.string()), std::string::npos)
                << error.what();
        }
        // Confirms that the error came from the injected fault, which means the operation did go
        // through the file manager.
        EXPECT_TRUE(files.faultInjected());
        // The same manager lets the second attempt pass, which also shows that the failed one left
        // no lock behind.
        EXPECT_TRUE(HelperInstanceLock::tryAcquire(lockFile, files).has_value());
    }
}

}  // namespace
}  // namespace inkvault
