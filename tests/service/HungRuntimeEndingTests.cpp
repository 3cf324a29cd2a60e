// Ending a broker or helper that hangs: real processes (the idle program, stopped with SIGSTOP)
// over a store whose service state and broker lock the test plants.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "InkvaultCore/service/HungRuntimeEnding.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/ISO8601.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/WorkProgress.hpp"
#include "tests/support/FaultInjectingVFS.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/RepositoryTestSupport.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::ProgramProcess;

/// A clock that reads a set time.
struct SetClock final : Clock {
    Date at;
    Date now() const override { return at; }
};

/// An idle process, stopped, and records that name it: every recorded time lies at or after
/// `recordedAt`, which is after the process started (a record older than its process names
/// another one), and the ender reads `judgedAt`, 40 s after it.
struct HungRuntimeEndingTest : ::testing::Test, testing::RepositoryFixture {
    // The processes of this user; a zombie counts as ended.
    const ScopedProcessLivenessProbe liveness{ProcessScope::currentUser()};
    ProgramProcess process{testing::idleProcessExecutable()};
    // The start time is known in whole seconds: a record a second ahead of now is after it.
    Date recordedAt = SystemClock::shared().now() + 1.1;
    SetClock judgedAt;
    std::shared_ptr<HungRuntimeEnderMemory> memory = std::make_shared<HungRuntimeEnderMemory>();

    HungRuntimeEndingTest() {
        process.signal(SIGSTOP);
        judgedAt.at = recordedAt + 40;
    }

    /// A replacer's ender: one memory for all of them unless the test gives another.
    HungRuntimeEnder ender(const FileManager& files = FileManager::defaultManager()) {
        return HungRuntimeEnder(store(), logger, liveness, judgedAt, 2s, memory, files);
    }
    /// Asks as a replacer does: a first look starts watching the process's I/O and ends nothing;
    /// asked again once the quiet window has passed, it ends a process whose I/O stood still. The
    /// second answer.
    std::optional<HungProcessEnding> afterLooking(
        const std::function<std::optional<HungProcessEnding>()>& end) {
        EXPECT_EQ(end(), std::nullopt) << "the first look only starts watching the I/O";
        judgedAt.at = judgedAt.at + RuntimeHangPolicy::ioQuietWindow;
        return end();
    }
    ServiceStateRepository serviceState() { return ServiceStateRepository(store(), judgedAt); }

    void recordBroker(std::int64_t pid, const std::string& instance, Date heartbeatAt) {
        ServiceState state = serviceState().load();
        state.brokerPID = pid;
        state.brokerInstanceID = instance;
        state.brokerMode = BrokerMode::hidden;
        state.brokerLastHeartbeatAt = heartbeatAt;
        state.brokerStartupResult = "Hidden broker is alive.";
        serviceState().save(state);
    }
    void plantLock(std::int64_t pid, const std::string& instance, Date heartbeatAt) {
        exec("INSERT OR REPLACE INTO broker_lock VALUES ('main', " + std::to_string(pid) + ", '" + instance +
             "', " + std::to_string(recordedAt.timeIntervalSince1970()) + ", " +
             std::to_string(heartbeatAt.timeIntervalSince1970()) + ", '1.0')");
    }
    void recordHelper(std::int64_t pid, Date heartbeatAt) {
        ServiceState state = serviceState().load();
        state.helperPID = pid;
        state.lastHeartbeatAt = heartbeatAt;
        serviceState().save(state);
    }
    std::vector<HealthEvent> events() { return HealthEventRepository(store()).recentEvents(10); }
    /// A process of its own, stopped and recorded as the hidden broker "instance-A" with a heartbeat
    /// 25 s old at `judgedAt`, judged with a memory of its own: for a table whose every row ends one.
    std::unique_ptr<ProgramProcess> stoppedBroker() {
        auto broker = std::make_unique<ProgramProcess>(testing::idleProcessExecutable());
        broker->signal(SIGSTOP);
        const Date beganAt = SystemClock::shared().now() + 1.1;  // after its start
        recordBroker(broker->pid(), "instance-A", beganAt + 15);
        judgedAt.at = beganAt + 40;
        memory = std::make_shared<HungRuntimeEnderMemory>();
        return broker;
    }

    /// Watches `helper`, whose heartbeat was recorded at `beganAt`, as the broker's keep-alive does,
    /// reading its record through `through`, for up to `lastAt` seconds: every 5 s what the test does
    /// then (`step`, and from `beatsAt` on, if given, a heartbeat of the helper every 5 s), a reading
    /// of the record, the I/O watched while it is stale, `subject` asked once the hang is confirmed.
    /// When it was ended, if it was; its process has gone then, and runs otherwise.
    std::optional<double> watchHelper(HungRuntimeEnder& subject, MetadataStore& through,
                                      ProgramProcess& helper, Date beganAt, std::optional<double> beatsAt,
                                      double lastAt, const std::function<void(double at)>& step) {
        HungRuntimeWatch watch(RuntimeHangPolicy::helperHangWindow);
        std::optional<double> endedAt;
        for (double at = 0; at <= lastAt && !endedAt; at += 5) {
            judgedAt.at = beganAt + at;
            step(at);
            if (beatsAt && at >= *beatsAt) {
                recordHelper(helper.pid(), beganAt + std::max(*beatsAt, at - 2));  // every 5 s from then on
            }
            const auto state = ServiceStateRepository(through, judgedAt).load();
            if (watch.observe(state.helperPID, state.lastHeartbeatAt, helper.isRunning(), judgedAt.at,
                              [&](std::int64_t pid) { subject.watchIO(pid); })) {
                const auto ending = subject.endHungHelper(*state.helperPID);
                if (ending && ending->ended()) {
                    endedAt = at;
                }
            }
        }
        if (endedAt) {
            // Ended for the ender once its main thread is; gone once its last thread is too.
            EXPECT_TRUE(helper.waitForExit(5s).has_value());
        } else {
            EXPECT_TRUE(helper.isRunning());
        }
        return endedAt;
    }
};

TEST_F(HungRuntimeEndingTest, AStoppedBrokerWithAStaleHeartbeatIsEndedItsRecordClearedAndTheEventTold) {
    recordBroker(process.pid(), "instance-A", recordedAt + 15);
    plantLock(process.pid(), "instance-A", recordedAt + 15);

    auto subject = ender();
    const auto ending = afterLooking([&] { return subject.endHungBroker(process.pid()); });
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->outcome, ProcessEndingOutcome::terminated);
    EXPECT_EQ(ending->role, RuntimeRole::broker);
    EXPECT_NEAR(ending->heartbeatAge.count(), 35, 0.01);
    EXPECT_EQ(process.waitForExit(5s), 128 + SIGTERM);

    const ServiceState after = serviceState().load();
    EXPECT_EQ(after.brokerPID, std::nullopt);
    EXPECT_EQ(after.brokerMode, BrokerMode::inactive);
    EXPECT_EQ(after.brokerStartupResult, std::string(HungRuntimeEnder::brokerEndedResult));
    EXPECT_EQ(BrokerLockRepository(store()).load("main"), std::nullopt) << "its lock is released";
    const auto told = events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].eventType, "broker_replaced");
    EXPECT_EQ(told[0].severity, HealthSeverity::warning);
    EXPECT_EQ(told[0].message, "The broker (pid " + std::to_string(process.pid()) +
                                   ") stopped responding: its heartbeat was 35 s old while its process ran. "
                                   "It was ended, and another one is started.");
}

