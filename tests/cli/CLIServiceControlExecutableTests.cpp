// The command line and the bundle's helper, in processes of their own, beside a broker that the
// kernel holds: a stand-in whose main thread has ended while another thread runs
// (`tests/programs/HeldBrokerProcess.cpp`), over a storage root of the test's own.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "InkvaultCore/watch/StagedRowsInHand.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/ProcessTable.hpp"
#include "tests/cli/CLIProcessFixture.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/StoreSeeding.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CLIServiceControlExecutableTest : public ::testing::Test, protected testing::CLIProcessFixture {
  protected:
    CLIServiceControlExecutableTest() {
        const StoragePaths paths(root);
        paths.prepareDirectories(FileManager::defaultManager());
        container =
            std::make_shared<InkvaultContainer>(paths, std::make_shared<testing::FixedServiceManager>());
        fs::create_directories(folder / "Recovery");
        testing::StoreSeeder(*container).source({.displayPath = (folder / "Recovery").string()});
        container->appSettingsRepository().setMonitoringEnabled(true);
    }

    ~CLIServiceControlExecutableTest() override {
        // What the bundle's programs started for this root (a broker the helper started is no
        // child of the test's).
        for (const auto& process : bundleProcesses()) {
            ::kill(process.pid, SIGKILL);
        }
    }

    /// The test's environment with the fixture's variables laid over it.
    testing::ChildProcessSetting rootSetting() const {
        std::map<std::string, std::string> variables;
        for (const auto& [name, value] : processEnvironment()) {
            variables[name] = value;
        }
        for (const auto& [name, value] : environment) {
            if (value.empty()) {
                variables.erase(name);
            } else {
                variables[name] = value;
            }
        }
        testing::ChildProcessSetting setting;
        setting.environment = std::move(variables);
        return setting;
    }

    /// The processes of this root that run the bundle's application or helper.
    std::vector<RunningProcess> bundleProcesses() const {
        const std::string application = fs::canonical(testing::appExecutable()).string();
        const std::string helper = fs::canonical(helperExecutable()).string();
        auto processes = ProcessTable::system().processes(
            [&](std::string_view executable) { return executable == application || executable == helper; });
        const StorageRootProcessScope scope(root);
        std::erase_if(processes, [&](const RunningProcess& process) { return !scope.includes(process.pid); });
        return processes;
    }

    /// The hidden brokers of this root that the bundle's application runs as.
    std::vector<pid_t> hiddenBrokers() const {
        const std::string application = fs::canonical(testing::appExecutable()).string();
        std::vector<pid_t> brokers;
        for (const auto& process : bundleProcesses()) {
            const auto& arguments = process.arguments;
            if (process.executablePath == application &&
                std::find(arguments.begin(), arguments.end(), "--inkvault-broker-hidden") !=
                    arguments.end()) {
                brokers.push_back(process.pid);
            }
        }
        return brokers;
    }

    static fs::path helperExecutable() {
        return fs::canonical(testing::appExecutable()).parent_path().parent_path() /
               "Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    }

    /// The result of a command that succeeded.
    nlohmann::json result(std::vector<std::string> words) const {
        const auto outcome = run(words);
        EXPECT_EQ(outcome.status, 0) << outcome.standardOutput << outcome.standardError;
        return nlohmann::json::parse(outcome.standardOutput, nullptr, false)
            .value("result", nlohmann::json());
    }

    /// Starts another program that holds the database's write lock (the test's idle process inside a
    /// transaction it never ends) in `holder`, and waits until it holds it.
    void holdDatabase(std::optional<testing::ProgramProcess>& holder) const {
        const auto database = StoragePaths(root).metadataDatabaseURL();
        {
            const testing::ScopedEnvironmentVariable holds("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE",
                                                           database.string());
            holder.emplace(testing::idleProcessExecutable());
        }
        ASSERT_TRUE(testing::eventually([&] {
            const auto writer = databaseWriteLockHolder(database);
            return writer && writer->pid == holder->pid();
        }));
    }

    std::shared_ptr<InkvaultContainer> container;
};

