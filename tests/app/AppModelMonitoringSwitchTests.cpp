/*
 * Drives the model's monitoring switch through the fixture's fake time and checks what it leaves
 * in four places: the model's published state, the stored settings, the broker lock and the
 * runtime log. Tests that need a bundled app start from a refreshed model and mostly add a
 * confirmed source before switching on. `run` starts a switch and settles it, while `startTask`
 * leaves it pending so that a second one can overlap it. Failures come from a missing source or
 * from a fault injected into the core by operation name.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A bundled app with its helper in place and one refresh already settled, so each test begins from
// loaded state. Monitoring is still off and no recovery source exists until the test adds one.
struct Switch {
    Switch() {
        // Goes before `makeModel`, because it also makes the new bundle the main one that the
        // model will see.
        fixture.installHelperBundle();
        model = fixture.makeModel();
        fixture.refresh(model);
    }

    /// "phase/transition_state/SEVERITY" of every transition entry, in order.
    std::vector<std::string> transitions() const {
        // Entries are grouped by category, not by time: two switches in a row give both started
        // entries first, then both finished ones. `back()` is therefore the outcome of the latest
        // finished switch.
        std::vector<std::string> result;
        for (const auto* category : {"monitoring_transition_started", "monitoring_transition_finished"}) {
            for (const auto& entry : fixture.log(category)) {
                EXPECT_EQ(entry.message, "Monitoring transition updated.");
                // `at` throws when a detail is missing, so an entry without its phase or state
                // fails the test instead of yielding a partial string.
                result.push_back(entry.details.at("phase") + "/" + entry.details.at("transition_state") +
                                 "/" + entry.severity);
            }
        }
        return result;
    }
    // Reads the repository afresh rather than the model's `settings()`, since the two can differ
    // after a failed switch.
    AppSettings storedSettings() const { return fixture.container->appSettingsRepository().load(); }

    // Declared before `model`, so this reference to the model is dropped while the fixture's
    // executors and seams still exist.
    AppModelFixture fixture;
    std::shared_ptr<AppModel> model;
};

TEST(AppModelMonitoringSwitchTests, DevelopmentBuildOnlyExplains) {
    AppModelFixture fixture;
    auto model = fixture.makeModel({.bundledAppLaunchOverride = false});
    fixture.run(model, model->setMonitoringEnabled(true));
    EXPECT_EQ(model->lastErrorMessage(), std::string(AppModel::developmentBuildMessage));
    EXPECT_EQ(model->monitoringTransitionState(), MonitoringTransitionState::idle);
    EXPECT_FALSE(model->settings().monitoringEnabled);
    EXPECT_THAT(fixture.log("monitoring_transition_started"), IsEmpty());
    EXPECT_EQ(fixture.services->calls("setMonitoringEnabled"), 0);
}

TEST(AppModelMonitoringSwitchTests, SwitchingOnIsOneTransitionThatStartsTheBrokerAndTheHelper) {
    Switch s;
    // The defaults make the source confirmed, ready and enabled. Without a confirmed one the
    // switch is rejected and rolled back.
    s.fixture.addSource(RecoverySourceType::customFolder, s.fixture.folder / "Recovery");
    s.model->pendingInitialWordSetup.set(true);
    s.model->awaitingInitialMonitoringEnable.set(true);
    std::vector<MonitoringTransitionState> states;
    // The callback captures `s` and `states` by reference. The observation is declared after both,
    // so it is destroyed before them.
    auto observation = s.model->observe([&](AppModelField field) {
        if (field == AppModelField::monitoringTransitionState) {
            states.push_back(s.model->monitoringTransitionState());
        }
    });
    // Pressed twice before the first has finished: the second finds the switch under way.
    s.model->startTask(s.model->setMonitoringEnabled(true));
    // `startTask` is used because `run` would settle the first switch before the second was made.
    s.model->startTask(s.model->setMonitoringEnabled(true));
    s.fixture.settle();

    EXPECT_EQ(s.fixture.services->calls("setMonitoringEnabled"), 1);
    // Exactly two changes: the second press neither restarts the transition nor publishes a state
    // of its own.
    EXPECT_EQ(states, (std::vector{MonitoringTransitionState::enabling, MonitoringTransitionState::idle}));
    EXPECT_EQ(s.transitions(), (std::vector<std::string>{"started/enabling/INFO", "finished/idle/INFO"}));
    EXPECT_EQ(s.model->bannerMessage(), "Monitoring enabled.");
    EXPECT_FALSE(s.model->lastErrorMessage().has_value());
    EXPECT_TRUE(s.storedSettings().monitoringEnabled);
    EXPECT_TRUE(s.storedSettings().brokerModeEnabled);
    EXPECT_FALSE(s.model->pendingInitialWordSetup());
    EXPECT_FALSE(s.model->awaitingInitialMonitoringEnable());
    // The broker ticked at once and runs; the helper was started.
    ASSERT_TRUE(s.fixture.container->brokerLockRepository().load("main").has_value());
    EXPECT_TRUE(AppModelTestPeer::brokerRuntime(*s.model).brokerHeartbeatTask().has_value());
    EXPECT_EQ(s.model->serviceState().brokerInstanceID,
              AppModelTestPeer::brokerRuntime(*s.model).brokerInstanceID());
    EXPECT_EQ(s.fixture.serviceManager->startCount(), 1);
    EXPECT_TRUE(AppModelTestPeer::brokerRuntime(*s.model).helperLaunchInFlight());
}

TEST(AppModelMonitoringSwitchTests, RejectedSwitchOnRollsBackAndLogsTheFailure) {
    Switch s;  // no confirmed source
    s.fixture.run(s.model, s.model->setMonitoringEnabled(true));
    const std::string error = "Monitoring stays off until you confirm at least one recovery source.";
    EXPECT_FALSE(s.model->settings().monitoringEnabled);
    EXPECT_EQ(s.model->serviceState().aggregateStatus, AggregateMonitoringStatus::paused);
    EXPECT_EQ(s.model->serviceState().lastStartupResult, error);
    EXPECT_EQ(s.model->lastErrorMessage(), error);
    EXPECT_FALSE(s.model->bannerMessage().has_value());
    EXPECT_EQ(s.model->monitoringTransitionState(), MonitoringTransitionState::idle);
    EXPECT_EQ(s.transitions(), (std::vector<std::string>{"started/enabling/INFO", "failed/idle/ERROR"}));
    // A failed switch is logged in the finished category too, told apart by its "failed" phase,
    // and carries the error among its details.
    EXPECT_EQ(s.fixture.log("monitoring_transition_finished").at(0).details.at("error"), error);
    EXPECT_FALSE(s.storedSettings().monitoringEnabled);
}

TEST(AppModelMonitoringSwitchTests, SwitchingOffReleasesTheLockBeforeStoringTheSetting) {
    Switch s;
    s.fixture.addSource(RecoverySourceType::customFolder, s.fixture.folder / "Recovery");
    s.fixture.run(s.model, s.model->setMonitoringEnabled(true));
    ASSERT_TRUE(s.fixture.container->brokerLockRepository().load("main").has_value());
    // Switching on has already recorded a `setMonitoringEnabled` call. Dropping the first `before`
    // calls keeps `position` from finding that one instead of the switch-off's.
    const auto before = s.fixture.services->callOrder().size();

    s.model->startTask(s.model->setMonitoringEnabled(false));
    s.fixture.settle();
    auto calls = s.fixture.services->callOrder();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    const auto position = [&](const std::string& call) {
        // A call that was not made gets the position `calls.size()`. With five calls left, a
        // missing release gives 5, which is less than no other position, so the order checks below
        // fail.
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    EXPECT_LT(position("releaseBrokerLockIfOwned"), position("setMonitoringEnabled"));
    EXPECT_LT(position("clearBrokerHeartbeat"), position("setMonitoringEnabled"));
    EXPECT_FALSE(s.fixture.container->brokerLockRepository().load("main").has_value());
    EXPECT_FALSE(s.storedSettings().monitoringEnabled);
    EXPECT_EQ(s.model->bannerMessage(), "Monitoring paused.");
    EXPECT_EQ(s.model->monitoringTransitionState(), MonitoringTransitionState::idle);
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*s.model).brokerHeartbeatTask().has_value());
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*s.model).helperLaunchInFlight());
    EXPECT_EQ(s.model->serviceState().brokerMode, BrokerMode::inactive);
    EXPECT_FALSE(s.model->serviceState().brokerLastHeartbeatAt.has_value());
    EXPECT_EQ(s.model->serviceState().aggregateStatus, AggregateMonitoringStatus::paused);
}

TEST(AppModelMonitoringSwitchTests, SwitchOffShowsItsStateBeforeTheControllerAnswers) {
    Switch s;
    s.fixture.addSource(RecoverySourceType::customFolder, s.fixture.folder / "Recovery");
    s.fixture.run(s.model, s.model->setMonitoringEnabled(true));
    // The controller fails the switch-off: the published state still says off, the error shows.
    s.fixture.services->fail("setMonitoringEnabled", "disk I/O error");
    // The injected fault throws instead of running the operation, so the stored setting keeps the
    // value from the successful switch-on.
    s.fixture.run(s.model, s.model->setMonitoringEnabled(false));
    EXPECT_FALSE(s.model->settings().monitoringEnabled);
    EXPECT_EQ(s.model->lastErrorMessage(), "disk I/O error");
    EXPECT_EQ(s.model->monitoringTransitionState(), MonitoringTransitionState::idle);
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*s.model).brokerHeartbeatTask().has_value());
    EXPECT_EQ(s.transitions().back(), "failed/idle/ERROR");
    // The store still says on: the next refresh starts the broker again.
    s.fixture.services->heal("setMonitoringEnabled");
    s.fixture.refresh(s.model);
    EXPECT_TRUE(s.model->settings().monitoringEnabled);
    EXPECT_TRUE(AppModelTestPeer::brokerRuntime(*s.model).brokerHeartbeatTask().has_value());
}

TEST(AppModelMonitoringSwitchTests, SwitchOffRightAfterSwitchOnEndsIdleAndOff) {
    Switch s;
    s.fixture.addSource(RecoverySourceType::customFolder, s.fixture.folder / "Recovery");
    // Queued background work holds the switch-on halfway, which inline work would not.
    s.fixture.backgroundExecutor.setRunsInline(false);
    s.model->startTask(s.model->setMonitoringEnabled(true));
    // Runs only the main executor. `settle` would also run the queued background work and let the
    // switch-on finish.
    s.fixture.mainExecutor.runUntilIdle();
    ASSERT_EQ(s.model->monitoringTransitionState(), MonitoringTransitionState::enabling);
    s.model->startTask(s.model->setMonitoringEnabled(false));
    s.fixture.mainExecutor.runUntilIdle();
    EXPECT_EQ(s.model->monitoringTransitionState(), MonitoringTransitionState::disabling);
    // This changes the flag alone; work already queued waits for the `settle` below.
    s.fixture.backgroundExecutor.setRunsInline(true);
    s.fixture.settle();
    // Gives timers due within the next 30 seconds the chance to run, so a leftover of the
    // overtaken switch-on would show in the checks.
    s.fixture.advance(30s);

    EXPECT_EQ(s.model->monitoringTransitionState(), MonitoringTransitionState::idle);
    EXPECT_FALSE(s.storedSettings().monitoringEnabled);
    // A refresh starts the broker again when the store says on, so a broker that stays stopped
    // here confirms that the switch-off won.
    s.fixture.refresh(s.model);
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*s.model).brokerHeartbeatTask().has_value());
    EXPECT_FALSE(s.fixture.container->brokerLockRepository().load("main").has_value());
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*s.model).brokerProtectedActionProcessor(), nullptr);
}

}  // namespace
}  // namespace inkvault