TEST_F(HungRuntimeEndingTest, AnIOWatchStartedWhileTheHangIsConfirmedLetsTheFirstAskEndIt) {
    recordBroker(process.pid(), "instance-A", recordedAt + 15);
    auto subject = ender();
    // The observer sees the stale heartbeat for the first time: the I/O is watched, nothing ends.
    subject.watchIO(process.pid());
    EXPECT_TRUE(process.isRunning());
    EXPECT_TRUE(events().empty());
    // Confirmed a quiet window later: the first ask ends it, with no second window after it.
    judgedAt.at = judgedAt.at + RuntimeHangPolicy::ioQuietWindow;
    const auto ending = subject.endHungBroker(process.pid());
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->outcome, ProcessEndingOutcome::terminated);
    EXPECT_EQ(process.waitForExit(5s), 128 + SIGTERM);
}

TEST_F(HungRuntimeEndingTest, NothingIsSignalledUnlessTheRecordReadAgainStillSaysHung) {
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::int64_t pid = process.pid();
    const Case cases[] = {
        {"a fresh heartbeat (the broker beat again)",
         [&] { recordBroker(pid, "instance-A", recordedAt + 35); }},
        {"stale in the state, but the lock it holds is fresh",
         [&] {
             recordBroker(pid, "instance-A", recordedAt);
             plantLock(pid, "instance-A", recordedAt + 37);
         }},
        {"another broker is recorded now", [&] { recordBroker(pid + 100000, "instance-B", recordedAt); }},
        {"a command-line run holds the lock", [&] { plantLock(pid, "cli-scan-1", recordedAt); }},
        {"a record older than the process names another one",
         [&] {
             recordBroker(pid, "instance-A", recordedAt - 30);
             recordHelper(pid, recordedAt - 30);
         }},
        {"the helper's heartbeat is within its window", [&] { recordHelper(pid, recordedAt + 25); }},
    };
    for (const auto& row : cases) {
        exec("DELETE FROM broker_lock");
        serviceState().clearBrokerHeartbeat(std::nullopt);
        serviceState().clearHeartbeat(std::nullopt);
        row.plant();
        auto subject = ender();
        EXPECT_EQ(subject.endHungBroker(pid), std::nullopt) << row.name;
        EXPECT_EQ(subject.endHungHelper(pid), std::nullopt) << row.name;
        judgedAt.at = judgedAt.at + RuntimeHangPolicy::ioQuietWindow;
        EXPECT_EQ(subject.endHungBroker(pid), std::nullopt) << row.name << ", looked at again";
        EXPECT_EQ(subject.endHungHelper(pid), std::nullopt) << row.name << ", looked at again";
        judgedAt.at = recordedAt + 40;
        EXPECT_TRUE(process.isRunning()) << row.name;
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(HungRuntimeEndingTest, TwoReplacersRacingEndTheHungHelperOnceAndLeaveItsFreshReplacementAlone) {
    recordHelper(process.pid(), recordedAt + 5);
    auto subject = ender();
    const auto ended = afterLooking([&] { return subject.endHungHelper(process.pid()); });
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->ended());
    EXPECT_EQ(process.waitForExit(5s), 128 + SIGTERM);
    EXPECT_EQ(serviceState().load().lastStartupResult, std::string(HungRuntimeEnder::helperEndedResult));
    EXPECT_EQ(serviceState().load().helperPID, std::nullopt);

    // The replacement starts and beats; the second replacer judged the old record and comes late.
    ProgramProcess replacement(testing::idleProcessExecutable());
    recordHelper(replacement.pid(), judgedAt.at);  // far after its start
    auto second = ender();
    EXPECT_EQ(second.endHungHelper(process.pid()), std::nullopt) << "the old one is gone";
    EXPECT_EQ(second.endHungHelper(replacement.pid()), std::nullopt) << "the new one beats";
    EXPECT_TRUE(replacement.isRunning());
    EXPECT_EQ(serviceState().load().helperPID, replacement.pid());
    const auto told = events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].eventType, "helper_replaced");
}

/// The real file system with a disk the test drives: a sync blocks until released (as a sync of a
/// large file on a slow disk does; ranged writeback is left to it), and the I/O counters of every
/// process and of the storage root's device are the test's. While a sync blocks, the process
/// waits inside the kernel, and the device writes on when `deviceWrites` says so (a slow disk) or
/// not at all (a dead one).
class SlowDiskFileManager final : public FileManager {
  public:
    explicit SlowDiskFileManager(bool deviceWrites) : deviceWrites_(deviceWrites) {}

    void synchronizeFile(const FileDescriptor& file, const std::filesystem::path& path) const override {
        {
            std::unique_lock lock(mutex_);
            syncing_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            syncing_ = false;
        }
        FileManager::synchronizeFile(file, path);
    }
    void writeBackRange(const FileDescriptor&, std::uint64_t, std::uint64_t, bool,
                        const std::filesystem::path&) const override {}
    std::optional<ProcessIOActivity> processIOActivity(std::int64_t pid) const override {
        std::lock_guard lock(mutex_);
        const ProcessIOCounters counters{100, 200, 0, 4096};
        ThreadIOActivity thread{pid, counters, syncing_, std::nullopt, std::nullopt};
        if (syncing_) {
            thread.waitChannel = "folio_wait_bit";
            thread.systemCall = SYS_fsync;
        }
        return ProcessIOActivity{counters, {thread}};
    }
    std::optional<DeviceIOCounters> deviceIOCounters(std::uint64_t) const override {
        std::lock_guard lock(mutex_);
        if (syncing_ && deviceWrites_) {
            // 4 MiB since the last look, 5 s ago, busy all along.
            device_.sectorsWritten += 8192;
            device_.busyTime += std::chrono::seconds(5);
        }
        return device_;
    }

