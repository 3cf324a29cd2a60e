/*
 * Follows sleep and wake events from delivery through the log to the refreshes they cause. The
 * tests run on the fixture's own executors and clock, so delays pass only when a test advances
 * them, and the refresh request ID serves as a count of refreshes started. Where a refresh has to
 * be caught half done, background work is switched from running inline to being queued, and
 * switched back later.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;
using ::testing::SizeIs;

constexpr auto sleepMessage =
    "The computer is going to sleep; Quillstash will recheck monitoring after wake.";
constexpr auto wakeMessage = "The computer woke from sleep; Quillstash is refreshing monitoring state.";

TEST(AppModelPowerTests, SleepIsOnlyLogged) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    fixture.powerEvents.deliver(PowerEvent::willSleep);
    fixture.settle();
    const auto entries = fixture.log("workspace_power");
    ASSERT_THAT(entries, SizeIs(1));
    EXPECT_EQ(entries[0].severity, "INFO");
    EXPECT_EQ(entries[0].message, sleepMessage);
    // The request ID still being 0 shows that going to sleep asked for no refresh.
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 0);
}

TEST(AppModelPowerTests, WakeIsLoggedAndRefreshesAtOnceThenFiveAndTenSecondsAfterTheRefreshesEnd) {
    AppModelFixture fixture;
    auto model = fixture.makeModel({.bundledAppLaunchOverride = false});
    fixture.setMonitoringEnabled(true);
    fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
    // Taken before the clock moves, because the helper check below is compared with this moment
    // plus the 2 s the refresh takes.
    const auto wokeAt = fixture.now();

    // The first refresh's reads take 2 s.
    fixture.backgroundExecutor.setRunsInline(false);
    fixture.powerEvents.deliver(PowerEvent::didWake);
    fixture.mainExecutor.runUntilIdle();
    // Runs background jobs one at a time and stops as soon as the first refresh has started,
    // leaving its reads queued. The pending count ends the loop if no refresh ever starts, so the
    // test fails instead of hanging.
    while (fixture.backgroundExecutor.pendingCount() > 0 && AppModelTestPeer::refreshRequestID(*model) == 0) {
        fixture.backgroundExecutor.runOldest();
        fixture.mainExecutor.runUntilIdle();
    }
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 1) << "the first refresh starts at once";
    fixture.mainExecutor.advance(2s);
    fixture.settle();
    fixture.backgroundExecutor.setRunsInline(true);
    EXPECT_TRUE(model->initialRefreshCompleted());
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).lastHelperLaunchAttemptAt(), wokeAt + 2)
        << "the wake refreshes check the helper";

    const auto entries = fixture.log("workspace_power");
    ASSERT_THAT(entries, SizeIs(1));
    EXPECT_EQ(entries[0].message, wakeMessage);

    // Delays count from the end of the refresh before. With the wake at 0 s and the first refresh
    // ending at 2 s, the second starts at 7 s and the third at 17 s; stopping 1 ms short of each
    // shows that neither comes early.
    fixture.advance(4999ms);
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 1);
    fixture.advance(1ms);
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 2) << "5 s after the first refresh ended";
    fixture.advance(9999ms);
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 2);
    fixture.advance(1ms);
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 3) << "10 s after the second ended";
    fixture.advance(10min);
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 3);
    EXPECT_THAT(fixture.log("workspace_power"), SizeIs(1));
}

TEST(AppModelPowerTests, EveryWakeHasItsOwnFollowUpRefreshes) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    fixture.powerEvents.deliver(PowerEvent::didWake);
    fixture.powerEvents.deliver(PowerEvent::didWake);
    fixture.settle();
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 2);
    fixture.advance(1min);
    // Two wakes give two refreshes at once and two follow-ups each: 2 + 2 * 2 = 6. Follow-ups
    // shared between the wakes would give a smaller number.
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 6);
    EXPECT_THAT(fixture.log("workspace_power"), SizeIs(2));
}

TEST(AppModelPowerTests, ObserversStartOnceAndEndWithTheModel) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    const auto tasks = AppModelTestPeer::brokerRuntime(*model).workspacePowerNotificationTasks();
    // The observers already run once the model is made. A second start must leave the same tasks
    // in place, or one wake would be handled twice.
    AppModelTestPeer::brokerRuntime(*model).startPowerObservers();
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).workspacePowerNotificationTasks(), tasks);
    EXPECT_EQ(fixture.powerEvents.subscriberCount(PowerEvent::didWake), 1u);

    // A wake whose refresh is under way when the model goes: nothing more happens.
    fixture.backgroundExecutor.setRunsInline(false);
    fixture.powerEvents.deliver(PowerEvent::didWake);
    fixture.mainExecutor.runUntilIdle();
    model.reset();
    fixture.settle();
    fixture.backgroundExecutor.setRunsInline(true);
    // These events arrive after the model is gone, so they must add nothing to the single entry
    // from the wake before it.
    fixture.powerEvents.deliver(PowerEvent::didWake);
    fixture.powerEvents.deliver(PowerEvent::willSleep);
    fixture.advance(1min);
    EXPECT_THAT(fixture.log("workspace_power"), SizeIs(1))
        << "only the entry handed over before the model went";
    EXPECT_EQ(fixture.services->calls("runStartupMaintenance"), 0) << "no refresh ran";
    EXPECT_EQ(fixture.powerEvents.subscriberCount(PowerEvent::didWake), 0u);
    EXPECT_EQ(fixture.mainExecutor.pendingCount(), 0u);
}

}  // namespace
}  // namespace inkvault
