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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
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
std::vector<std::string> uncaptured(RunningSystem& system, const std::vector<std::string>& written) {
    std::vector<std::string> missing;
    for (const auto& hash : written) {
        if (!system.hasSnapshot(hash)) {
            missing.push_back(hash);
        }
    }
    return missing;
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

struct HoldCase {
    const char* name;
    std::chrono::seconds hold;
};

void PrintTo(const HoldCase& holdCase, std::ostream* out) {
    *out << holdCase.name;
}

class OutsideHoldExecutableTest : public HiddenBrokerExecutableTest,
                                  public ::testing::WithParamInterface<HoldCase> {};

TEST_P(OutsideHoldExecutableTest,
       EndsNoProcessAndEveryVersionThatArrivedMeanwhileIsCapturedOnceTheLockIsFree) {
    RunningSystem system(*this);
    ASSERT_FALSE(HasFailure());
    const pid_t helper = system.helper->pid();
    const pid_t broker = system.broker->pid();

    ArrivingVersions versions(system.recoveryFolder, {"Budget.asd", "Minutes.asd", "Letter.asd"}, 10s);
    OutsideHolder holder(paths.metadataDatabaseURL());
    ASSERT_TRUE(holder.holds());
    std::this_thread::sleep_for(GetParam().hold);  // the hold's length is what is tried
    holder.letGo();
    // A few more versions once it is free, then every version that stood its 10 s is captured.
    std::this_thread::sleep_for(15s);
    versions.stop();
    const auto written = versions.written();
    EXPECT_TRUE(eventually([&] { return uncaptured(system, written).empty(); }, 120s))
        << uncaptured(system, written).size() << " of " << written.size()
        << " versions were not captured (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());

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

TEST_F(HiddenBrokerExecutableTest,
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
    EXPECT_TRUE(eventually([&] { return uncaptured(system, written).empty(); }, 120s))
        << uncaptured(system, written).size() << " of " << written.size()
        << " versions were not captured (the runtime log follows)\n"
        << testing::readFile(logger->logFileURL());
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

}  // namespace
}  // namespace inkvault