    void waitUntilSyncing() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return syncing_; });
    }
    void release() const {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    const bool deviceWrites_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool syncing_ = false;
    mutable bool released_ = false;
    mutable DeviceIOCounters device_{1'000'000, std::chrono::milliseconds(60'000)};
};

/// A monotonic clock the test moves.
struct FakeSteadyClock {
    std::atomic<WorkProgress::TimePoint::rep> ticks{0};
    WorkProgress::Now reader() {
        return [this] { return WorkProgress::TimePoint(WorkProgress::TimePoint::duration(ticks.load())); };
    }
    void advance(std::chrono::nanoseconds span) { ticks += span.count(); }
};

TEST_F(HungRuntimeEndingTest, ABrokerWhoseSyncOutlastsTheStallLimitIsEndedOnlyWhenItsDiskStopsWriting) {
    struct Case {
        const char* name;
        bool deviceWrites;
        bool ended;
    };
    for (const Case& row : {Case{"a slow disk that writes on", true, false},
                            Case{"a dead disk that writes nothing", false, true}}) {
        SCOPED_TRACE(row.name);
        ProgramProcess broker(testing::idleProcessExecutable());  // stands in for the broker's process
        broker.signal(SIGSTOP);
        const Date brokerRecordedAt = SystemClock::shared().now() + 1.1;
        judgedAt.at = brokerRecordedAt + 40;
        memory = std::make_shared<HungRuntimeEnderMemory>();
        const auto checksBefore = testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check").size();
        exec("DELETE FROM broker_lock");
        recordBroker(broker.pid(), "instance-A", brokerRecordedAt + 15);

        // The broker copies a file durably; its final sync blocks past the stall limit.
        const SlowDiskFileManager disk(row.deviceWrites);
        FakeSteadyClock steady;
        WorkProgress progress(steady.reader());
        testing::writeFile(folder / "large.asd", std::string(1 << 20, 'x'));
        std::thread copy([&] {
            const auto work = progress.begin("staging copy");
            (void)copyFileDurably(folder / "large.asd", folder / "staged.asd", disk);
        });
        disk.waitUntilSyncing();
        steady.advance(RuntimeHangPolicy::workStallLimit + 1s);
        EXPECT_TRUE(RuntimeHangPolicy::stalledWork(progress).has_value()) << "its heartbeat is withheld";

        // The helper looks at it every few seconds while the sync blocks.
        auto subject = ender(disk);
        std::optional<HungProcessEnding> ending;
        for (int look = 0; look < 8 && !ending; ++look) {
            ending = subject.endHungBroker(broker.pid());
            judgedAt.at = judgedAt.at + 5;
        }
        disk.release();
        copy.join();
        EXPECT_EQ(ending.has_value(), row.ended);
        EXPECT_EQ(broker.isRunning(), !row.ended);
        auto slowDisk = testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check");
        slowDisk.erase(slowDisk.begin(), slowDisk.begin() + static_cast<std::ptrdiff_t>(checksBefore));
        EXPECT_TRUE(std::filesystem::exists(folder / "staged.asd")) << "the copy finished once the sync did";
        if (row.ended) {
            ASSERT_TRUE(ending.has_value());
            EXPECT_EQ(ending->outcome, ProcessEndingOutcome::terminated);
            EXPECT_TRUE(slowDisk.empty());
        } else {
            ASSERT_EQ(slowDisk.size(), 1u) << "the wait on a slow disk is logged once";
            EXPECT_NE(slowDisk[0].message.find("waits on a slow disk"), std::string::npos);
        }
        std::filesystem::remove(folder / "staged.asd");
    }
    EXPECT_EQ(events().size(), 1u) << "only the dead disk's broker was replaced";
}

/// The real file system under the test's `/proc`: a broker whose copying thread waits in the
/// kernel (at `folio_wait_bit`) with nothing reaching the disk, while an idle thread's reads of a
/// pipe move `rchar` by a megabyte at every sample; it holds open the given files.
class StuckCopyFiles final : public FileManager {
  public:
    explicit StuckCopyFiles(std::vector<std::filesystem::path> open = {}) : open_(std::move(open)) {}

    std::optional<ProcessIOActivity> processIOActivity(std::int64_t pid) const override {
        readCharacters_ += 1'000'000;
        const ProcessIOCounters copied{5000, 134'217'728, 4096, 134'217'728};
        return ProcessIOActivity{ProcessIOCounters{readCharacters_ + 5000, 134'217'928, 4096, 134'217'728},
                                 {ThreadIOActivity{pid, ProcessIOCounters{readCharacters_, 200, 0, 0}, false,
                                                   std::nullopt, std::nullopt},
                                  ThreadIOActivity{pid + 1, copied, true, "folio_wait_bit", std::nullopt}}};
    }
    std::optional<DeviceIOCounters> deviceIOCounters(std::uint64_t) const override {
        return DeviceIOCounters{262'144, std::chrono::milliseconds(4000)};
    }
    std::vector<std::filesystem::path> filesOpenInFolder(std::int64_t,
                                                         const std::filesystem::path& folder) const override {
        std::vector<std::filesystem::path> inFolder;
        std::copy_if(open_.begin(), open_.end(), std::back_inserter(inFolder),
                     [&](const auto& file) { return file.parent_path() == folder; });
        return inFolder;
    }

  private:
    std::vector<std::filesystem::path> open_;
    mutable std::uint64_t readCharacters_ = 0;
};

TEST_F(HungRuntimeEndingTest, ABrokerWhoseOnlyMovingCounterIsAnIdleThreadsReadsIsEndedAsAStuckOne) {
    recordBroker(process.pid(), "instance-A", recordedAt + 15);
    const StuckCopyFiles stuck;
    auto subject = ender(stuck);
    const auto ending = afterLooking([&] { return subject.endHungBroker(process.pid()); });
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->outcome, ProcessEndingOutcome::terminated);
    EXPECT_EQ(process.waitForExit(5s), 128 + SIGTERM);
    EXPECT_TRUE(testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check").empty())
        << "never taken for a wait on a slow disk";
}

/// Liveness as it shows processes that the kernel holds: the listed ones run, whatever they were
/// sent. Counts the looks of an ending at whether its process has ended.
struct UnendingProcesses final : ProcessLivenessProbe {
    std::set<std::int64_t> running;
    mutable int endingLooks = 0;
    bool isAlive(std::int64_t pid) const override {
        ++endingLooks;
        return running.contains(pid);
    }
    bool isRecordedProcessAlive(std::int64_t pid, std::optional<Date>) const override {
        return running.contains(pid);
    }
};

TEST_F(HungRuntimeEndingTest, ABrokerTheKernelHoldsIsToldOnceNamingItsStuckFileAndKeepsItsRecord) {
    const auto staged = paths.stagingDirectory() / "6F1C1B0E-2D4A-4C1E-9A43-1F0E5B7C9D21.asd.partial";
    const StuckCopyFiles stuck({staged, paths.stagingDirectory() / "0A1B2C3D-0000-4000-8000-000000000001.asd",
                                folder / "Documents" / "Other.asd.partial"});
    const std::filesystem::path report = "/home/someone/Documents/AutoRecovery/Report.asd";
    struct Case {
        const char* name;
        RecoveryFileOfStagedCopy recoveryFileOf;
        std::filesystem::path named;
    };
    const Case cases[] = {
        {"the staging service names the recovery file",
         [&](const auto& copy) { return copy == staged ? report : copy; }, report},
        {"without it, the staged copy names itself", {}, staged},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        exec("DELETE FROM health_event");
        memory = std::make_shared<HungRuntimeEnderMemory>();
        const std::int64_t pid = process.pid();
        recordBroker(pid, "instance-A", recordedAt + 15);
        plantLock(pid, "instance-A", recordedAt + 15);
        judgedAt.at = recordedAt + 40;
        const auto loggedBefore = testing::readRuntimeLog(logger->logFileURL(), "broker_replaced").size();
        UnendingProcesses held;
        held.running = {pid};
        HungRuntimeEnder subject(store(), logger, held, judgedAt, 100ms, memory, stuck,
                                 paths.stagingDirectory(), row.recoveryFileOf);

        const auto ending = afterLooking([&] { return subject.endHungBroker(pid); });
        ASSERT_TRUE(ending.has_value());
        EXPECT_EQ(ending->outcome, ProcessEndingOutcome::stillRunning);
        const auto told = events();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].eventType, "broker_replaced");
        EXPECT_EQ(told[0].severity, HealthSeverity::error);
        EXPECT_EQ(
            told[0].message,
            "The broker (pid " + std::to_string(pid) +
                ") stopped responding: its heartbeat was 35 s old while its process ran. It could not be "
                "ended: it still runs after SIGTERM and SIGKILL, because the kernel holds it in an "
                "uninterruptible wait for the disk; it ends once the disk answers. No other broker is "
                "started while it runs. Stuck file: " +
                row.named.string() + ".");
        auto logged = testing::readRuntimeLog(logger->logFileURL(), "broker_replaced");
        ASSERT_EQ(logged.size(), loggedBefore + 1);
        const auto& details = logged.back().details;
        EXPECT_EQ(details.at("threads_in_disk_wait"), std::to_string(pid + 1) + " (folio_wait_bit)");
        EXPECT_EQ(details.at("stuck_files"), row.named.string());
        EXPECT_EQ(details.at("signals"), "SIGTERM and SIGCONT at " + formatISO8601(judgedAt.at) +
                                             ", SIGKILL at " + formatISO8601(judgedAt.at + 100ms));
        EXPECT_EQ(details.at("still_running_at"), formatISO8601(judgedAt.at));
        EXPECT_EQ(serviceState().load().brokerPID, pid) << "its record stays while it runs";
        ASSERT_TRUE(BrokerLockRepository(store()).load("main").has_value());
        EXPECT_EQ(BrokerLockRepository(store()).load("main")->brokerPID, pid) << "and so does its lock";

        // Asked again while it runs: it still runs, at once, with nothing sent, logged or told.
        const int looksAtFirstEnding = held.endingLooks;
        for (int check = 0; check < 3; ++check) {
            judgedAt.at = judgedAt.at + 5;
            const auto again = subject.endHungBroker(pid);
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->outcome, ProcessEndingOutcome::stillRunning);
        }
        EXPECT_EQ(held.endingLooks, looksAtFirstEnding) << "no signal, no wait for its end";
        EXPECT_EQ(events().size(), 1u);
        EXPECT_EQ(testing::readRuntimeLog(logger->logFileURL(), "broker_replaced").size(), loggedBefore + 1);
        // Its own stop on SIGTERM may clear its records: the replacers ask whether it still runs.
        EXPECT_EQ(subject.heldByKernel(RuntimeRole::broker), std::vector<std::int64_t>{pid});
        EXPECT_TRUE(subject.heldByKernel(RuntimeRole::helper).empty());

        // The disk answers and it ends: nothing is left to end or to wait for, and that is logged.
        held.running.clear();
        EXPECT_EQ(subject.endHungBroker(pid), std::nullopt);
        EXPECT_TRUE(subject.heldByKernel(RuntimeRole::broker).empty());
        logged = testing::readRuntimeLog(logger->logFileURL(), "broker_replaced");
        ASSERT_EQ(logged.size(), loggedBefore + 2);
        EXPECT_EQ(logged.back().message, "The broker (pid " + std::to_string(pid) +
                                             ") that the kernel held has ended: the disk answered its wait.");
        EXPECT_TRUE(subject.heldByKernel(RuntimeRole::broker).empty()) << "said once";
        EXPECT_EQ(testing::readRuntimeLog(logger->logFileURL(), "broker_replaced").size(), loggedBefore + 2);
    }
}

