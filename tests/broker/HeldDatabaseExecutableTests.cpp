// The bundle's helper and hidden broker while another program holds the metadata database's write
// lock (a database browser with an unsaved edit, a `sqlite3` session inside a transaction): they
// wait for it, end neither each other nor themselves, copy every version that arrives meanwhile and
// capture it once the lock is free; a stop asked meanwhile ends them at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "InkvaultCore/watch/StagedRowsInHand.hpp"
#include "platform/ExclusiveFileLock.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/ProcessTable.hpp"
#include "tests/broker/BrokerSystem.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::HiddenBrokerExecutableTest;
using testing::ProgramProcess;
using testing::RunningSystem;
using testing::ScopedEnvironmentVariable;
using testing::writeVersion;

/// Another program that holds the database's write lock from its start until it is told to let go
/// (or ends): the test's idle process inside a transaction it never ends.
class OutsideHolder {
  public:
    explicit OutsideHolder(const std::filesystem::path& database) : database_(database) {
        const ScopedEnvironmentVariable holds("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE", database.string());
        process_.emplace(testing::idleProcessExecutable());
    }

    /// Waits until it holds the lock; whether it does.
    bool holds() {
        return eventually(
            [&] {
                const auto holder = databaseWriteLockHolder(database_);
                return holder && holder->pid == process_->pid();
            },
            60s);
    }
    /// Ends it, and its lock with it.
    void letGo() {
        process_->signal(SIGTERM);
        (void)process_->waitForExit(30s);
    }
    pid_t pid() const { return process_->pid(); }

  private:
    std::filesystem::path database_;
    std::optional<ProgramProcess> process_;
};

/// Another program that writes to the database often (a script's loop, a database browser that
/// saves as it goes): it holds the write lock for `moment` at a time, `pause` apart, on a thread of
/// its own until stopped. Each write waits for the lock as SQLite's busy handler does, up to the
/// store's busy timeout; a write refused even so ends its writes, and `failure` tells why.
class BriefWriter {
  public:
    BriefWriter(const std::filesystem::path& database, std::chrono::milliseconds moment,
                std::chrono::milliseconds pause)
        : thread_([this, database, moment, pause] {
              try {
                  testing::RawDatabase connection(database);
                  connection.exec(
                      "PRAGMA busy_timeout = " +
                      std::to_string(std::chrono::milliseconds(MetadataStore::busyTimeout).count()) + ";");
                  while (!stopped_) {
                      connection.exec("BEGIN IMMEDIATE;");
                      std::this_thread::sleep_for(moment);
                      connection.exec("ROLLBACK;");
                      std::this_thread::sleep_for(pause);
                  }
              } catch (const std::exception& error) {
                  const std::lock_guard lock(mutex_);
                  failure_ = error.what();
              }
          }) {}
    ~BriefWriter() { stop(); }
    void stop() {
        stopped_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    /// Why its writes ended before it was stopped; empty while they went on.
    std::string failure() {
        const std::lock_guard lock(mutex_);
        return failure_;
    }

  private:
    std::atomic<bool> stopped_ = false;
    std::mutex mutex_;
    std::string failure_;
    std::thread thread_;  // last: started once the rest is there
};

/// New versions of a few recovery files, written on a thread of their own until stopped: the files
/// take turns, so that each gets a new version every `interval` (and each version stands that
/// long, the last ones for good).
class ArrivingVersions {
  public:
    ArrivingVersions(std::filesystem::path folder, std::vector<std::string> names,
                     std::chrono::seconds interval)
        : thread_([this, folder = std::move(folder), names = std::move(names), interval] {
              const auto turn = interval / static_cast<int>(names.size());
              for (int version = 1; !stopped_; ++version) {
                  for (const auto& name : names) {
                      if (stopped_) {
                          return;
                      }
                      const auto hash =
                          writeVersion(folder, name, name + ", version " + std::to_string(version));
                      {
                          const std::lock_guard lock(mutex_);
                          written_.push_back(hash);
                      }
                      for (auto waited = 0ms; waited < turn && !stopped_; waited += 100ms) {
                          std::this_thread::sleep_for(100ms);
                      }
                  }
              }
          }) {}
    ~ArrivingVersions() { stop(); }
    ArrivingVersions(const ArrivingVersions&) = delete;
    ArrivingVersions& operator=(const ArrivingVersions&) = delete;

