#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ExclusiveFileLock.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/ProcessLiveness.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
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

/// The system's file manager, but for the processes for which it says SIGKILL is pending, the
/// holders it says cannot be read, and a step taken right before a lock is tried on a file.
class KillsPending final : public FileManager {
  public:
    bool processKillPending(std::int64_t pid) const override { return pending.contains(pid); }
    std::optional<std::vector<std::int64_t>> wholeFileLockHolders(std::uint64_t device,
                                                                  std::uint64_t inode) const override {
        if (holdersUnreadable) {
            return std::nullopt;
        }
        return FileManager::wholeFileLockHolders(device, inode);
    }
    bool tryLockFile(const FileDescriptor& file, FileLockMode mode,
                     const std::filesystem::path& path) const override {
        if (beforeLock) {
            beforeLock(path);
        }
        return FileManager::tryLockFile(file, mode, path);
    }

    std::set<std::int64_t> pending;
    bool holdersUnreadable = false;
    std::function<void(const std::filesystem::path&)> beforeLock;
};

/// A broker watch lock held by another process (the idle program holding its `flock`), and the
/// guard of its takes.
struct HeldLockFile {
    TemporaryDirectory folder;
    std::filesystem::path lockFile = folder / "broker-watch.lock";
    std::filesystem::path guardFile = folder / "broker-watch-takeover.lock";
    std::optional<testing::ProgramProcess> holder;
    /// Whether the holder took the lock.
    bool holds = false;
    FileStatus held;

    HeldLockFile() { start(); }
    void start() {
        {
            const testing::ScopedEnvironmentVariable flocks("INKVAULT_IDLE_PROCESS_FLOCKS",
                                                            lockFile.string());
            holder.emplace(testing::idleProcessExecutable());
        }
        const pid_t pid = holder->pid();
        holds = testing::eventually(
            [&] { return ExclusiveFileLock::holder(lockFile, FileManager::defaultManager()) == pid; });
        held = FileManager::defaultManager().itemStatus(lockFile);
    }
    std::optional<ExclusiveFileLock> contend(const FileManager& files) const {
        return ExclusiveFileLock::tryAcquireOrTakeOver(lockFile, guardFile, "the test lock", files);
    }
    /// The holders of the file the holder locked, which no path may name any more.
    std::optional<std::vector<std::int64_t>> heldFileHolders() const {
        return FileManager::defaultManager().wholeFileLockHolders(held.device, held.inode);
    }
    bool pathNamesHeldFile() const {
        const auto now = FileManager::defaultManager().itemStatus(lockFile);
        return now.device == held.device && now.inode == held.inode;
    }
};

TEST(ExclusiveFileLockTest, ALockIsTakenOverOnlyFromHoldersThatCanNeverRunAgain) {
    struct Case {
        const char* name;
        bool killPending;
        bool holdersUnreadable;
        bool takenOver;
    };
    const Case cases[] = {
        {"SIGKILL pending for the holder", true, false, true},
        {"a holder that runs", false, false, false},
        {"holders that cannot be read", true, true, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HeldLockFile file;
        ASSERT_TRUE(file.holds);
        const auto stuck = static_cast<std::int64_t>(file.holder->pid());
        KillsPending files;
        if (row.killPending) {
            files.pending.insert(stuck);
        }
        files.holdersUnreadable = row.holdersUnreadable;

        const auto lock = file.contend(files);
        ASSERT_EQ(lock.has_value(), row.takenOver);
        const auto& system = FileManager::defaultManager();
        if (!row.takenOver) {
            EXPECT_TRUE(file.pathNamesHeldFile());
            EXPECT_EQ(ExclusiveFileLock::holder(file.lockFile, system), stuck);
            continue;
        }
        EXPECT_EQ(lock->takenOverFrom(), std::vector<std::int64_t>{stuck});
        // A new generation: the path names a file locked before it was visible, and the stuck holder
        // keeps its lock on the file no path names.
        EXPECT_FALSE(file.pathNamesHeldFile());
        EXPECT_EQ(ExclusiveFileLock::holder(file.lockFile, system), ::getpid());
        EXPECT_EQ(file.heldFileHolders(), std::vector<std::int64_t>{stuck});
        EXPECT_FALSE(std::filesystem::exists(file.folder / "broker-watch.lock.next"));
        lock->beat("the test lock", system);
        EXPECT_EQ(ExclusiveFileLock::lastBeat(file.lockFile, system)->pid, ::getpid())
            << "the new file's beat";
        // Nobody takes it over from this process, which runs.
        EXPECT_EQ(file.contend(files), std::nullopt);
        EXPECT_EQ(ExclusiveFileLock::tryAcquire(file.lockFile, "the test lock", system), std::nullopt);
    }
}

TEST(ExclusiveFileLockTest, TwoContendersRacingForATakeoverNeverBothHoldTheLock) {
    // One judged the holder stuck, and another takes over right before it takes the guard: it finds
    // the path replaced, and the new holder runs.
    {
        HeldLockFile file;
        ASSERT_TRUE(file.holds);
        KillsPending files;
        files.pending.insert(file.holder->pid());
        std::optional<ExclusiveFileLock> first;
        bool raced = false;
        files.beforeLock = [&](const std::filesystem::path& path) {
            if (path == file.guardFile && !std::exchange(raced, true)) {
                first = file.contend(files);
            }
        };
        const auto second = file.contend(files);
        ASSERT_TRUE(raced);
        EXPECT_TRUE(first.has_value());
        EXPECT_FALSE(second.has_value()) << "both hold the lock";
    }
    // The stuck holder ends while a contender takes over, and another takes the file it held: that
    // one finds the takeover's guard held, and lets go.
    {
        HeldLockFile file;
        ASSERT_TRUE(file.holds);
        KillsPending files;
        files.pending.insert(file.holder->pid());
        std::optional<ExclusiveFileLock> other;
        bool raced = false;
        files.beforeLock = [&](const std::filesystem::path& path) {
            if (path.filename() == "broker-watch.lock.next" && !std::exchange(raced, true)) {
                file.holder->kill();
                other = file.contend(files);
            }
        };
        const auto taking = file.contend(files);
        ASSERT_TRUE(raced);
        EXPECT_TRUE(taking.has_value());
        EXPECT_FALSE(other.has_value()) << "both hold the lock";
    }
    // Contenders on threads of their own, each with its own open file, all at once; in every other
    // round the stuck holder ends among them.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HeldLockFile file;
        ASSERT_TRUE(file.holds);
        KillsPending files;
        files.pending.insert(file.holder->pid());
        constexpr int contenders = 6;
        std::barrier start(contenders + 1);
        std::vector<std::optional<ExclusiveFileLock>> locks(contenders);
        std::vector<std::thread> threads;
        for (int index = 0; index < contenders; ++index) {
            threads.emplace_back([&, index] {
                start.arrive_and_wait();
                for (int attempt = 0; attempt < 20 && !locks[index]; ++attempt) {
                    locks[index] = file.contend(files);
                }
            });
        }
        start.arrive_and_wait();
        if (round % 2 == 1) {
            file.holder->signal(SIGKILL);
        }
        for (auto& thread : threads) {
            thread.join();
        }
        int holding = 0;
        for (const auto& lock : locks) {
            holding += lock.has_value() ? 1 : 0;
        }
        EXPECT_EQ(holding, 1);
    }
}

}  // namespace
}  // namespace inkvault