/// `StuckCopyFiles` for a process for which SIGKILL stays pending (a frozen group, a thread in "D").
class KillPendingFiles final : public FileManager {
  public:
    explicit KillPendingFiles(const FileManager& inner) : inner_(inner) {}
    std::optional<ProcessIOActivity> processIOActivity(std::int64_t pid) const override {
        return inner_.processIOActivity(pid);
    }
    std::optional<DeviceIOCounters> deviceIOCounters(std::uint64_t device) const override {
        return inner_.deviceIOCounters(device);
    }
    bool processKillPending(std::int64_t) const override { return true; }

  private:
    const FileManager& inner_;
};

TEST_F(HungRuntimeEndingTest, ABrokerTheKernelHoldsWithSIGKILLPendingIsClearedAndReplacedAsOneThatEnded) {
    const StuckCopyFiles stuck;
    const KillPendingFiles files(stuck);
    const std::int64_t pid = process.pid();
    recordBroker(pid, "instance-A", recordedAt + 15);
    plantLock(pid, "instance-A", recordedAt + 15);
    UnendingProcesses held;
    held.running = {pid};
    HungRuntimeEnder subject(store(), logger, held, judgedAt, 100ms, memory, files);

    const auto ending = afterLooking([&] { return subject.endHungBroker(pid); });
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->outcome, ProcessEndingOutcome::stillRunning);
    EXPECT_TRUE(ending->cannotRunAgain);
    EXPECT_TRUE(ending->replaced()) << "another broker is started in its place";
    const auto told = events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].severity, HealthSeverity::error) << "it could not be ended";
    EXPECT_EQ(told[0].message,
              "The broker (pid " + std::to_string(pid) +
                  ") stopped responding: its heartbeat was 35 s old while its process ran. It could not be "
                  "ended: it still runs after SIGTERM and SIGKILL, because the kernel holds it in an "
                  "uninterruptible wait for the disk; it ends once the disk answers. SIGKILL is pending for "
                  "it, so it never runs again: another broker is started in its place and takes its locks "
                  "over.");
    // It never refreshes them again: its records go, so that they name no broker that runs.
    const auto state = serviceState().load();
    EXPECT_EQ(state.brokerPID, std::nullopt);
    EXPECT_EQ(state.brokerStartupResult, std::string(HungRuntimeEnder::brokerHeldResult));
    EXPECT_FALSE(BrokerLockRepository(store()).load("main").has_value());
}

/// Whether a process is alive, as `inner` says; the first time it is asked (right after the first
/// signal), it calls `onSignalled`.
struct SignalHook final : ProcessLivenessProbe {
    const ProcessLivenessProbe& inner;
    mutable std::function<void()> onSignalled;
    SignalHook(const ProcessLivenessProbe& probe, std::function<void()> hook)
        : inner(probe), onSignalled(std::move(hook)) {}
    bool isAlive(std::int64_t pid) const override {
        if (onSignalled) {
            std::exchange(onSignalled, nullptr)();
        }
        return inner.isAlive(pid);
    }
    bool isRecordedProcessAlive(std::int64_t pid, std::optional<Date> recordedAt) const override {
        return inner.isRecordedProcessAlive(pid, recordedAt);
    }
};

TEST_F(HungRuntimeEndingTest, AStoreThatRefusesWritesEndsNoProcessAndAnEndingIsLoggedBeforeTheStoreTakesIt) {
    recordBroker(process.pid(), "instance-A", recordedAt + 15);
    testing::FaultInjectingVFS vfs;
    MetadataStore full(databaseURL(), logger);
    vfs.inject(testing::FaultInjectingVFS::Operation::write, "-wal", SQLITE_FULL);

    // The broker cannot record its heartbeat: that is no hang, however long it lasts.
    HungRuntimeEnder subject(full, logger, liveness, judgedAt, 2s, memory);
    for (int look = 0; look < 4; ++look) {
        EXPECT_EQ(subject.endHungBroker(process.pid()), std::nullopt);
        judgedAt.at = judgedAt.at + RuntimeHangPolicy::ioQuietWindow;
    }
    EXPECT_TRUE(process.isRunning());
    const auto why = testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check");
    ASSERT_EQ(why.size(), 1u) << "said once";
    EXPECT_NE(why[0].message.find("the store refuses writes"), std::string::npos) << why[0].message;

    // The store takes writes again (and its heartbeat stays stale for the broker's whole window from
    // then on); the disk fills up once more right after the signal: the ending's log line is
    // written, and its event waits for the store.
    vfs.clear();
    SignalHook filling(
        liveness, [&] { vfs.inject(testing::FaultInjectingVFS::Operation::write, "-wal", SQLITE_FULL); });
    HungRuntimeEnder ending(full, logger, filling, judgedAt, 2s, memory);
    std::optional<HungProcessEnding> ended;
    for (int look = 0; look < 4 && !ended; ++look) {
        ended = ending.endHungBroker(process.pid());
        judgedAt.at = judgedAt.at + RuntimeHangPolicy::ioQuietWindow;
    }
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->ended());
    EXPECT_EQ(process.waitForExit(5s), 128 + SIGTERM);
    const auto told = testing::readRuntimeLog(logger->logFileURL(), "broker_replaced");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0].message.find(") stopped responding"), std::string::npos) << "the ending, logged first";
    EXPECT_EQ(told[1].message,
              "The ended process's heartbeat could not be cleared; it turns stale on its own.");
    EXPECT_TRUE(events().empty()) << "the store refused the event";

    // Another process holds the database: the event waits for it, and so does nothing else.
    vfs.clear();
    {
        testing::RawDatabase holder(databaseURL());
        holder.exec("BEGIN IMMEDIATE;");
        const auto asked = std::chrono::steady_clock::now();
        ending.recordPendingEvents();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, MetadataStore::busyTimeout / 3)
            << "no busy timeout is waited out";
        EXPECT_TRUE(events().empty());
        holder.exec("ROLLBACK;");
    }
    ending.recordPendingEvents();
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 1u) << "recorded once the store takes it";
    EXPECT_EQ(recorded[0].eventType, "broker_replaced");
    EXPECT_EQ(recorded[0].message, told[0].message);
    ending.recordPendingEvents();
    EXPECT_EQ(events().size(), 1u) << "and only once";
}