    void stop() {
        stopped_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    /// The content hashes of the versions written so far, in order.
    std::vector<std::string> written() const {
        const std::lock_guard lock(mutex_);
        return written_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> written_;
    std::atomic<bool> stopped_ = false;
    std::thread thread_;  // last: started once the rest is there
};

/// The versions of `written` that no snapshot holds.
std::vector<std::string> uncaptured(HiddenBrokerExecutableTest& test,
                                    const std::vector<std::string>& written) {
    const auto hashes = test.database.column("SELECT blob_sha256 FROM snapshot");
    std::vector<std::string> missing;
    for (const auto& hash : written) {
        if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) {
            missing.push_back(hash);
        }
    }
    return missing;
}

/// Whether every version of `written` is captured within `limit` (`when` says from what); those
/// that are not, and the runtime log, otherwise.
::testing::AssertionResult allCapturedWithin(HiddenBrokerExecutableTest& test,
                                             const std::vector<std::string>& written,
                                             std::chrono::seconds limit, std::string_view when = "") {
    if (eventually([&] { return uncaptured(test, written).empty(); }, limit)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << uncaptured(test, written).size() << " of " << written.size() << " versions were not captured"
           << (when.empty() ? "" : " ") << when << " (the runtime log follows)\n"
           << testing::readFile(test.logger->logFileURL());
}

/// Whether a helper or a hidden broker (or any other process of the application) of the storage
/// root runs.
bool systemProcessRuns(const std::filesystem::path& root) {
    const StorageRootProcessScope scope(root);
    for (const auto& process : ProcessTable::system().allProcesses()) {
        const std::filesystem::path executable(process.executablePath);
        std::error_code unresolved;
        if ((std::filesystem::equivalent(executable, testing::helperExecutable, unresolved) ||
             std::filesystem::equivalent(executable, testing::appExecutable, unresolved)) &&
            scope.includes(process.pid)) {
            return true;
        }
    }
    return false;
}

/// Nothing tells of a process ended as hung, of a version that failed or of a source that needs
/// attention.
void expectNothingEndedOrFailed(HiddenBrokerExecutableTest& test, RunningSystem& system) {
    for (const char* type :
         {"broker_replaced", "helper_replaced", "candidate_processing_failed", "snapshot_failed"}) {
        EXPECT_EQ(system.events(type), std::vector<std::string>{}) << type;
    }
    const std::string log = testing::readFile(test.logger->logFileURL());
    EXPECT_EQ(log.find("stopped responding"), std::string::npos) << "a process was ended as hung";
    EXPECT_EQ(log.find("candidate_processing_failed"), std::string::npos);
    // A status write the held database refused is kept, and written at the watch's next turn.
    const auto status = [&] { return test.database.column("SELECT status FROM recovery_source"); };
    EXPECT_TRUE(eventually([&] { return status() == std::vector<std::string>{"ready"}; }, 30s))
        << "the source is " << ::testing::PrintToString(status());
}

/// The process that watches the storage root's recovery folders now: the holder of its broker
/// watch lock.
std::optional<std::int64_t> watchingBroker(const StoragePaths& paths) {
    return ExclusiveFileLock::holder(paths.brokerWatchLockURL(), FileManager::defaultManager());
}

/// How many rows in hand (copied while the database is held, waiting for it) name `file`.
std::size_t copiesInHand(const StoragePaths& paths, const std::filesystem::path& file) {
    const StagedRowsInHand rows(paths.stagingDirectory(), FileManager::defaultManager());
    std::size_t count = 0;
    for (const auto& entry : rows.load()) {
        count += entry.row.originalDisplayPath == file.native() ? 1 : 0;
    }
    return count;
}

/// Writes a round of versions while the database is held: one of each of `kept`, and one of a file
/// that Office removes again once its document is saved (`removedName`), removed once the broker has
/// copied it. Each waits until the broker has copied it, so that the next version of its file does
/// not replace it first. Their content hashes.
std::vector<std::string> writeRoundWhileHeld(HiddenBrokerExecutableTest& test,
                                             const std::filesystem::path& folder,
                                             const std::vector<std::string>& kept,
                                             const std::string& removedName, int round) {
    std::vector<std::string> written;
    std::vector<std::pair<std::filesystem::path, std::size_t>> expected;
    for (const auto& name : kept) {
        const auto file = folder / name;
        const auto before = copiesInHand(test.paths, file);
        written.push_back(writeVersion(folder, name, name + ", round " + std::to_string(round)));
        expected.emplace_back(file, before + 1);
    }
    const auto removed = folder / removedName;
    written.push_back(writeVersion(folder, removedName, removedName + ", round " + std::to_string(round)));
    expected.emplace_back(removed, copiesInHand(test.paths, removed) + 1);
    for (const auto& [file, count] : expected) {
        EXPECT_TRUE(eventually([&] { return copiesInHand(test.paths, file) >= count; }, 30s))
            << file << " is copied while the database is held (the runtime log follows)\n"
            << testing::readFile(test.logger->logFileURL());
    }
    std::filesystem::remove(removed);
    return written;
}

struct HoldCase {
    const char* name;
    std::chrono::seconds hold;
};

void PrintTo(const HoldCase& holdCase, std::ostream* out) {
    *out << holdCase.name;
}

// The suites whose names end in "HoldExecutableTest" hold the database for a minute or more while
// their processes mostly wait: they take turns of their own (`tests/ctest-resources.json`).
class OutsideHoldExecutableTest : public HiddenBrokerExecutableTest,
                                  public ::testing::WithParamInterface<HoldCase> {};
class DatabaseHoldExecutableTest : public HiddenBrokerExecutableTest {};

TEST_P(OutsideHoldExecutableTest,
       EndsNoProcessAndEveryVersionThatArrivedMeanwhileIsCapturedOnceTheLockIsFree) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    const pid_t helper = system.helper->pid();
    const pid_t broker = system.broker->pid();

    const std::vector<std::string> documents{"Budget.asd", "Minutes.asd", "Letter.asd"};
    ArrivingVersions versions(system.recoveryFolder, documents, 10s);
    OutsideHolder holder(paths.metadataDatabaseURL());
    ASSERT_TRUE(holder.holds());
    std::this_thread::sleep_for(GetParam().hold);  // the hold's length is what is tried
    holder.letGo();
    // A version of each file once it is free, then every version that stood its 10 s is captured.
    const auto writtenInsideHold = versions.written().size();
    EXPECT_TRUE(
        eventually([&] { return versions.written().size() >= writtenInsideHold + documents.size(); }, 30s));
    versions.stop();
    const auto written = versions.written();
    EXPECT_TRUE(allCapturedWithin(system.test, written, 120s));

    // The same helper and broker work on, each with a fresh heartbeat.
    EXPECT_TRUE(system.helper->isRunning());
    EXPECT_TRUE(system.broker->isRunning());
    EXPECT_TRUE(eventually([&] {
        const auto state = serviceState();
        return state.helperPID == helper && state.brokerPID == broker && lockHolder() == broker;
    }));
    expectNothingEndedOrFailed(*this, system);
    // Their waits were told, naming the program that held the lock.
    const std::string log = testing::readFile(logger->logFileURL());
    EXPECT_NE(log.find("(pid " + std::to_string(holder.pid())), std::string::npos)
        << "the runtime log names the holder";

    system.stop();
}

INSTANTIATE_TEST_SUITE_P(Holds, OutsideHoldExecutableTest,
                         ::testing::Values(HoldCase{"AMinute", 60s}, HoldCase{"ThreeMinutes", 180s}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(DatabaseHoldExecutableTest,
       ATerminationSignalToBothInsideAHoldEndsThemWithinSecondsStartsNothingAndKeepsTheirVersions) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    ArrivingVersions versions(system.recoveryFolder, {"Budget.asd", "Minutes.asd"}, 10s);
    OutsideHolder holder(paths.metadataDatabaseURL());
    ASSERT_TRUE(holder.holds());
    const auto heldAt = std::chrono::steady_clock::now();
    // Well inside the hold: the heartbeats wait, and each process's check sees the other's stale.
    std::this_thread::sleep_for(40s);
    versions.stop();
    const auto written = versions.written();

    system.helper->signal(SIGTERM);
    system.broker->signal(SIGTERM);
    const auto signalledAt = std::chrono::steady_clock::now();
    const auto helperExit = system.helper->waitForExit(30s);
    const auto brokerExit = system.broker->waitForExit(30s);
    const auto took = std::chrono::steady_clock::now() - signalledAt;
    EXPECT_EQ(helperExit, 0);
    EXPECT_EQ(brokerExit, 0);
    EXPECT_LT(took, 10s) << "both ended " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                         << " s after the signal";

    // Nothing starts a helper or a broker, neither during the rest of the hold nor once it is over.
    while (std::chrono::steady_clock::now() - heldAt < 90s) {
        EXPECT_FALSE(systemProcessRuns(paths.rootDirectory()))
            << "a process was started while the hold lasted";
        std::this_thread::sleep_for(1s);
    }
    holder.letGo();
    std::this_thread::sleep_for(15s);
    EXPECT_FALSE(systemProcessRuns(paths.rootDirectory())) << "a process was started after the hold";
    expectNothingEndedOrFailed(*this, system);

    // What they held (the copies in hand, a claimed row) waits for the next start, which captures
    // every version.
    system.helper.emplace(testing::helperExecutable);
    system.broker.emplace(testing::appExecutable, std::vector<std::string>{"--inkvault-broker-hidden"});
    EXPECT_TRUE(allCapturedWithin(system.test, written, 120s));
    system.stop();
}

TEST_F(DatabaseHoldExecutableTest, AfterAHoldTheSourceIsReadyOnceItsVersionsAreCapturedAndStaysSo) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    const auto keptWritten = [&] {
        const std::string log = testing::readFile(logger->logFileURL());
        std::size_t count = 0;
        for (auto at = log.find("The database takes the watch's writes again"); at != std::string::npos;
             at = log.find("The database takes the watch's writes again", at + 1)) {
            ++count;
        }
        return count;
    };
    const auto status = [&] { return reload(system.source.id).status; };
    const auto budget = system.recoveryFolder / "Budget.asd";
    // Whether the watch writes what it kept before or after the version's capture depends on its
    // tick: a few holds make it come after at least once.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("hold " + std::to_string(round));
        OutsideHolder holder(paths.metadataDatabaseURL());
        ASSERT_TRUE(holder.holds());
        // The broker's pass over the folder sets its source processing, a status the held database
        // keeps for later, and copies the version, which waits in hand.
        const auto inHand = copiesInHand(paths, budget);
        const auto written =
            writeVersion(system.recoveryFolder, "Budget.asd", "Budget, hold " + std::to_string(round));
        ASSERT_TRUE(eventually([&] { return copiesInHand(paths, budget) > inHand; }, 60s));
        const auto told = keptWritten();
        holder.letGo();
        EXPECT_TRUE(allCapturedWithin(system.test, {written}, 60s));
        // The watch writes what it kept at its next tick; the capture is newer than the status it
        // kept, which must not replace it.
        ASSERT_TRUE(eventually([&] { return keptWritten() > told; }, 60s));
        EXPECT_TRUE(eventually([&] { return status() == RecoverySourceStatus::ready; }, 30s))
            << "the source is " << rawValue(status());
    }
    // Past two more of the broker's ticks (5 s apart), which keep nothing more to write.
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(status(), RecoverySourceStatus::ready);
    system.stop();
}

/// The `result` of a command-line run's envelope (null when it printed none), which must succeed.
nlohmann::json commandResult(const std::vector<std::string>& words) {
    std::vector<std::string> arguments{"--inkvault-cli"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    const auto outcome = testing::runProcess(testing::appExecutable, arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.standardOutput << outcome.standardError;
    const auto envelope = nlohmann::json::parse(outcome.standardOutput, nullptr, false);
    return envelope.is_object() ? envelope.value("result", nlohmann::json()) : nlohmann::json();
}

TEST_F(DatabaseHoldExecutableTest,
       PastTheBrokerWindowOfAHoldStatusAndTheDoctorNameTheBrokerRunningAndWaiting) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    const pid_t broker = system.broker->pid();
    OutsideHolder holder(paths.metadataDatabaseURL());
    ASSERT_TRUE(holder.holds());
    // The broker beats no more inside the hold: wait until its last beat is past the broker window.
    ASSERT_TRUE(eventually(
        [&] {
            const auto beat = serviceState().brokerLastHeartbeatAt;
            return beat &&
                   !RuntimeLivenessPolicy::isHeartbeatFresh(
                       *beat, SystemClock::shared().now(),
                       RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow + std::chrono::seconds(1));
        },
        60s));

    auto status = commandResult({"status", "get"});
    const std::string holderNamed = "(pid " + std::to_string(holder.pid()) + ", ";
    EXPECT_EQ(status["broker"]["hiddenBrokerRunning"], true) << status.dump(2);
    EXPECT_EQ(status["broker"]["hiddenBrokerPID"], broker);
    auto& waiting = status["broker"]["brokerWaitingForDatabase"];
    ASSERT_TRUE(waiting.is_object()) << status.dump(2);
    EXPECT_EQ(waiting["pid"], broker);
    EXPECT_EQ(waiting["holderPID"], holder.pid());
    EXPECT_NE(waiting.value("message", std::string()).find(holderNamed), std::string::npos);
    EXPECT_EQ(status["serviceState"]["aggregateStatus"], "monitoring");

    auto doctor = commandResult({"doctor", "run"});
    std::vector<std::string> codes;
    std::string waitingMessage;
    for (const auto& finding : doctor["findings"]) {
        codes.push_back(finding.value("code", std::string()));
        if (codes.back() == "broker_waiting_for_database") {
            waitingMessage = finding.value("message", std::string());
        }
    }
    EXPECT_NE(std::find(codes.begin(), codes.end(), "broker_waiting_for_database"), codes.end())
        << doctor["findings"].dump(2);
    EXPECT_EQ(std::find(codes.begin(), codes.end(), "stale_broker_heartbeat"), codes.end())
        << doctor["findings"].dump(2);
    EXPECT_NE(waitingMessage.find("The broker (pid " + std::to_string(broker) + ")"), std::string::npos);
    EXPECT_NE(waitingMessage.find(holderNamed), std::string::npos);
    EXPECT_EQ(doctor["processes"]["hiddenBrokerPID"], broker);

    holder.letGo();
    EXPECT_TRUE(system.broker->isRunning());
    system.stop();
}

TEST_F(HiddenBrokerExecutableTest, ABrokerFrozenForFifteenSecondsIsLeftToWorkOn) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    const pid_t broker = system.broker->pid();
    system.broker->signal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return testing::isStopped(broker); }));
    std::this_thread::sleep_for(15s);
    system.broker->signal(SIGCONT);
    // Its heartbeat is as old as the broker window once it goes on; past the window and the
    // confirmation it is still the broker, and what it stages is captured.
    EXPECT_TRUE(eventually(
        [&] {
            const auto state = serviceState();
            return state.brokerLastHeartbeatAt &&
                   RuntimeLivenessPolicy::isHeartbeatFresh(
                       *state.brokerLastHeartbeatAt, SystemClock::shared().now(), std::chrono::seconds(5));
        },
        30s))
        << "it beats again";
    std::this_thread::sleep_for(RuntimeHangPolicy::brokerHangWindow + RuntimeHangPolicy::hangConfirmation);
    EXPECT_TRUE(system.broker->isRunning());
    EXPECT_EQ(lockHolder(), broker);
    EXPECT_EQ(system.events("broker_replaced"), std::vector<std::string>{});
    const auto written = writeVersion(system.recoveryFolder, "After The Freeze.asd", "After the freeze");
    EXPECT_TRUE(eventually([&] { return system.hasSnapshot(written); }, 60s));
    system.stop();
}

