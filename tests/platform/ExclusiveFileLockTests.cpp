#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ExclusiveFileLock.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;

TEST(ExclusiveFileLockTest, ABeatNamesItsHolderAndMovesTheLockFilesTimeToNow) {
    const TemporaryDirectory folder;
    const auto lockFile = folder / "broker-watch.lock";
    const auto& files = FileManager::defaultManager();
    EXPECT_EQ(ExclusiveFileLock::lastBeat(lockFile, files), std::nullopt) << "no file";
    auto lock = ExclusiveFileLock::tryAcquire(lockFile, "the test lock", files);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(ExclusiveFileLock::lastBeat(lockFile, files), std::nullopt) << "taken, never beaten";

    // What an earlier holder left, a longer text, is replaced whole.
    testing::writeFile(lockFile, "4194304              \nleft by another program\n");
    lock->beat("the test lock", files);
    const auto beat = ExclusiveFileLock::lastBeat(lockFile, files);
    ASSERT_TRUE(beat.has_value());
    EXPECT_EQ(beat->pid, ::getpid());
    EXPECT_EQ(beat->at, files.itemStatus(lockFile).modificationDate);
    EXPECT_NEAR(beat->at.timeIntervalSince1970(), SystemClock::shared().now().timeIntervalSince1970(), 5);

    // Each beat moves the time again, though it writes the same text.
    const auto longAgo = std::filesystem::last_write_time(lockFile) - std::chrono::minutes(10);
    std::filesystem::last_write_time(lockFile, longAgo);
    ASSERT_LT(ExclusiveFileLock::lastBeat(lockFile, files)->at.timeIntervalSince(beat->at), -590);
    lock->beat("the test lock", files);
    EXPECT_GE(ExclusiveFileLock::lastBeat(lockFile, files)->at, beat->at);
    EXPECT_EQ(ExclusiveFileLock::holder(lockFile, files), ::getpid()) << "beating keeps the lock";
}

TEST(ExclusiveFileLockTest, TextThatNamesNoProcessIsNoBeat) {
    const TemporaryDirectory folder;
    const auto lockFile = folder / "broker-watch.lock";
    // A beat's width: 20 characters and a line break.
    const auto line = [](std::string text) { return text.append(20 - text.size(), ' ') + "\n"; };
    for (const std::string& text : {std::string(), line("0"), line("-12"), line("12 34"), line("pid 12"),
                                    line("99999999999999999999"), line("12").substr(0, 20)}) {
        SCOPED_TRACE(text);
        testing::writeFile(lockFile, text);
        EXPECT_EQ(ExclusiveFileLock::lastBeat(lockFile, FileManager::defaultManager()), std::nullopt);
    }
    testing::writeFile(lockFile, line("12"));
    EXPECT_EQ(ExclusiveFileLock::lastBeat(lockFile, FileManager::defaultManager())->pid, 12);
}

TEST(ExclusiveFileLockTest, ABeatTheFileSystemRefusesThrowsItsErrorNamingTheLock) {
    const TemporaryDirectory folder;
    const auto lockFile = folder / "broker-watch.lock";
    FaultInjectingFileManager files;
    const auto lock = ExclusiveFileLock::tryAcquire(lockFile, "the test lock", files);
    ASSERT_TRUE(lock.has_value());
    files.failCall(FileOperation::writeFileAt, 1, ENOSPC);
    try {
        lock->beat("the test lock", files);
        FAIL() << "the beat did not fail";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOSPC);
        EXPECT_NE(std::string(error.what()).find("cannot beat the test lock " + lockFile.string()),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(ExclusiveFileLock::lastBeat(lockFile, files), std::nullopt);
    lock->beat("the test lock", files);
    EXPECT_EQ(ExclusiveFileLock::lastBeat(lockFile, files)->pid, ::getpid());
}

}  // namespace
}  // namespace inkvault
