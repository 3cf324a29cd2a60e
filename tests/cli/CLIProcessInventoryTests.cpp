#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

/// Bundles of the application and the helper on disk (their information files are read), whose
/// processes a fake process table lists.
class CLIProcessInventoryTest : public ::testing::Test {
  protected:
    CLIProcessInventoryTest() {
        testing::writeFile(folder / "InkvaultApp.app/Contents/Info.json",
                           R"({"CFBundleIdentifier":"dev.inkvault.app","CFBundleName":"Quillstash"})");
        testing::writeFile(folder / "InkvaultMonitor.app/Contents/Info.json",
                           R"({"CFBundleIdentifier":"dev.inkvault.monitor"})");
    }

    RunningProcess app(pid_t pid, std::vector<std::string> arguments = {}, bool terminated = false) const {
        const std::string executable = (folder / "InkvaultApp.app/Contents/MacOS/InkvaultApp").string();
        arguments.insert(arguments.begin(), executable);
        return RunningProcess{pid, executable, arguments, Date(1'700'000'000), terminated};
    }

    RunningProcess helper(pid_t pid) const {
        const std::string executable =
            (folder / "InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor").string();
        return RunningProcess{pid, executable, {executable}, std::nullopt, false};
    }

    static std::vector<std::int64_t> pids(const std::vector<CLIProcessRecord>& records) {
        std::vector<std::int64_t> result;
        for (const auto& record : records) {
            result.push_back(record.pid);
        }
        return result;
    }

    testing::TemporaryDirectory folder;
    testing::FakeProcessTable table;
    ManualClock clock{Date(1'800'000'000)};
    const std::int64_t self = ::getpid();
};

TEST_F(CLIProcessInventoryTest, NothingRunning) {
    const auto status = CLIForegroundStatus::current(ServiceState{}, self, table, clock);
    EXPECT_EQ(status.currentPID, self);
    EXPECT_FALSE(status.foregroundGUIRunning);
    EXPECT_FALSE(status.hiddenBrokerRunning);
    EXPECT_FALSE(status.helperRunning);
    EXPECT_EQ(nlohmann::json::parse(writeJSONEnvelope(status, false)),
              nlohmann::json::parse(R"({"currentPID":)" + std::to_string(self) +
                                    R"(,"foregroundApplications":[],"foregroundGUIRunning":false,
                                    "helperApplications":[],"helperRunning":false,"hiddenBrokerRunning":false,
                                    "rawBuildExecutables":[]})"));
}

TEST_F(CLIProcessInventoryTest, InstancesCountAsForegroundUnlessTheyAreTheRecordedHiddenBroker) {
    table.processes = {app(700, {"--inkvault-broker-hidden"}),
                       app(400),
                       app(900, {"--inkvault-cli", "status", "get"}),
                       app(static_cast<pid_t>(self)),
                       app(300, {}, /*terminated=*/true),
                       helper(500)};
    ServiceState state;
    state.brokerMode = BrokerMode::hidden;
    state.brokerPID = 700;
    auto status = CLIForegroundStatus::current(state, self, table, clock);
    // Command-line runs, the process itself and ended processes are never instances.
    EXPECT_EQ(pids(status.foregroundApplications), (std::vector<std::int64_t>{400}));
    EXPECT_EQ(pids(status.helperApplications), (std::vector<std::int64_t>{500}));
    EXPECT_TRUE(status.helperRunning);
    const auto record = nlohmann::json::parse(writeJSONEnvelope(status.foregroundApplications.at(0), false));
    EXPECT_EQ(record["activationPolicy"], "regular");
    EXPECT_EQ(record["localizedName"], "Quillstash");
    EXPECT_EQ(record["launchDate"], "2023-11-14T22:13:20Z");

    // A windowed broker, or a hidden broker that is not recorded, is a foreground instance.
    state.brokerMode = BrokerMode::foreground;
    status = CLIForegroundStatus::current(state, self, table, clock);
    EXPECT_EQ(pids(status.foregroundApplications), (std::vector<std::int64_t>{400, 700}));
    EXPECT_EQ(status.foregroundApplications.at(1).activationPolicy, "accessory");
}

TEST_F(CLIProcessInventoryTest, TheHiddenBrokerRunsWhileItsHeartbeatIsAtMostTwentySecondsOld) {
    ServiceState state;
    state.brokerMode = BrokerMode::hidden;
    state.brokerPID = self;  // alive
    for (const auto& [age, running] :
         std::vector<std::pair<double, bool>>{{20.4, true}, {20.5, false}, {-3, true}}) {
        state.brokerLastHeartbeatAt = clock.now() - age;
        const auto status = CLIForegroundStatus::current(state, self, table, clock);
        EXPECT_EQ(status.hiddenBrokerRunning, running) << age;
        EXPECT_EQ(status.hiddenBrokerPID.has_value(), running) << age;
        EXPECT_EQ(nlohmann::json::parse(writeJSONEnvelope(status, false)).contains("hiddenBrokerPID"),
                  running);
    }
    state.brokerLastHeartbeatAt = clock.now();
    state.brokerPID = 0;
    EXPECT_FALSE(CLIForegroundStatus::current(state, self, table, clock).hiddenBrokerRunning);
}

TEST_F(CLIProcessInventoryTest, RawBuildsAreTheDevelopmentExecutablesOfTheApplication) {
    table.processes = {
        RunningProcess{10, "/src/.build/release/InkvaultApp", {}, Date(1), false},
        RunningProcess{11, "/src/.build/release/InkvaultAppTests", {}, std::nullopt, false},
        RunningProcess{12, "/src/build/InkvaultApp", {}, std::nullopt, false},
        RunningProcess{static_cast<pid_t>(self), "/src/.build/debug/InkvaultApp", {}, std::nullopt, false}};
    const auto raw = rawBuildExecutables(self, table);
    ASSERT_EQ(pids(raw), (std::vector<std::int64_t>{10}));
    EXPECT_EQ(writeJSONEnvelope(raw[0], false),
              "{\"executablePath\":\"/src/.build/release/InkvaultApp\",\"isActive\":true,\"pid\":10}\n");
}

TEST(CLIHeartbeatAgeTest, AgesRoundHalvesAwayFromZeroAndNeverGoBelowZero) {
    const ManualClock clock(Date(1'800'000'000));
    const std::vector<std::pair<double, std::optional<std::int64_t>>> cases{
        {2.4, 2}, {2.5, 3}, {0, 0}, {-3, 0}, {-0.4, 0}, {1e30, std::nullopt}};
    for (const auto& [age, expected] : cases) {
        EXPECT_EQ(heartbeatAgeSeconds(clock.now() - age, clock), expected) << age;
    }
    EXPECT_FALSE(heartbeatAgeSeconds(std::nullopt, clock).has_value());
    EXPECT_FALSE(heartbeatAgeSeconds(Date(std::nan("")), clock).has_value());
}

TEST(CLIBrokerLockSnapshotTest, TheLockBesideTheServiceState) {
    const ManualClock clock(Date(1'800'000'000));
    ServiceState state;
    state.brokerPID = 418;
    state.brokerLastHeartbeatAt = clock.now() - 7.5;
    state.brokerMode = BrokerMode::hidden;
    EXPECT_EQ(nlohmann::json::parse(
                  writeJSONEnvelope(CLIBrokerLockSnapshot::fromLock(std::nullopt, state, clock), false)),
              nlohmann::json::parse(R"({"brokerProcessAlive":false,"serviceStateBrokerHeartbeatAgeSeconds":8,
                                       "serviceStateBrokerMode":"hidden","serviceStateBrokerPID":418})"));
    const BrokerLock lock{"main",   ::getpid(), "INSTANCE", Date(1'799'999'000), Date(1'799'999'990),
                          "1.0 (1)"};
    const auto snapshot = CLIBrokerLockSnapshot::fromLock(lock, ServiceState{}, clock);
    EXPECT_TRUE(snapshot.brokerProcessAlive);
    EXPECT_EQ(snapshot.lockID, "main");
    EXPECT_EQ(snapshot.appVersion, "1.0 (1)");
    EXPECT_FALSE(snapshot.serviceStateBrokerPID.has_value());
    EXPECT_FALSE(CLIBrokerLockSnapshot::fromLock(BrokerLock{"main", 0, "", {}, {}, ""}, state, clock)
                     .brokerProcessAlive);
}

TEST(CLIServiceStateRecordTest, AgesAndLivenessAreMeasuredWhenTheRecordIsMade) {
    const ManualClock clock(Date(1'800'000'000));
    ServiceState state;
    state.lastHeartbeatAt = clock.now() - 2.5;
    state.helperPID = ::getpid();
    state.brokerPID = 0;
    state.brokerMode = BrokerMode::foreground;
    const auto json = nlohmann::json::parse(
        writeJSONEnvelope(CLIServiceStateRecord::fromServiceState(state, clock), false));
    EXPECT_EQ(json["lastHeartbeatAgeSeconds"], 3);
    EXPECT_EQ(json["helperProcessAlive"], true);
    EXPECT_EQ(json["brokerProcessAlive"], false);
    EXPECT_EQ(json["brokerMode"], "foreground");
    EXPECT_EQ(json["aggregateStatus"], "paused");
    EXPECT_FALSE(json.contains("brokerLastHeartbeatAt"));
    EXPECT_FALSE(json.contains("brokerHeartbeatAgeSeconds"));
}

}  // namespace
}  // namespace inkvault