TEST_F(DatabaseHoldExecutableTest,
       ABrokerStartedAtALogInDuringAHoldWatchesAtOnceAndEveryVersionIsCapturedSoonAfterTheHold) {
    setMonitoringEnabled(true);
    const auto recoveryFolder = makeFolder("Recovery");
    (void)addSource(recoveryFolder, RecoverySourceType::customFolder, /*bookmarked=*/true);
    // What the last session left in the folder, which the broker's first pass takes stock of.
    (void)writeVersion(recoveryFolder, "Earlier.asd", "Left by the last session");
    OutsideHolder holder(paths.metadataDatabaseURL());
    ASSERT_TRUE(holder.holds());
    const auto heldAt = std::chrono::steady_clock::now();

    // The log-in: the helper starts, and starts a broker, which watches while the hold lasts.
    ProgramProcess helper(testing::helperExecutable);
    testing::StrayProcessGuard strayBroker;
    ASSERT_TRUE(eventually([&] { return watchingBroker(paths).has_value(); }, 45s))
        << testing::readFile(logger->logFileURL());
    const auto broker = *watchingBroker(paths);
    strayBroker.watch(static_cast<pid_t>(broker));
    ASSERT_TRUE(eventually([&] { return !log("directory_activity_seeded_baseline").empty(); }, 30s))
        << "its first pass over the folder";
    std::vector<std::string> written;
    for (int round = 1; round <= 2; ++round) {
        const auto more = writeRoundWhileHeld(*this, recoveryFolder, {"Budget.asd", "Minutes.asd"},
                                              "Saved " + std::to_string(round) + ".asd", round);
        written.insert(written.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_LT(std::chrono::steady_clock::now() - heldAt, 60s) << "the versions were written inside the hold";
    std::this_thread::sleep_until(heldAt + 60s);
    holder.letGo();

    EXPECT_TRUE(allCapturedWithin(*this, written, 20s, "within 20 s of the hold's end"));
    EXPECT_EQ(recordedTwice(), std::vector<std::string>{});
    // The same helper and broker work on, the broker recorded now.
    EXPECT_TRUE(helper.isRunning());
    EXPECT_TRUE(eventually([&] {
        const auto state = serviceState();
        return state.helperPID == helper.pid() && state.brokerPID == broker && lockHolder() == broker;
    }));
    EXPECT_EQ(watchingBroker(paths), broker);
    const std::string runtimeLog = testing::readFile(logger->logFileURL());
    EXPECT_NE(runtimeLog.find("The broker waits for the database, which another program (pid " +
                              std::to_string(holder.pid())),
              std::string::npos)
        << "the broker told that it waits, naming the holder";
    EXPECT_EQ(runtimeLog.find("stopped responding"), std::string::npos) << "nothing was ended as hung";

    helper.signal(SIGTERM);
    ::kill(static_cast<pid_t>(broker), SIGTERM);
    EXPECT_EQ(helper.waitForExit(30s), 0);
    EXPECT_TRUE(eventually([&] { return !isProcessAlive(static_cast<pid_t>(broker)); }, 30s));
}

TEST_F(HiddenBrokerExecutableTest,
       TwoBrokersStartedTogetherBesideAnotherProgramsBriefWritesLeaveOneAndTellNoHold) {
    // Another program holds the write lock for moments, most of the time; each of its writes is
    // over within half a second. A log-in, or a switch of monitoring that the helper and the command
    // line both act on, starts two brokers at once beside it.
    setMonitoringEnabled(true);
    const auto source =
        addSource(makeFolder("Recovery"), RecoverySourceType::customFolder, /*bookmarked=*/true);
    BriefWriter writer(paths.metadataDatabaseURL(), 400ms, 150ms);
    std::this_thread::sleep_for(100ms);
    std::optional<ProgramProcess> first;
    std::optional<ProgramProcess> second;
    first.emplace(testing::appExecutable, std::vector<std::string>{"--inkvault-broker-hidden"});
    second.emplace(testing::appExecutable, std::vector<std::string>{"--inkvault-broker-hidden"});

    // One takes the lock and watches; the other finds it taken and ends, neither telling a hold that
    // is none nor waiting on the watch of the one that runs.
    ASSERT_TRUE(eventually([&] { return first->isRunning() != second->isRunning(); }, 30s))
        << "one of the two ends (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
    auto& kept = first->isRunning() ? *first : *second;
    auto& ended = first->isRunning() ? *second : *first;
    EXPECT_EQ(ended.waitForExit(30s), 0);
    EXPECT_TRUE(eventually([&] {
        return lockHolder() == kept.pid() && watchingBroker(paths) == kept.pid() &&
               reload(source.id).status == RecoverySourceStatus::ready;
    }));
    writer.stop();
    EXPECT_EQ(writer.failure(), "") << "the other program's writes went on throughout";
    for (const auto& entry : log()) {
        EXPECT_TRUE(entry.severity != "WARNING" && entry.severity != "ERROR")
            << "[" << entry.severity << "] [" << entry.category << "] " << entry.message;
    }

    kept.signal(SIGTERM);
    EXPECT_EQ(kept.waitForExit(30s), 0);
}

/// How many entries of the runtime log tell of a pass of a broker's watch over a folder.
std::size_t watchPasses(HiddenBrokerExecutableTest& test) {
    const auto entries = test.log();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
        return entry.category.starts_with("directory_activity");
    }));
}

