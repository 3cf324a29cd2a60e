// The command line and the bundle's helper, in processes of their own, beside a broker that the
// kernel holds: a stand-in whose main thread has ended while another thread runs
// (`tests/programs/HeldBrokerProcess.cpp`), over a storage root of the test's own.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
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
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/ProcessTable.hpp"
#include "tests/cli/CLIProcessFixture.hpp"
#include "tests/support/StoreSeeding.hpp"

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
    EXPECT_EQ(status["broker"]["heldBroker"], (nlohmann::json{{"pid", heldPID}, {"message", heldMessage}}));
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

}  // namespace
}  // namespace inkvault
