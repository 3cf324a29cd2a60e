/*
 * Checks what a newly built AppModel exposes before queued work has run, what the first settled
 * round changes, and what remains after its last owner lets go. The models come from
 * AppModelFixture, so executors, clock and power events are fakes that move when a test calls
 * settle() or advance(). AppModelTestPeer gives the tests a view of internal state such as the
 * refresh counter and the broker runtime.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;
using ::testing::IsEmpty;

TEST(AppModelConstructionTests, StartsWithThePublishedDefaultsAndRunsNothingBeforeTheMainExecutor) {
    AppModelFixture fixture;
    auto model = fixture.makeModel({.startRefreshLoop = true});

    const AppSettings settings = model->settings();
    EXPECT_FALSE(settings.monitoringEnabled);
    EXPECT_FALSE(settings.launchAtLoginEnabled);
    EXPECT_TRUE(settings.brokerModeEnabled);
    EXPECT_EQ(settings.snapshotRetentionPolicy, SnapshotRetentionPolicy::indefinite);
    EXPECT_EQ(settings.schemaVersion, 9);
    EXPECT_EQ(settings.storageVersion, 1);
    EXPECT_EQ(settings.retentionPolicyVersion, 0);
    EXPECT_EQ(model->serviceState(), ServiceState{});
    EXPECT_EQ(model->serviceState().aggregateStatus, AggregateMonitoringStatus::paused);
    EXPECT_EQ(model->recoveryArtifactCleanupSummary(), RecoveryArtifactCleanupSummary{});
    EXPECT_THAT(model->recoverySources(), IsEmpty());
    EXPECT_THAT(model->histories(), IsEmpty());
    EXPECT_THAT(model->snapshotsForSelection(), IsEmpty());
    EXPECT_EQ(model->selectedSection(), AppSection::status);
    EXPECT_EQ(model->selectedSnapshotPreviewMode(), SnapshotPreviewDisplayMode::fullDocument);
    EXPECT_EQ(model->monitoringTransitionState(), MonitoringTransitionState::idle);
    EXPECT_FALSE(model->initialRefreshCompleted());
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 0);
    EXPECT_FALSE(AppModelTestPeer::startupMaintenanceCompleted(*model));
    // The task is already stored while the request counter is still 0: construction schedules the
    // loop, and the first request is counted once settle() lets the main executor run.
    EXPECT_TRUE(AppModelTestPeer::refreshTask(*model).has_value());
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).workspacePowerNotificationTasks().size(), 2u);
    EXPECT_THAT(fixture.writes, IsEmpty()) << "construction announces nothing";

    fixture.settle();
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 1)
        << "the loop's first refresh runs once the main executor does";
    EXPECT_TRUE(model->initialRefreshCompleted());
}

TEST(AppModelConstructionTests, LaunchModeChoosesThePresentationAndEveryModelHasItsOwnInstance) {
    AppModelFixture fixture;
    const auto hidden = fixture.makeModel({.launchMode = AppLaunchMode::hiddenBroker});
    const auto foreground = fixture.makeModel({.launchMode = AppLaunchMode::foregroundUI});
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*hidden).brokerPresentationMode(), BrokerMode::hidden);
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*foreground).brokerPresentationMode(), BrokerMode::foreground);
    EXPECT_NE(AppModelTestPeer::brokerRuntime(*hidden).brokerInstanceID(),
              AppModelTestPeer::brokerRuntime(*foreground).brokerInstanceID());
    // Parsing and printing again must give back the same text, so an ID that parses but is spelled
    // differently from uuidString() fails here.
    const auto parsed = UUID::fromString(AppModelTestPeer::brokerRuntime(*hidden).brokerInstanceID());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->uuidString(), AppModelTestPeer::brokerRuntime(*hidden).brokerInstanceID())
        << "the canonical upper-case form";
}

TEST(AppModelConstructionTests, WithoutTheLoopNothingRefreshesButThePreviewCacheGoesAndTheObserversStart) {
    AppModelFixture fixture;
    const auto cache = fixture.paths.rootDirectory() / "PreviewCache";
    // The file sits one level down so that the removal has to be recursive; a plain remove of a
    // directory that still has content would fail.
    std::filesystem::create_directories(cache / "nested");
    testing::writeFile(cache / "nested" / "entry.txt", "cached");

    auto model = fixture.makeModel({.startRefreshLoop = false});
    // A full minute passes, so a first refresh that was merely delayed by less than that would
    // also raise the counter checked below.
    fixture.advance(60s);
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_FALSE(AppModelTestPeer::refreshTask(*model).has_value());
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 0);
    // Counted before the second model is made, because models of one fixture share powerEvents.
    EXPECT_EQ(fixture.powerEvents.subscriberCount(PowerEvent::willSleep), 1u);
    EXPECT_EQ(fixture.powerEvents.subscriberCount(PowerEvent::didWake), 1u);

    // Without a cache folder nothing happens (and nothing fails).
    auto second = fixture.makeModel();
    fixture.settle();
    EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST(AppModelConstructionTests, ReleasingTheModelEndsItsTasksAndSubscriptions) {
    AppModelFixture fixture;
    std::weak_ptr<AppModel> weakModel;
    {
        auto model = fixture.makeModel({.startRefreshLoop = true});
        // A weak pointer watches the model without owning it. settle() then brings the loop past
        // its first refresh, so the release happens with a loop in progress and not with one that
        // never started.
        weakModel = model;
        fixture.settle();
        EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 1);
    }
    EXPECT_TRUE(weakModel.expired()) << "no task keeps the model alive";
    // Lets time pass for whatever the loop still had queued or scheduled; a loop that went on
    // rescheduling itself would leave pending work behind.
    fixture.advance(30s);
    EXPECT_EQ(fixture.powerEvents.subscriberCount(PowerEvent::didWake), 0u);
    EXPECT_EQ(fixture.powerEvents.subscriberCount(PowerEvent::willSleep), 0u);
    EXPECT_EQ(fixture.mainExecutor.pendingCount(), 0u) << "the refresh loop ended";
}

}  // namespace
}  // namespace inkvault