TEST_F(DatabaseHoldExecutableTest,
       ALogInDuringAHoldStartsTheBrokerBeforeTheHelpersFirstHeartbeatAndLosesNoVersionThatStoodFiveSeconds) {
    setMonitoringEnabled(true);
    const auto recoveryFolder = makeFolder("Recovery");
    (void)addSource(recoveryFolder, RecoverySourceType::customFolder, /*bookmarked=*/true);
    OutsideHolder holder(paths.metadataDatabaseURL());
    ASSERT_TRUE(holder.holds());

    // The log-in: nothing of the application runs, and the helper's first heartbeat waits out the
    // store's busy timeout (and then says that it failed). The broker watches before that.
    ProgramProcess helper(testing::helperExecutable);
    testing::StrayProcessGuard strayBroker;
    const auto firstHeartbeatEnded = [&] { return !log("helper_heartbeat").empty(); };
    ASSERT_TRUE(eventually([&] { return watchingBroker(paths).has_value() || firstHeartbeatEnded(); },
                           MetadataStore::busyTimeout + 30s));
    const auto broker = watchingBroker(paths);
    EXPECT_FALSE(firstHeartbeatEnded())
        << "the broker watched only after the helper's first heartbeat had waited for the database";
    ASSERT_TRUE(broker.has_value()) << testing::readFile(logger->logFileURL());
    strayBroker.watch(static_cast<pid_t>(*broker));
    auto launches = log("helper_broker_launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].details["missing_broker_seconds"], "0") << "started at the first check";
    EXPECT_EQ(launches[0].details["pid"], std::to_string(*broker));

    // Versions that each stand 5 s from its first pass on, while the hold lasts.
    ASSERT_TRUE(eventually([&] { return watchPasses(*this) > 0; }, 30s)) << "its first pass over the folder";
    ArrivingVersions versions(recoveryFolder, {"Budget.asd", "Minutes.asd"}, 5s);
    ASSERT_TRUE(eventually([&] { return versions.written().size() >= 6; }, 60s));
    versions.stop();
    const auto written = versions.written();
    EXPECT_TRUE(holder.holds()) << "the versions were written inside the hold";
    // The hold lasts until the helper's first heartbeat has given up on it.
    EXPECT_TRUE(eventually(firstHeartbeatEnded, MetadataStore::busyTimeout + 30s));
    holder.letGo();

    EXPECT_TRUE(allCapturedWithin(*this, written, 60s));
    EXPECT_EQ(recordedTwice(), std::vector<std::string>{});
    // The helper's heartbeat is recorded once the database takes it, still with the word of its
    // start.
    EXPECT_TRUE(eventually([&] {
        const auto state = serviceState();
        return state.helperPID == helper.pid() && state.brokerPID == *broker && lockHolder() == *broker;
    }));
    EXPECT_EQ(serviceState().lastStartupResult, "Helper started.");
    EXPECT_EQ(watchingBroker(paths), broker);

    helper.signal(SIGTERM);
    ::kill(static_cast<pid_t>(*broker), SIGTERM);
    EXPECT_EQ(helper.waitForExit(30s), 0);
    EXPECT_TRUE(eventually([&] { return !isProcessAlive(static_cast<pid_t>(*broker)); }, 30s));
}

TEST_F(DatabaseHoldExecutableTest, ABrokerStartedInsideAHoldWatchesAtOnceAndCopiesAVersionWrittenRightAfter) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    OutsideHolder holder(paths.metadataDatabaseURL());
    ASSERT_TRUE(holder.holds());
    // The first broker keeps versions in hand, and is killed: the next one's start settles them
    // (and what it left under way) on its road to its first watch.
    auto written =
        writeRoundWhileHeld(*this, system.recoveryFolder, {"Budget.asd", "Minutes.asd"}, "Saved 1.asd", 1);
    // The helper, told of the kill at once, would start a broker beside this test's: its checks wait
    // until this one watches.
    system.helper->signal(SIGSTOP);
    system.broker->kill();
    ASSERT_TRUE(system.broker->waitForExit(10s).has_value());

    const auto passesBefore = watchPasses(*this);
    const auto startedAt = std::chrono::steady_clock::now();
    system.broker.emplace(testing::appExecutable, std::vector<std::string>{"--inkvault-broker-hidden"});
    const pid_t started = system.broker->pid();
    const bool watches = eventually([&] { return watchingBroker(paths) == started; }, 30s);
    system.helper->signal(SIGCONT);
    ASSERT_TRUE(watches) << "the broker started inside the hold watches";
    const auto budget = system.recoveryFolder / "Budget.asd";
    const auto inHandBefore = copiesInHand(paths, budget);
    written.push_back(writeVersion(system.recoveryFolder, "Budget.asd", "Right after the broker's start"));
    ASSERT_TRUE(eventually([&] { return watchPasses(*this) > passesBefore; }, 30s))
        << "its first pass over the folder";
    const auto watchedAfter = std::chrono::steady_clock::now() - startedAt;
    // No write of its start (its lock, its heartbeat, the rows the first broker left in hand, its
    // watch's records) waits out the store's busy timeout for the hold: they wait a moment at most
    // (`HeldDatabaseWrites`). How soon it watches is `bench/startup_during_hold.cpp`'s to measure.
    EXPECT_LT(watchedAfter, MetadataStore::busyTimeout)
        << "its first pass came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(watchedAfter).count()
        << " ms after its start";
    EXPECT_TRUE(eventually([&] { return copiesInHand(paths, budget) > inHandBefore; }, 30s))
        << "the version written right after its start is copied while the database is held";
    // Released once the killed broker's lock has gone stale, so that the new one takes it over.
    EXPECT_TRUE(eventually(
        [&] {
            const auto lock = BrokerLockRepository(store()).load(BrokerLock::mainLockID);
            return !lock || !RuntimeLivenessPolicy::isHeartbeatFresh(
                                lock->heartbeatAt, SystemClock::shared().now(),
                                RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow);
        },
        60s));
    EXPECT_TRUE(holder.holds());
    holder.letGo();

    EXPECT_TRUE(allCapturedWithin(system.test, written, 30s));
    EXPECT_EQ(recordedTwice(), std::vector<std::string>{});
    EXPECT_TRUE(eventually([&] { return lockHolder() == system.broker->pid(); }));
    system.stop();
}