TEST_F(CLIServiceControlExecutableTest, ABrokerTheKernelHoldsRunsOnEveryRoadAndNoSecondBrokerStartsBesideIt) {
    std::optional<testing::ChildProcess> held;
    held.emplace(INKVAULT_HELD_BROKER_PROCESS, std::vector<std::string>{}, rootSetting());
    const pid_t heldPID = held->pid();
    ASSERT_TRUE(testing::eventually([&] {
        const auto lock = container->brokerLockRepository().load(BrokerLock::mainLockID);
        const auto process = ProcessTable::system().process(heldPID);
        return lock && lock->brokerPID == heldPID && process && process->mainThreadEnded;
    })) << "it took the lock and its main thread ended";
    const Date lockedAt = container->brokerLockRepository().load(BrokerLock::mainLockID)->heartbeatAt;
    // Its other thread sleeps, as no disk wait can be made here: no word of the disk.
    const std::string heldMessage = "The broker (pid " + std::to_string(heldPID) +
                                    ") still runs after its main thread has ended, until its last thread "
                                    "ends. No other broker is started while it runs.";

    auto status = result({"status", "get"});
    EXPECT_EQ(status["broker"]["heldBroker"],
              (nlohmann::json{{"pid", heldPID}, {"message", heldMessage}, {"cannotRunAgain", false}}));
    EXPECT_EQ(status["serviceState"]["brokerPID"], heldPID);
    EXPECT_EQ(status["serviceState"]["brokerProcessAlive"], true);

    auto lock = result({"admin", "broker-lock"});
    EXPECT_EQ(lock["brokerPID"], heldPID);
    EXPECT_EQ(lock["brokerProcessAlive"], true);
    EXPECT_EQ(lock["heldBroker"]["pid"], heldPID);

    // Switched off, it still runs: the answer says so, and names it without its records.
    auto disabled = result({"monitoring", "disable"});
    EXPECT_EQ(disabled["message"], "Monitoring disabled. " + heldMessage);
    EXPECT_EQ(disabled["status"]["broker"]["heldBroker"]["pid"], heldPID);
    EXPECT_FALSE(disabled["status"]["serviceState"].contains("brokerPID")) << "its heartbeat was cleared";

    // A new helper, which knows nothing of it, then the switch on again.
    const testing::ChildProcess helper(helperExecutable(), {}, rootSetting());
    ASSERT_TRUE(testing::eventually(
        [&] { return container->serviceStateRepository().load().helperPID == helper.pid(); }, 30s))
        << "the helper reports in";
    // No broker starts beside it: not from the command line as it switches monitoring on, nor
    // from the helper once its grace has passed. Watched until the helper could take the stand-in
    // for hung and end it (as it would a real held broker, in vain), at most 20 s.
    const double untilTakenForHung =
        (lockedAt + RuntimeHangPolicy::brokerHangWindow + RuntimeHangPolicy::hangConfirmation)
            .timeIntervalSince(SystemClock::shared().now()) -
        2;
    const auto watchedUntil = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(std::min(20.0, untilTakenForHung)));
    std::vector<pid_t> started;
    std::thread watcher([&] {
        do {
            for (const pid_t broker : hiddenBrokers()) {
                if (std::find(started.begin(), started.end(), broker) == started.end()) {
                    started.push_back(broker);
                }
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < watchedUntil);
    });
    auto enabled = result({"monitoring", "enable"});
    EXPECT_EQ(enabled["message"], "Monitoring enabled. " + heldMessage);
    EXPECT_EQ(enabled["status"]["broker"]["heldBroker"]["pid"], heldPID);
    watcher.join();
    EXPECT_EQ(started, std::vector<pid_t>{}) << "no broker beside the held one";

    // Once it has ended, the helper starts a broker.
    held.reset();
    EXPECT_TRUE(testing::eventually([&] { return !hiddenBrokers().empty(); }, 60s));
}