/// A dead disk under every process: each thread but the first waits inside the kernel, and
/// nothing moves, neither the process's counters nor the device's.
class DeadDiskFiles final : public FileManager {
  public:
    std::optional<ProcessIOActivity> processIOActivity(std::int64_t pid) const override {
        const ProcessIOCounters still{100, 200, 0, 4096};
        return ProcessIOActivity{still,
                                 {ThreadIOActivity{pid + 1, still, true, "folio_wait_bit", std::nullopt},
                                  ThreadIOActivity{pid + 2, still, true, "folio_wait_bit", std::nullopt}}};
    }
    std::optional<DeviceIOCounters> deviceIOCounters(std::uint64_t) const override {
        return DeviceIOCounters{1'000'000, std::chrono::milliseconds(60'000)};
    }
};

TEST_F(HungRuntimeEndingTest, AProcessWhoseMainThreadEndedWithThreadsInADiskWaitRunsForTheWatchAndTheEnder) {
    // Killed while its threads wait for a dead disk: its main thread has ended, the others have not.
    struct Case {
        const char* name;
        bool lastThreadEnds;
        bool runs;
    };
    for (const Case& row : {Case{"its main thread ended, threads wait for the disk", false, true},
                            Case{"its last thread ended too (a zombie)", true, false}}) {
        SCOPED_TRACE(row.name);
        const testing::ScopedEnvironmentVariable exits{"INKVAULT_IDLE_PROCESS_MAIN_THREAD_EXITS",
                                                       std::string("1")};
        ProgramProcess broker(testing::idleProcessExecutable());
        const std::int64_t pid = broker.pid();
        ASSERT_TRUE(testing::eventually([&] {
            const auto running = ProcessTable::system().process(broker.pid());
            return running && running->mainThreadEnded;
        }));
        if (row.lastThreadEnds) {
            broker.signal(SIGKILL);
            ASSERT_TRUE(testing::eventually([&] { return isZombieProcess(broker.pid()); }));
        }
        const Date brokerRecordedAt = SystemClock::shared().now() + 1.1;
        judgedAt.at = brokerRecordedAt + 40;
        memory = std::make_shared<HungRuntimeEnderMemory>();
        exec("DELETE FROM broker_lock");
        recordBroker(pid, "instance-A", brokerRecordedAt + 15);
        plantLock(pid, "instance-A", brokerRecordedAt + 15);
        const DeadDiskFiles deadDisk;
        auto subject = ender(deadDisk);

        // The helper's watch, fed as the helper feeds it, confirms the hang only of a process that runs.
        HungRuntimeWatch watch(RuntimeHangPolicy::brokerHangWindow);
        const auto look = [&] {
            const auto state = serviceState().load();
            return watch.observe(state.brokerPID, state.brokerLastHeartbeatAt,
                                 liveness.isRecordedProcessAlive(pid, state.brokerLastHeartbeatAt),
                                 judgedAt.at, [&](std::int64_t stale) { subject.watchIO(stale); });
        };
        EXPECT_FALSE(look());
        judgedAt.at = judgedAt.at + RuntimeHangPolicy::hangConfirmation;
        EXPECT_EQ(look(), row.runs);

        // The ender signals it as any process that runs; a zombie it leaves to its parent.
        const auto ending = subject.endHungBroker(pid);
        EXPECT_EQ(ending.has_value(), row.runs);
        if (ending) {
            EXPECT_TRUE(ending->ended()) << "the idle thread's wait was no real disk wait, so it ended";
            EXPECT_EQ(broker.waitForExit(5s), 128 + SIGTERM);
        } else {
            EXPECT_EQ(broker.waitForExit(5s), 128 + SIGKILL);
        }
    }
}

TEST_F(HungRuntimeEndingTest, AHeartbeatIsStaleOnlyForTheWholeHangWindowAfterTheStoreTookWritesAgain) {
    // A helper whose heartbeat was recorded at 0, watched as the broker's keep-alive watches it:
    // every 5 s a reading of its record (the watch), the I/O watched while it is stale, the ender
    // asked once the hang is confirmed. The store refuses writes (a full disk) until `roomAt`.
    struct Case {
        const char* name;
        std::optional<double> roomAt;
        /// When the helper records its heartbeat again (and every 5 s from then on), if ever.
        std::optional<double> beatsAt;
        /// When it is ended, if ever within 300 s.
        std::optional<double> endedAt;
    };
    const Case cases[] = {
        {"the store takes writes all along: ended once the hang is confirmed", std::nullopt, std::nullopt,
         45},
        {"room returns after 240 s and the helper beats 3 s later: left alone", 240, 243, std::nullopt},
        {"room returns after 240 s and the helper stays still: ended once stale for 30 s after that", 240,
         std::nullopt, 275},
        {"room returns after 40 s, just as the hang would be confirmed", 40, std::nullopt, 75},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ProgramProcess helper(testing::idleProcessExecutable());
        helper.signal(SIGSTOP);
        const Date beganAt = SystemClock::shared().now() + 1.1;  // after its start
        recordHelper(helper.pid(), beganAt);
        memory = std::make_shared<HungRuntimeEnderMemory>();
        testing::FaultInjectingVFS vfs;
        MetadataStore full(databaseURL(), logger);
        if (row.roomAt) {
            vfs.inject(testing::FaultInjectingVFS::Operation::write, "-wal", SQLITE_FULL);
        }
        HungRuntimeEnder subject(full, logger, liveness, judgedAt, 2s, memory);
        const auto endedAt = watchHelper(subject, full, helper, beganAt, row.beatsAt, 300, [&](double at) {
            if (row.roomAt && at >= *row.roomAt) {
                vfs.clear();
            }
        });
        EXPECT_EQ(endedAt, row.endedAt);
    }
}

/// The real file system under the test's `/proc`: a broker whose copying thread waits in the
/// kernel inside `systemCall` (at the shared page wait, where a read and a sync alike wait) with
/// none of its counters moving, on a disk that another program keeps busy: at every sample the
/// device has written 4 MiB more and was busy for 60 % of the time since the last one. It holds
/// open the given staged copy.
class BusyDiskFiles final : public FileManager {
  public:
    BusyDiskFiles(long systemCall, const Clock& clock, std::filesystem::path open)
        : systemCall_(systemCall), clock_(clock), open_(std::move(open)) {}

    std::optional<ProcessIOActivity> processIOActivity(std::int64_t pid) const override {
        const ProcessIOCounters copied{5000, 134'217'728, 4096, 134'217'728};
        return ProcessIOActivity{
            copied,
            {ThreadIOActivity{pid, ProcessIOCounters{100, 200, 0, 0}, false, std::nullopt, std::nullopt},
             ThreadIOActivity{pid + 1, copied, true, "folio_wait_bit", systemCall_}}};
    }
    std::optional<DeviceIOCounters> deviceIOCounters(std::uint64_t) const override {
        const Date now = clock_.now();
        if (lastSampleAt_) {
            device_.sectorsWritten += 8192;
            device_.busyTime +=
                std::chrono::duration_cast<std::chrono::milliseconds>(Seconds(0.6 * (now - *lastSampleAt_)));
        }
        lastSampleAt_ = now;
        return device_;
    }
    std::vector<std::filesystem::path> filesOpenInFolder(std::int64_t,
                                                         const std::filesystem::path& folder) const override {
        return open_.parent_path() == folder ? std::vector{open_} : std::vector<std::filesystem::path>{};
    }

  private:
    const long systemCall_;
    const Clock& clock_;
    const std::filesystem::path open_;
    mutable std::optional<Date> lastSampleAt_;
    mutable DeviceIOCounters device_{1'000'000, std::chrono::milliseconds(60'000)};
};

TEST_F(HungRuntimeEndingTest, TheBusyDiskCountsOnlyForAThreadWaitingOnItsOwnWriteBackAndALongWaitIsTold) {
    const auto staged = paths.stagingDirectory() / "6F1C1B0E-2D4A-4C1E-9A43-1F0E5B7C9D21.asd.partial";
    const std::filesystem::path report = "/home/someone/Documents/AutoRecovery/Report.asd";
    struct Case {
        const char* name;
        long systemCall;
        /// How old its heartbeat is when it is ended, if it is within 7 minutes.
        std::optional<double> endedAtAge;
    };
    const Case cases[] = {
        {"its copy's read is stuck while another program keeps the disk busy: ended", SYS_pread64, 35},
        {"it syncs its own copy while the disk works: left to work", SYS_fdatasync, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        exec("DELETE FROM health_event");
        const auto checksBefore = testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check").size();
        ProgramProcess broker(testing::idleProcessExecutable());
        broker.signal(SIGSTOP);
        const Date heartbeatAt = SystemClock::shared().now() + 1.1;  // after its start
        recordBroker(broker.pid(), "instance-A", heartbeatAt);
        memory = std::make_shared<HungRuntimeEnderMemory>();
        const BusyDiskFiles disk(row.systemCall, judgedAt, staged);
        HungRuntimeEnder subject(store(), logger, liveness, judgedAt, 2s, memory, disk,
                                 paths.stagingDirectory(),
                                 [&](const auto& copy) { return copy == staged ? report : copy; });
        // The helper sees the stale heartbeat at 25 s, watches its I/O and asks from 35 s on, every 5 s.
        judgedAt.at = heartbeatAt + 25;
        subject.watchIO(broker.pid());
        std::optional<double> endedAtAge;
        std::optional<double> toldAtAge;
        for (double age = 30; age <= 420 && !endedAtAge; age += 5) {
            judgedAt.at = heartbeatAt + age;
            if (age >= 35) {
                const auto ending = subject.endHungBroker(broker.pid());
                if (ending && ending->ended()) {
                    endedAtAge = age;
                }
            } else {
                subject.watchIO(broker.pid());
            }
            if (!toldAtAge && !events().empty()) {
                toldAtAge = age;
            }
        }
        EXPECT_EQ(endedAtAge, row.endedAtAge);
        auto checks = testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check");
        checks.erase(checks.begin(), checks.begin() + static_cast<std::ptrdiff_t>(checksBefore));
        if (row.endedAtAge) {
            EXPECT_TRUE(checks.empty()) << "never taken for a wait on a slow disk";
            const auto told = events();
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].eventType, "broker_replaced");
            continue;
        }
        EXPECT_TRUE(broker.isRunning());
        ASSERT_EQ(checks.size(), 1u) << "the wait on a slow disk is logged once";
        EXPECT_NE(checks[0].message.find("waits on a slow disk"), std::string::npos);
        ASSERT_TRUE(toldAtAge.has_value()) << "a wait of minutes is told";
        const double warningAge =
            std::chrono::duration<double>(RuntimeHangPolicy::diskWaitWarningAge).count();
        EXPECT_GE(*toldAtAge, warningAge);
        EXPECT_LT(*toldAtAge, warningAge + 5) << "at the first ask once it is that old";
        const auto told = events();
        ASSERT_EQ(told.size(), 1u) << "once";
        EXPECT_EQ(told[0].eventType, "broker_disk_wait");
        EXPECT_EQ(told[0].severity, HealthSeverity::warning);
        EXPECT_EQ(
            told[0].message,
            "The broker (pid " + std::to_string(broker.pid()) +
                ") has recorded no heartbeat for 5 minutes: it waits on the disk, which still writes for "
                "it, so it is left to work. Its work goes on once the disk has written what it waits "
                "for. Stuck file: " +
                report.string() + ".");
        const auto logged = testing::readRuntimeLog(logger->logFileURL(), "broker_disk_wait");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].message, told[0].message);
        EXPECT_EQ(logged[0].details.at("threads_in_disk_wait"),
                  std::to_string(broker.pid() + 1) + " (folio_wait_bit)");
        EXPECT_EQ(logged[0].details.at("stuck_files"), report.string());
    }
}

/// A process of this test run standing in for another program that holds the database's write
/// lock (a `sqlite3` session inside `BEGIN IMMEDIATE`): it tells its pid, takes the lock when told
/// "hold", says "held", and lets go and ends when told "end".
struct WriteLockHolder {
    testing::ForkedChild child;
    std::int64_t pid = 0;

