// Ending a broker or helper that hangs: real processes (the idle program, stopped with SIGSTOP)
// over a store whose service state and broker lock the test plants.
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "InkvaultCore/service/HungRuntimeEnding.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/ProcessScope.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/RepositoryTestSupport.hpp"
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
    Date recordedAt;
    SetClock judgedAt;

    HungRuntimeEndingTest() {
        process.signal(SIGSTOP);
        std::this_thread::sleep_for(1100ms);  // the start time is known in whole seconds
        recordedAt = SystemClock::shared().now();
        judgedAt.at = recordedAt + 40;
    }

    HungRuntimeEnder ender() { return HungRuntimeEnder(store(), logger, liveness, judgedAt, 2s); }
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
};

TEST_F(HungRuntimeEndingTest, AStoppedBrokerWithAStaleHeartbeatIsEndedItsRecordClearedAndTheEventTold) {
    recordBroker(process.pid(), "instance-A", recordedAt + 15);
    plantLock(process.pid(), "instance-A", recordedAt + 15);

    const auto ending = ender().endHungBroker(process.pid());
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->outcome, ProcessEndingOutcome::terminated);
    EXPECT_EQ(ending->role, RuntimeRole::broker);
    EXPECT_NEAR(ending->heartbeatAge.count(), 25, 0.01);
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
                                   ") stopped responding: its heartbeat was 25 s old while its process ran. "
                                   "It was ended, and another one is started.");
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
        {"the helper's heartbeat is 30 s old, within its window",
         [&] { recordHelper(pid, recordedAt + 10); }},
    };
    for (const auto& row : cases) {
        exec("DELETE FROM broker_lock");
        serviceState().clearBrokerHeartbeat(std::nullopt);
        serviceState().clearHeartbeat(std::nullopt);
        row.plant();
        auto subject = ender();
        EXPECT_EQ(subject.endHungBroker(pid), std::nullopt) << row.name;
        EXPECT_EQ(subject.endHungHelper(pid), std::nullopt) << row.name;
        EXPECT_TRUE(process.isRunning()) << row.name;
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(HungRuntimeEndingTest, TwoReplacersRacingEndTheHungHelperOnceAndLeaveItsFreshReplacementAlone) {
    recordHelper(process.pid(), recordedAt + 5);
    const auto ended = ender().endHungHelper(process.pid());
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->ended());
    EXPECT_EQ(process.waitForExit(5s), 128 + SIGTERM);
    EXPECT_EQ(serviceState().load().lastStartupResult, std::string(HungRuntimeEnder::helperEndedResult));
    EXPECT_EQ(serviceState().load().helperPID, std::nullopt);

    // The replacement starts and beats; the second replacer judged the old record and comes late.
    ProgramProcess replacement(testing::idleProcessExecutable());
    std::this_thread::sleep_for(1100ms);
    recordHelper(replacement.pid(), judgedAt.at);
    auto second = ender();
    EXPECT_EQ(second.endHungHelper(process.pid()), std::nullopt) << "the old one is gone";
    EXPECT_EQ(second.endHungHelper(replacement.pid()), std::nullopt) << "the new one beats";
    EXPECT_TRUE(replacement.isRunning());
    EXPECT_EQ(serviceState().load().helperPID, replacement.pid());
    const auto told = events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].eventType, "helper_replaced");
}

}  // namespace
}  // namespace inkvault