TEST_F(
    CLIServiceControlExecutableTest,
    MonitoringEnableInsideAnotherProgramsHoldStartsTheHelperAndTheBrokerWhichCopyAndSaysTheSwitchIsNotStored) {
    // Monitoring is on as stored, over a folder the broker may watch; nothing of the root runs.
    const StoragePaths paths(root);
    const auto watched = folder / "Watched";
    fs::create_directories(watched);
    container->recoverySourceRepository().createSource(
        watched, BookmarkAccessManager().createBookmarkData(watched), RecoverySourceType::customFolder, true);
    ASSERT_EQ(bundleProcesses(), std::vector<RunningProcess>{});
    const auto database = paths.metadataDatabaseURL();
    std::optional<testing::ProgramProcess> holder;
    holdDatabase(holder);
    ASSERT_FALSE(HasFatalFailure());

    const auto outcome = run({"monitoring", "enable"});
    EXPECT_EQ(outcome.status, rawValue(CLIExitCode::busy)) << outcome.standardOutput << outcome.standardError;
    const auto error =
        nlohmann::json::parse(outcome.standardOutput, nullptr, false).value("error", nlohmann::json());
    ASSERT_TRUE(error.is_object()) << outcome.standardOutput;
    EXPECT_EQ(error["code"], "database_busy");
    EXPECT_EQ(error["details"]["holderPID"], std::to_string(holder->pid()));
    // It names the helper and the hidden broker it started, which run.
    std::vector<pid_t> helpers;
    for (const auto& process : bundleProcesses()) {
        if (fs::path(process.executablePath) == fs::canonical(helperExecutable())) {
            helpers.push_back(process.pid);
        }
    }
    ASSERT_EQ(helpers.size(), 1U) << "one helper runs";
    const std::string changeMade = error["details"].value("changeMade", std::string());
    const std::string named = "Monitoring is on: the helper (pid " + std::to_string(helpers.front()) +
                              ") and the hidden broker (pid ";
    ASSERT_TRUE(changeMade.starts_with(named)) << changeMade;
    const pid_t broker = std::stoi(changeMade.substr(named.size()));
    EXPECT_EQ(changeMade,
              named + std::to_string(broker) +
                  ") were started and run. The broker copies the new versions of the recovery files "
                  "meanwhile, and they are captured once the database is free.");
    EXPECT_EQ(error["message"],
              changeMade + " But the command could not store the switch: another process (pid " +
                  std::to_string(holder->pid()) + ", " + testing::idleProcessExecutable().string() +
                  ") holds the metadata database " + database.string() +
                  ". Run the command again once it lets go of the database; doctor run tells "
                  "which process holds it.");

    // They copy inside the hold: a new version waits in hand in the staging folder.
    const StagedRowsInHand inHand(paths.stagingDirectory(), FileManager::defaultManager());
    const auto copied = [&](const fs::path& file) {
        const auto rows = inHand.load();
        return std::any_of(rows.begin(), rows.end(),
                           [&](const auto& entry) { return entry.row.originalDisplayPath == file.native(); });
    };
    std::string content;
    for (int version = 1; version <= 6 && !copied(watched / "Budget.asd"); ++version) {
        content = "Budget, version " + std::to_string(version) + " " + UUID::random().uuidString() + "\n";
        while (content.size() < 8192) {
            content += content;
        }
        testing::writeFile(watched / "Budget.asd", content);
        (void)testing::eventually([&] { return copied(watched / "Budget.asd"); }, 15s);
    }
    ASSERT_TRUE(copied(watched / "Budget.asd")) << "the broker copies while the database is held";

    // Once the hold ends, the copy is captured and the switch can be stored.
    holder->signal(SIGTERM);
    ASSERT_TRUE(holder->waitForExit().has_value());
    testing::RawDatabase raw(database);
    EXPECT_TRUE(testing::eventually(
        [&] {
            const auto hashes = raw.column("SELECT blob_sha256 FROM snapshot");
            return std::find(hashes.begin(), hashes.end(), testing::sha256Hex(content)) != hashes.end();
        },
        60s))
        << "the version copied inside the hold is captured";
    EXPECT_EQ(run({"monitoring", "enable"}).status, 0);
}

TEST_F(CLIServiceControlExecutableTest,
       MonitoringEnableWaitsOutAHoldAsEveryChangeDoesAndAnswersItsChangeMadeAfterItsTimeout) {
    container->appSettingsRepository().setMonitoringEnabled(false);
    std::optional<testing::ProgramProcess> holder;
    holdDatabase(holder);
    ASSERT_FALSE(HasFatalFailure());

    // Another program holds the database for longer than the command's time-out, and lets go within
    // the store's wait: the switch is stored late, and the command answers the change it made.
    const auto began = std::chrono::steady_clock::now();
    auto enabling = std::async(std::launch::async, [&] {
        return run({"monitoring", "enable", "--timeout", "3"});
    });
    std::this_thread::sleep_until(began + 5s);
    holder->signal(SIGTERM);
    ASSERT_TRUE(holder->waitForExit().has_value());
    const auto outcome = enabling.get();
    EXPECT_EQ(outcome.status, 0) << outcome.standardOutput << outcome.standardError;
    EXPECT_EQ(nlohmann::json::parse(outcome.standardOutput, nullptr, false)
                  .value("result", nlohmann::json())
                  .value("message", std::string()),
              "Monitoring enabled.")
        << outcome.standardOutput;
    EXPECT_TRUE(container->appSettingsRepository().load().monitoringEnabled);
}

}  // namespace
}  // namespace inkvault