    explicit WriteLockHolder(const std::filesystem::path& database)
        : child([database](const testing::ForkedChild::Channel& channel) {
              channel.send(std::to_string(::getpid()));
              if (channel.receive(std::chrono::minutes(2)) != "hold") {
                  return 1;
              }
              testing::RawDatabase held(database);
              held.exec("BEGIN IMMEDIATE; UPDATE app_settings SET monitoring_enabled = monitoring_enabled;");
              channel.send("held");
              return channel.receive(std::chrono::minutes(2)) == "end" ? 0 : 1;
          }) {
        pid = std::stoll(child.channel().receive().value_or("0"));
    }
    void hold() {
        child.channel().send("hold");
        EXPECT_EQ(child.channel().receive(), "held");
    }
    /// Lets go of the lock: its process ends with its connection.
    void release() {
        child.channel().send("end");
        EXPECT_EQ(child.wait(), 0);
    }
};

/// The entries of the runtime log that say a process waits for another's write lock.
std::vector<testing::RuntimeLogEntry> writeLockWaits(const std::filesystem::path& log) {
    auto entries = testing::readRuntimeLog(log, "hung_runtime_check");
    std::erase_if(entries, [](const auto& entry) {
        return entry.message.find("holds the database's write lock") == std::string::npos;
    });
    return entries;
}

TEST_F(HungRuntimeEndingTest,
       AHelperWaitingForAnotherProgramsWriteLockIsNotEndedAndIsCountedAfreshOnceItIsFree) {
    // A helper whose heartbeat was recorded at 0, watched as the broker's keep-alive watches it:
    // every 5 s a reading of its record, the I/O watched while it is stale, the ender asked once the
    // hang is confirmed. Another program holds the database's write lock from before 0 until 60 s.
    struct Case {
        const char* name;
        /// When the helper records its heartbeat again (and every 5 s from then on), if ever.
        std::optional<double> beatsAt;
        /// When it is ended, if ever within 200 s.
        std::optional<double> endedAt;
    };
    const Case cases[] = {
        {"it stays still: ended once stale for the helper's 30 s after the lock is free", std::nullopt, 95},
        {"it beats 3 s after the lock is free: left alone", 63, std::nullopt},
    };
    const auto program = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const auto checksBefore = testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check").size();
        ProgramProcess helper(testing::idleProcessExecutable());
        helper.signal(SIGSTOP);
        const Date beganAt = SystemClock::shared().now() + 1.1;  // after its start
        recordHelper(helper.pid(), beganAt);
        memory = std::make_shared<HungRuntimeEnderMemory>();
        std::optional<WriteLockHolder> holder(std::in_place, databaseURL());
        const std::int64_t holderPID = holder->pid;
        holder->hold();
        auto subject = ender();
        const auto endedAt = watchHelper(subject, store(), helper, beganAt, row.beatsAt, 200, [&](double at) {
            if (holder && at >= 60) {
                holder->release();
                holder.reset();
            }
        });
        EXPECT_EQ(endedAt, row.endedAt);

        // Told once, at the first sight of the stale heartbeat, naming the holder; and once the lock is
        // free, that the count starts afresh.
        auto checks = testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check");
        checks.erase(checks.begin(), checks.begin() + static_cast<std::ptrdiff_t>(checksBefore));
        ASSERT_EQ(checks.size(), 2u) << "said once for the hold";
        EXPECT_EQ(checks[0].severity, "WARNING");
        EXPECT_EQ(checks[0].message,
                  "The helper's heartbeat is 35 s old while another process (pid " +
                      std::to_string(holderPID) + ", " + program +
                      ") holds the database's write lock: the helper waits for it and is not taken for hung; "
                      "its hang is counted afresh once the lock is free.");
        EXPECT_EQ(checks[0].details.at("holder_pid"), std::to_string(holderPID));
        EXPECT_EQ(checks[0].details.at("holder_program"), program);
        EXPECT_EQ(
            checks[1].message,
            "The database's write lock is free again: a heartbeat counts as stale only once it has stayed "
            "so for the whole hang window from now on.");
    }
}