TEST_F(DatabaseHoldExecutableTest,
       ABrokerKilledDuringAHoldIsReplacedInsideItAndEveryVersionIsCapturedOnceSoonAfterTheHold) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    OutsideHolder holder(paths.metadataDatabaseURL());
    ASSERT_TRUE(holder.holds());

    // Versions that the first broker copies while the database is held, then it is killed.
    auto written =
        writeRoundWhileHeld(*this, system.recoveryFolder, {"Budget.asd", "Minutes.asd"}, "Saved 1.asd", 1);
    const pid_t killed = system.broker->pid();
    // Its replacement's first pass may come before the test sees it watch: counted from the kill.
    const auto passesBefore = watchPasses(*this);
    system.broker->kill();
    ASSERT_TRUE(system.broker->waitForExit(10s).has_value());
    ASSERT_TRUE(eventually(
        [&] {
            const auto watching = watchingBroker(paths);
            return watching && *watching != killed;
        },
        60s))
        << "the helper starts another broker inside the hold (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
    const auto replacement = *watchingBroker(paths);
    system.strayBroker.watch(static_cast<pid_t>(replacement));
    // Its first pass over the folder goes on from what the first broker took stock of.
    ASSERT_TRUE(eventually([&] { return watchPasses(*this) > passesBefore; }, 30s))
        << "its first pass over the folder";
    // It hands on the versions whose account the killed broker could not write, and they settle
    // (a copy of each would be a second record of a version the killed broker had in hand).
    std::this_thread::sleep_for(6s);
    for (int round = 2; round <= 3; ++round) {
        const auto more = writeRoundWhileHeld(*this, system.recoveryFolder, {"Budget.asd", "Minutes.asd"},
                                              "Saved " + std::to_string(round) + ".asd", round);
        written.insert(written.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(HasFailure());
    std::this_thread::sleep_for(5s);
    holder.letGo();

    EXPECT_TRUE(allCapturedWithin(system.test, written, 20s, "within 20 s of the hold's end"));
    EXPECT_EQ(recordedTwice(), std::vector<std::string>{})
        << "the versions the killed broker had in hand were not copied again by its replacement";
    EXPECT_TRUE(system.helper->isRunning());
    EXPECT_TRUE(eventually([&] {
        const auto state = serviceState();
        return state.brokerPID == replacement && lockHolder() == replacement;
    }));
    EXPECT_EQ(system.events("broker_replaced"), std::vector<std::string>{}) << "nothing was ended as hung";

    system.helper->signal(SIGTERM);
    ::kill(static_cast<pid_t>(replacement), SIGTERM);
    EXPECT_EQ(system.helper->waitForExit(30s), 0);
    EXPECT_TRUE(eventually([&] { return !isProcessAlive(static_cast<pid_t>(replacement)); }, 30s));
}

TEST_F(DatabaseHoldExecutableTest,
       ABrokerStoppedInsideAHoldBeforeItRecordedItselfIsReplacedWhileTheHoldLastsAndNothingSaysItCopies) {
    setMonitoringEnabled(true);
    const auto recoveryFolder = makeFolder("Recovery");
    (void)addSource(recoveryFolder, RecoverySourceType::customFolder, /*bookmarked=*/true);
    // What the last session left in the folder, which the broker's first pass takes stock of.
    (void)writeVersion(recoveryFolder, "Earlier.asd", "Left by the last session");
    OutsideHolder holder(paths.metadataDatabaseURL());
    ASSERT_TRUE(holder.holds());

    // The log-in inside the hold: the helper starts a broker, which watches and records nothing.
    ProgramProcess helper(testing::helperExecutable);
    testing::StrayProcessGuard strayStopped;
    testing::StrayProcessGuard strayReplacement;
    ASSERT_TRUE(eventually([&] { return watchingBroker(paths).has_value(); }, 45s))
        << testing::readFile(logger->logFileURL());
    const auto stopped = static_cast<pid_t>(*watchingBroker(paths));
    strayStopped.watch(stopped);
    ASSERT_TRUE(eventually([&] { return !log("directory_activity_seeded_baseline").empty(); }, 30s))
        << "its first pass over the folder";
    const auto beat = ExclusiveFileLock::lastBeat(paths.brokerWatchLockURL(), FileManager::defaultManager());
    ASSERT_TRUE(beat.has_value());
    EXPECT_EQ(beat->pid, stopped) << "it beats the watch lock it holds";
    EXPECT_EQ(serviceState().brokerPID, std::nullopt);
    EXPECT_EQ(lockHolder(), std::nullopt);
    ::kill(stopped, SIGSTOP);
    ASSERT_TRUE(eventually([&] { return testing::isStopped(stopped); }));
    const auto stoppedAt = std::chrono::steady_clock::now();
    const auto passes = [&] {
        const auto entries = log();
        return std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.category.starts_with("directory_activity");
        });
    };
    const auto passesOfTheStopped = passes();

    // Meanwhile status and the doctor say that it does not respond, never that it copies.
    auto status = commandResult({"status", "get"});
    EXPECT_EQ(status["broker"]["hiddenBrokerRunning"], false) << status.dump(2);
    EXPECT_FALSE(status["broker"].contains("brokerWaitingForDatabase")) << status.dump(2);
    EXPECT_EQ(status["broker"]["brokerNotResponding"]["pid"], stopped) << status.dump(2);
    EXPECT_EQ(status["broker"]["brokerNotResponding"]["stopped"], true);
    EXPECT_EQ(status["broker"].dump().find("copies their new versions meanwhile"), std::string::npos)
        << status.dump(2);
    auto doctor = commandResult({"doctor", "run"});
    std::vector<std::string> codes;
    for (const auto& finding : doctor["findings"]) {
        codes.push_back(finding.value("code", std::string()));
    }
    EXPECT_NE(std::find(codes.begin(), codes.end(), "broker_not_responding"), codes.end())
        << doctor["findings"].dump(2);
    // (Its own runtime log said so before it stopped; the doctor's findings never do.)
    EXPECT_EQ(doctor["findings"].dump().find("copies their new versions meanwhile"), std::string::npos)
        << doctor["findings"].dump(2);

    // Its beat stands still: the helper ends it and starts another, while the hold still lasts.
    ASSERT_TRUE(eventually(
        [&] {
            const auto watching = watchingBroker(paths);
            return watching && *watching != stopped;
        },
        90s))
        << "another broker watches inside the hold (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
    const auto replacedAfter = std::chrono::steady_clock::now() - stoppedAt;
    const auto replacement = static_cast<pid_t>(*watchingBroker(paths));
    strayReplacement.watch(replacement);
    EXPECT_TRUE(eventually([&] { return !isProcessAlive(stopped); }, 10s)) << "the stopped broker was ended";
    const auto holderNow = databaseWriteLockHolder(paths.metadataDatabaseURL());
    EXPECT_TRUE(holderNow && holderNow->pid == holder.pid()) << "replaced while the hold lasts";
    const std::string runtimeLog = testing::readFile(logger->logFileURL());
    EXPECT_NE(runtimeLog.find("The broker (pid " + std::to_string(stopped) +
                              ") stopped responding: its beat in the broker watch lock"),
              std::string::npos)
        << runtimeLog;
    RecordProperty("replaced_seconds_after_the_stop",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(replacedAfter).count()));

    // What is saved once the replacement watches is captured once the hold is over.
    ASSERT_TRUE(eventually([&] { return passes() > passesOfTheStopped; }, 30s))
        << "the replacement's first pass over the folder";
    std::vector<std::string> written;
    for (int round = 1; round <= 2; ++round) {
        const auto more = writeRoundWhileHeld(*this, recoveryFolder, {"Budget.asd", "Minutes.asd"},
                                              "Saved " + std::to_string(round) + ".asd", round);
        written.insert(written.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(HasFailure());
    holder.letGo();
    EXPECT_TRUE(allCapturedWithin(*this, written, 60s, "after the hold"));
    EXPECT_EQ(recordedTwice(), std::vector<std::string>{});
    EXPECT_TRUE(eventually([&] {
        const auto state = serviceState();
        return state.brokerPID == replacement && lockHolder() == replacement;
    }));
    // The ending's event, which the held database refused, is recorded once it is free.
    EXPECT_TRUE(eventually([&] {
        return !database.column("SELECT id FROM health_event WHERE event_type = 'broker_replaced'").empty();
    }));

    helper.signal(SIGTERM);
    ::kill(replacement, SIGTERM);
    EXPECT_EQ(helper.waitForExit(30s), 0);
    EXPECT_TRUE(eventually([&] { return !isProcessAlive(replacement); }, 30s));
}

}  // namespace
}  // namespace inkvault