/// The real file system, except that the system's list of locks names no process: each is a lock of
/// an open file description (`F_OFD_SETLK`), as some programs take them.
class UnnamedLockFiles final : public FileManager {
  public:
    std::optional<std::vector<AdvisoryFileLock>> advisoryLocks(std::uint64_t device,
                                                               std::uint64_t inode) const override {
        auto locks = FileManager::advisoryLocks(device, inode);
        if (locks) {
            for (auto& lock : *locks) {
                lock.pid.reset();
            }
        }
        return locks;
    }
};

TEST_F(HungRuntimeEndingTest, AWriteLockOfTheCheckingProcessOrOfNoNamedProcessKeepsAStaleBrokerWaiting) {
    const UnnamedLockFiles unnamed;
    const auto program = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Case {
        const char* name;
        const FileManager& files;
        std::string holder;
    };
    const Case cases[] = {
        {"the checking process itself holds it", FileManager::defaultManager(),
         "this process (pid " + std::to_string(::getpid()) + ", " + program + ")"},
        {"a lock of an open file description holds it", unnamed,
         "another process (by a lock of an open file description, which names no process)"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const auto waitsBefore = writeLockWaits(logger->logFileURL()).size();
        const auto stopped = stoppedBroker();
        ProgramProcess& broker = *stopped;
        testing::RawDatabase holder(databaseURL());
        holder.exec("BEGIN IMMEDIATE; UPDATE app_settings SET monitoring_enabled = monitoring_enabled;");

        auto subject = ender(row.files);
        subject.watchIO(broker.pid());
        for (int look = 0; look < 3; ++look) {
            judgedAt.at = judgedAt.at + RuntimeHangPolicy::ioQuietWindow;
            EXPECT_EQ(subject.endHungBroker(broker.pid()), std::nullopt) << "look " << look;
        }
        holder.exec("ROLLBACK;");
        EXPECT_TRUE(broker.isRunning());
        auto waits = writeLockWaits(logger->logFileURL());
        waits.erase(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(waitsBefore));
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(
            waits[0].message,
            "The broker's heartbeat is 25 s old while " + row.holder +
                " holds the database's write lock: the broker waits for it and is not taken for hung; its "
                "hang is counted afresh once the lock is free.");
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(HungRuntimeEndingTest, AHelperFrozenWhileItHoldsTheWriteLockItselfIsEndedAsAnyHungOne) {
    WriteLockHolder helper(databaseURL());
    const Date beganAt = SystemClock::shared().now() + 1.1;  // after its start
    recordHelper(helper.pid, beganAt);
    helper.hold();
    auto subject = ender();
    judgedAt.at = beganAt + 35;
    subject.watchIO(helper.pid);
    judgedAt.at = judgedAt.at + RuntimeHangPolicy::hangConfirmation;
    const auto ending = subject.endHungHelper(helper.pid);
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->outcome, ProcessEndingOutcome::terminated);
    EXPECT_EQ(helper.child.wait(), -1) << "a signal ended it";
    EXPECT_TRUE(writeLockWaits(logger->logFileURL()).empty()) << "never taken for one that waits";
    EXPECT_EQ(serviceState().load().helperPID, std::nullopt)
        << "its record is cleared once its lock went with it";
}

/// Whether the exclusive `flock` of `file` can be taken now by an open file description of its own
/// (so one that this process holds through another counts as held); let go at once.
bool flockIsFree(const std::filesystem::path& file) {
    const FileDescriptor descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    return descriptor.isOpen() && ::flock(descriptor.get(), LOCK_EX | LOCK_NB) == 0;
}

/// A process of this test run that holds the exclusive `flock` of `file`, as another ender of the
/// storage root does while it ends a process, until it is told "end".
struct FlockHolder {
    testing::ForkedChild child;

    explicit FlockHolder(const std::filesystem::path& file)
        : child([file](const testing::ForkedChild::Channel& channel) {
              const FileDescriptor descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
              if (!descriptor.isOpen() || ::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
                  return 1;
              }
              channel.send("locked");
              return channel.receive(std::chrono::minutes(2)) == "end" ? 0 : 1;
          }) {
        EXPECT_EQ(child.channel().receive(), "locked");
    }
    void release() {
        child.channel().send("end");
        EXPECT_EQ(child.wait(), 0);
    }
};

TEST_F(HungRuntimeEndingTest,
       OnlyTheEnderThatTakesTheProcessEndingLockEndsAndItsCallerHoldsItWhileItKeepsTheEnding) {
    const auto lockFile = paths.processEndingLockURL();
    struct Fault {
        FileOperation operation;
        int error;
    };
    struct Case {
        const char* name;
        /// Whether another ender of the root holds the lock meanwhile.
        bool heldByAnother;
        /// The failure that every check meets meanwhile, if any.
        std::optional<Fault> fault;
        /// What the runtime log says once; nothing when the lock is free.
        std::optional<std::string> said;
        const char* severity;
    };
    const std::string cannotBeTaken =
        "The lock that keeps two processes from ending each other cannot be taken, so the broker that hangs "
        "is "
        "not ended now; it is asked about again at the next check.";
    const Case cases[] = {
        {"the lock is free: ended", false, std::nullopt, std::nullopt, ""},
        {"another ender holds it: not ended now", true, std::nullopt,
         "Another process is ending a hung process of this storage root now, so the broker is not ended by "
         "this "
         "one; it is asked about again at the next check.",
         "INFO"},
        {"its file cannot be opened: not ended now", false, Fault{FileOperation::openFile, EACCES},
         cannotBeTaken, "ERROR"},
        {"it cannot be locked: not ended now", false, Fault{FileOperation::tryLockFile, ENOLCK},
         cannotBeTaken, "ERROR"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const auto checksBefore = testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check").size();
        const auto stopped = stoppedBroker();
        ProgramProcess& broker = *stopped;
        FaultInjectingFileManager files;
        // Right after the signal, the lock is held: it was taken before the last look and the signal.
        std::optional<bool> heldAtTheSignal;
        SignalHook signalled(liveness, [&] { heldAtTheSignal = !flockIsFree(lockFile); });
        HungRuntimeEnder subject(store(), logger, signalled, judgedAt, 2s, memory, files, {}, {}, lockFile);
        subject.watchIO(broker.pid());
        judgedAt.at = judgedAt.at + RuntimeHangPolicy::ioQuietWindow;

        if (row.said) {
            std::optional<FlockHolder> other;
            if (row.heldByAnother) {
                other.emplace(lockFile);
            }
            for (int check = 0; check < 2; ++check) {
                if (row.fault) {
                    files.failCall(row.fault->operation, 1, row.fault->error);
                }
                EXPECT_EQ(subject.endHungBroker(broker.pid()), std::nullopt) << "check " << check;
                judgedAt.at = judgedAt.at + 5s;
            }
            EXPECT_TRUE(broker.isRunning());
            EXPECT_EQ(flockIsFree(lockFile), !row.heldByAnother) << "it keeps no lock";
            files.clearFault();
            if (other) {
                other->release();
            }
        }
        // The next check asks again, and ends it once the lock is taken.
        auto ending = subject.endHungBroker(broker.pid());
        ASSERT_TRUE(ending.has_value());
        EXPECT_EQ(ending->outcome, ProcessEndingOutcome::terminated);
        EXPECT_EQ(broker.waitForExit(5s), 128 + SIGTERM);
        EXPECT_EQ(heldAtTheSignal, true);

        // The caller holds the lock while it keeps the ending (or a copy), and it goes with the last.
        EXPECT_FALSE(flockIsFree(lockFile));
        auto copy = ending;
        ending.reset();
        EXPECT_FALSE(flockIsFree(lockFile));
        copy.reset();
        EXPECT_TRUE(flockIsFree(lockFile));

        auto checks = testing::readRuntimeLog(logger->logFileURL(), "hung_runtime_check");
        checks.erase(checks.begin(), checks.begin() + static_cast<std::ptrdiff_t>(checksBefore));
        if (!row.said) {
            EXPECT_TRUE(checks.empty());
            continue;
        }
        ASSERT_EQ(checks.size(), 1u) << "said once";
        EXPECT_EQ(checks[0].message, *row.said);
        EXPECT_EQ(checks[0].severity, row.severity);
        EXPECT_EQ(checks[0].details.at("lock_file"), lockFile.string());
        EXPECT_EQ(checks[0].details.contains("error"), std::string(row.severity) == "ERROR");
    }
}

TEST_F(HungRuntimeEndingTest, ARequestedStopEndsNothing) {
    const auto lockFile = paths.processEndingLockURL();
    struct Case {
        const char* name;
        /// Whether the stop comes once the ender has decided, as it takes the lock right before the
        /// signal (else before it is asked).
        bool onceDecided;
    };
    for (const Case& row : {Case{"a stop requested before the ender is asked", false},
                            Case{"a stop requested once it has decided, right before the signal", true}}) {
        SCOPED_TRACE(row.name);
        const auto stopped = stoppedBroker();
        ProgramProcess& broker = *stopped;
        std::stop_source stopping;
        FaultInjectingFileManager files;
        HungRuntimeEnder subject(store(), logger, liveness, judgedAt, 2s, memory, files, {}, {}, lockFile,
                                 stopping.get_token());
        subject.watchIO(broker.pid());
        judgedAt.at = judgedAt.at + RuntimeHangPolicy::ioQuietWindow;
        if (row.onceDecided) {
            files.observeCalls([&](FileOperation operation, std::uint64_t, const std::filesystem::path&) {
                if (operation == FileOperation::tryLockFile) {
                    stopping.request_stop();
                }
            });
        } else {
            stopping.request_stop();
        }
        EXPECT_EQ(subject.endHungBroker(broker.pid()), std::nullopt);
        EXPECT_TRUE(broker.isRunning());
        EXPECT_EQ(serviceState().load().brokerPID, broker.pid()) << "its record stays";
        EXPECT_EQ(files.callCount(FileOperation::openFile), row.onceDecided ? 1u : 0u)
            << "a stopping ender holds no other ender back";
        EXPECT_TRUE(flockIsFree(lockFile)) << "an ending that did not signal lets the lock go at once";
    }
    EXPECT_TRUE(events().empty());
}

/// The real file system, except that the system's list of locks names `holder` as the holder of
/// the broker watch lock `lockFile`, as a broker that took it would be named.
class WatchLockHeldBy final : public FileManager {
  public:
    WatchLockHeldBy(std::filesystem::path lockFile, std::int64_t holder)
        : lockFile_(std::move(lockFile)), holder_(holder) {}

    std::optional<std::vector<std::int64_t>> wholeFileLockHolders(std::uint64_t device,
                                                                  std::uint64_t inode) const override {
        const auto lock = itemStatus(lockFile_);
        if (lock.device == device && lock.inode == inode) {
            return std::vector<std::int64_t>{holder_};
        }
        return FileManager::wholeFileLockHolders(device, inode);
    }

  private:
    std::filesystem::path lockFile_;
    std::int64_t holder_;
};

/// Writes a beat of `pid` into the lock file, made at `at`.
void plantBeat(const std::filesystem::path& lockFile, std::int64_t pid, Date at) {
    std::string text = std::to_string(pid);
    testing::writeFile(lockFile, text.append(20 - text.size(), ' ') + "\n");
    const double seconds = at.timeIntervalSince1970();
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(seconds),
         static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lockFile.c_str(), times, 0), 0);
}

TEST_F(HungRuntimeEndingTest,
       ABrokerHoldingTheWatchLockWhoseBeatStandsStillIsEndedWhileAnotherProgramHoldsTheDatabase) {
    const auto lockFile = paths.brokerWatchLockURL();
    struct Case {
        const char* name;
        /// Recorded as the broker, with its lock, by a heartbeat 25 s old.
        bool recorded;
        /// Its beat names another process (a broker of an older build holds the lock and never beats).
        bool beatNamesAnother;
        /// The beat's age when it is asked to end it (its I/O watched 10 s before); it holds the lock.
        double beatAge;
        bool ended;
    };
    const Case cases[] = {
        {"recorded nowhere, its beat stands still", false, false, 35, true},
        {"recorded, its heartbeat and its beat stand still", true, false, 35, true},
        {"recorded nowhere, its beat moves", false, false, 5, false},
        {"recorded, its heartbeat waits for the hold, its beat moves", true, false, 5, false},
        {"recorded nowhere, an older build", false, true, 35, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ProgramProcess broker(testing::idleProcessExecutable());
        broker.signal(SIGSTOP);
        const Date beganAt = SystemClock::shared().now() + 1.1;  // after its start
        judgedAt.at = beganAt + 40;
        memory = std::make_shared<HungRuntimeEnderMemory>();
        serviceState().clearBrokerHeartbeat(std::nullopt);
        exec("DELETE FROM broker_lock; DELETE FROM health_event;");
        if (row.recorded) {
            recordBroker(broker.pid(), "instance-A", beganAt + 15);
            plantLock(broker.pid(), "instance-A", beganAt + 15);
        }
        const WatchLockHeldBy files(lockFile, broker.pid());
        WriteLockHolder holder(databaseURL());
        holder.hold();

        HungRuntimeEnder subject(store(), logger, liveness, judgedAt, 2s, memory, files, {}, {}, {}, {},
                                 lockFile);
        plantBeat(lockFile, row.beatNamesAnother ? 4'194'000 : broker.pid(),
                  judgedAt.at - row.beatAge + RuntimeHangPolicy::ioQuietWindow.count());
        subject.watchIO(broker.pid());
        judgedAt.at = judgedAt.at + RuntimeHangPolicy::ioQuietWindow;
        const auto ending = subject.endHungBroker(broker.pid());
        if (!row.ended) {
            EXPECT_EQ(ending, std::nullopt);
            EXPECT_TRUE(broker.isRunning());
            holder.release();
            continue;
        }
        ASSERT_TRUE(ending.has_value());
        EXPECT_EQ(ending->outcome, ProcessEndingOutcome::terminated);
        EXPECT_NEAR(ending->heartbeatAge.count(), 35, 0.01);
        EXPECT_EQ(broker.waitForExit(5s), 128 + SIGTERM);
        const std::string told = "The broker (pid " + std::to_string(broker.pid()) +
                                 ") stopped responding: its beat in the broker watch lock, which needs no "
                                 "database, was 35 s old while its process ran and held that lock. It was "
                                 "ended, and another one is started.";
        const auto replaced = testing::readRuntimeLog(logger->logFileURL(), "broker_replaced");
        EXPECT_TRUE(std::any_of(replaced.begin(), replaced.end(), [&](const auto& entry) {
            return entry.message == told;
        })) << "the runtime log tells it at once";
        EXPECT_TRUE(std::none_of(replaced.begin(), replaced.end(), [](const auto& entry) {
            return entry.severity == "ERROR";
        })) << "records the held database keeps are no failure";
        EXPECT_TRUE(events().empty()) << "nothing waited for the held database";

        // Once the database is free, the event the store refused is recorded.
        holder.release();
        subject.recordPendingEvents();
        const auto recorded = events();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].eventType, "broker_replaced");
        EXPECT_EQ(recorded[0].message, told);
    }
}

}  // namespace
}  // namespace inkvault
