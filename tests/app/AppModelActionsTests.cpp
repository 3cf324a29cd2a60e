// The user's settings, source, selection and history actions.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/service/HelperLoginItem.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;
using ::testing::ElementsAre;
using testing::historyIDs;
using ::testing::IsEmpty;
using testing::makeRecoverySource;
using ::testing::SizeIs;

// MARK: Settings.

TEST(AppModelActionsTests, RetentionChangeStoresThePolicyRerunsMaintenanceAndReloadsTheStatistics) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    // By the end of this first refresh startup maintenance has run once, so the later counts are
    // measured from 1 and not from 0.
    fixture.refresh(model);
    ASSERT_EQ(fixture.services->calls("runStartupMaintenance"), 1);
    ASSERT_EQ(model->settings().snapshotRetentionPolicy, SnapshotRetentionPolicy::indefinite);
    ASSERT_TRUE(fixture.container->appSettingsRepository().load().lastMaintenanceAt.has_value());

    // The policy in effect: nothing happens.
    fixture.run(model, model->setSnapshotRetentionPolicy(SnapshotRetentionPolicy::indefinite));
    // No save at all means the chosen policy is compared with the current one before anything
    // reaches the store. The missing banner shows that the call ends there.
    EXPECT_EQ(fixture.services->calls("saveSettings"), 0);
    EXPECT_FALSE(model->bannerMessage().has_value());

    fixture.run(model, model->setSnapshotRetentionPolicy(SnapshotRetentionPolicy::sevenDays));
    EXPECT_EQ(model->bannerMessage(), "Snapshot retention updated to purge after 7 days.");
    EXPECT_EQ(model->settings().snapshotRetentionPolicy, SnapshotRetentionPolicy::sevenDays);
    // One run from the refresh plus one from the policy change makes 2. The choice of the policy
    // already in effect added none.
    EXPECT_EQ(fixture.services->calls("runStartupMaintenance"), 2) << "maintenance ran again";
    EXPECT_TRUE(AppModelTestPeer::startupMaintenanceCompleted(*model));
    // The retention pass ran under the new policy and stored its time again.
    EXPECT_TRUE(fixture.container->appSettingsRepository().load().lastMaintenanceAt.has_value());
    // Exactly 1 also tells that neither the refresh nor the ignored choice above loaded the
    // statistics; the policy change did.
    EXPECT_EQ(fixture.services->calls("loadMaintenanceStats"), 1);
    EXPECT_TRUE(model->maintenanceStats().has_value());
    EXPECT_TRUE(AppModelTestPeer::maintenanceStatsHasLoaded(*model));

    // A failing save changes nothing but the error.
    fixture.services->fail("saveSettings", "database is locked");
    // The policy has to differ from the one in effect, now sevenDays, or the call would end before
    // the save and the injected failure would never be reached.
    fixture.run(model, model->setSnapshotRetentionPolicy(SnapshotRetentionPolicy::indefinite));
    EXPECT_EQ(model->lastErrorMessage(), "database is locked");
    EXPECT_EQ(model->settings().snapshotRetentionPolicy, SnapshotRetentionPolicy::sevenDays);
    // Still 2: maintenance comes after the save, so a policy that was not stored never gets a
    // maintenance run.
    EXPECT_EQ(fixture.services->calls("runStartupMaintenance"), 2);
}

// The argument of loadMaintenanceStats says whether to load even when a value is already held.
// With false, a held value is kept, but an earlier failure does not count as a value.
TEST(AppModelActionsTests, StatisticsLoadOnceUntilForcedAndKeepTheirLastValueOnFailure) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    fixture.services->fail("loadMaintenanceStats", "disk I/O error");
    fixture.run(model, model->loadMaintenanceStats(false));
    EXPECT_EQ(model->maintenanceStatsError(), "disk I/O error");
    EXPECT_FALSE(model->maintenanceStats().has_value());
    EXPECT_FALSE(model->maintenanceStatsIsLoading());
    // The failure goes to the statistics' own error field. The general error message stays empty,
    // so a failed load does not show up as a failed user action.
    EXPECT_FALSE(model->lastErrorMessage().has_value());

    fixture.services->heal("loadMaintenanceStats");
    fixture.run(model, model->loadMaintenanceStats(false));
    fixture.run(model, model->loadMaintenanceStats(false));
    // Failed calls are counted too: one failure, one successful load and none for the third
    // request give 2.
    EXPECT_EQ(fixture.services->calls("loadMaintenanceStats"), 2)
        << "tried again after the failure, then kept";
    EXPECT_FALSE(model->maintenanceStatsError().has_value());
    const auto loaded = model->maintenanceStats();
    ASSERT_TRUE(loaded.has_value());

    fixture.services->fail("loadMaintenanceStats", "disk I/O error");
    // Forcing gets past the held value and so reaches the failure. The old value and the new error
    // then stand side by side, which is why both are checked.
    fixture.run(model, model->loadMaintenanceStats(true));
    EXPECT_EQ(model->maintenanceStats(), loaded);
    EXPECT_EQ(model->maintenanceStatsError(), "disk I/O error");
}

TEST(AppModelActionsTests, LaunchAtLoginOffAlsoLeavesMonitoringOff) {
    AppModelFixture fixture;
    // Monitoring starts switched on, because otherwise finding it off after the action would prove
    // nothing.
    fixture.setMonitoringEnabled(true);
    auto model = fixture.makeModel();
    fixture.run(model, model->setLaunchAtLoginEnabled(false));
    EXPECT_EQ(model->bannerMessage(), "Launch at login disabled.");
    // The store and the published settings are checked separately: the first shows that the change
    // was saved, the second that the model read it back.
    EXPECT_FALSE(fixture.container->appSettingsRepository().load().monitoringEnabled);
    EXPECT_FALSE(model->settings().monitoringEnabled) << "refreshed";

    fixture.services->fail("setLaunchAtLoginEnabled", "Login item could not be registered.");
    // The banner of the first call would still be there, so it is cleared to let the last check
    // prove that the failing call set none.
    model->bannerMessage.set(std::nullopt);
    fixture.run(model, model->setLaunchAtLoginEnabled(true));
    EXPECT_EQ(model->lastErrorMessage(), "Login item could not be registered.");
    EXPECT_FALSE(model->bannerMessage().has_value());
}

TEST(AppModelActionsTests, OpenLoginItemsSettingsShowsTheRootsAutostartEntryOrNamesIt) {
    // The entry is selected just when both conditions hold, that it was written and that the
    // desktop accepts the request. Each of the other two cases breaks one of them.
    struct Case {
        const char* name;
        bool entryWritten;
        bool desktopAccepts;
        bool selected;
    };
    for (const auto& c : {Case{"the file manager shows the entry", true, true, true},
                          Case{"no file manager answers", true, false, false},
                          Case{"the entry is gone", false, true, false}}) {
        SCOPED_TRACE(c.name);
        AppModelFixture fixture;
        // The variable has to be set before the entry's path is worked out, since the path is
        // expected below it. Pointing it into the fixture's folder keeps the test away from the
        // autostart folder of the user who runs it.
        const testing::ScopedEnvironmentVariable config("XDG_CONFIG_HOME",
                                                        (fixture.folder / "config").native());
        const auto entry = helperLoginItemEntryURL(fixture.paths.rootDirectory());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->parent_path(), fixture.folder / "config/autostart") << "the root's own entry";
        if (c.entryWritten) {
            // The autostart folder has to exist before the file can be written. When the entry is
            // not written, the folder is not made by the test either.
            std::filesystem::create_directories(entry->parent_path());
            testing::writeFile(*entry, "[Desktop Entry]\nType=Application\nHidden=true\n");
        }
        fixture.workspace.setAccepts(c.desktopAccepts);
        auto model = fixture.makeModel();

        fixture.run(model, model->openLoginItemsSettings());

        if (c.selected) {
            // The workspace double records the request as text, with the word "select" before the
            // path, so this proves that the file itself was to be selected.
            EXPECT_THAT(fixture.workspace.revealed(), ElementsAre("select " + entry->native()));
            EXPECT_FALSE(model->bannerMessage().has_value());
        } else {
            EXPECT_EQ(model->bannerMessage(), AppModel::loginItemEntryMessage(*entry));
            // Comparing with loginItemEntryMessage alone would pass for whatever text that
            // function returns. This check makes sure that the full path is in it, so the user can
            // find the file by hand.
            EXPECT_NE(model->bannerMessage()->find(entry->native()), std::string::npos);
        }
        EXPECT_FALSE(model->lastErrorMessage().has_value());
    }
}

// MARK: Sources.

TEST(AppModelActionsTests, ScanNowBannerCountsStagedFilesFirstThenSkippedArtifacts) {
    // The result's first number is the files staged and the second the artifacts skipped. A staged
    // file decides the banner: with 2 staged and 5 skipped the text speaks of 2 files and leaves
    // out the 5. Skipped artifacts are mentioned when nothing was staged, and the last text is for
    // 0 and 0.
    struct Case {
        BrokerScanResult result;
        std::string banner;
    };
    const Case cases[] = {
        {{1, 0, {}}, "Broker staged 1 recovery file."},
        {{2, 5, {}}, "Broker staged 2 recovery files."},
        {{0, 1, {}},
         "Scan Now skipped 1 Quillstash-managed recovery artifact. It only stages native Office recovery "
         "files."},
        {{0, 3, {}},
         "Scan Now skipped 3 Quillstash-managed recovery artifacts. It only stages native Office recovery "
         "files."},
        {{0, 0, {}}, "Broker scan found no recovery candidates to stage."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.banner);
        AppModelFixture fixture;
        auto model = fixture.makeModel();
        // The prepared result stands in for a real scan, which is why a source that was never
        // stored, with a path such as /x, can be used here.
        fixture.services->setScanResult(c.result);
        fixture.run(model,
                    model->scanRecoverySourceNow(makeRecoverySource(RecoverySourceType::customFolder, "/x")));
        EXPECT_EQ(model->bannerMessage(), c.banner);
        EXPECT_TRUE(model->initialRefreshCompleted()) << "refreshed";
    }
    // A folder the scan could not read: what the scan found, as an error.
    {
        AppModelFixture fixture;
        auto model = fixture.makeModel();
        BrokerScanResult unreadable;
        // An unreadable folder is part of a scan result and not a thrown failure. The model has to
        // look for it and show its message as an error in place of a banner.
        unreadable.unreadableFolder = UnreadableRecoveryFolder{RecoverySourceStatus::needsAttention,
                                                               "missing_folder", "The folder is gone."};
        fixture.services->setScanResult(unreadable);
        fixture.run(model,
                    model->scanRecoverySourceNow(makeRecoverySource(RecoverySourceType::customFolder, "/x")));
        EXPECT_EQ(model->lastErrorMessage(), "The folder is gone.");
        EXPECT_FALSE(model->bannerMessage().has_value());
    }
    // A source that is gone: the staging service's error, no refresh.
    AppModelFixture fixture;
    // No scan result is prepared this time, so the request goes through to the real staging
    // service, which does not find the unstored source.
    auto model = fixture.makeModel();
    fixture.run(model,
                model->scanRecoverySourceNow(makeRecoverySource(RecoverySourceType::customFolder, "/x")));
    EXPECT_EQ(model->lastErrorMessage(), "The selected recovery source could not be found.");
    EXPECT_FALSE(model->bannerMessage().has_value());
    // This model was never refreshed by the test, so the flag would be true only if the failed
    // scan had gone on to refresh.
    EXPECT_FALSE(model->initialRefreshCompleted());
}

// Removal runs in two steps, pausing and then removing, and the texts depend on how far it got.
// The last part makes the second step fail to show that the first is not undone.
TEST(AppModelActionsTests, RemovingASourcePausesMonitoringFirstWhenItIsOn) {
    for (const bool monitoring : {false, true}) {
        SCOPED_TRACE(monitoring ? "monitoring on" : "monitoring off");
        AppModelFixture fixture;
        const auto removed = fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "A");
        // The second source is there to survive, so that the identifier left in the list tells
        // which of the two was removed.
        fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "B");
        fixture.setMonitoringEnabled(monitoring);
        auto model = fixture.makeModel();
        fixture.refresh(model);
        fixture.run(model, model->removeRecoverySource(removed));
        EXPECT_EQ(model->bannerMessage(),
                  monitoring ? "Monitoring paused and recovery folder removed." : "Removed recovery folder.");
        // Off is expected in both rounds: in one it was never on, in the other the removal paused
        // it and did not switch it on again.
        EXPECT_FALSE(model->settings().monitoringEnabled);
        EXPECT_FALSE(fixture.container->appSettingsRepository().load().monitoringEnabled);
        ASSERT_THAT(model->recoverySources(), SizeIs(1)) << "refreshed";
        EXPECT_NE(model->recoverySources()[0].id, removed.id);
    }
    // A failing removal: the error, and monitoring stays off.
    AppModelFixture fixture;
    const auto source = fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "A");
    fixture.setMonitoringEnabled(true);
    auto model = fixture.makeModel();
    fixture.refresh(model);
    fixture.services->fail("removeSource", "database is locked");
    fixture.run(model, model->removeRecoverySource(source));
    EXPECT_EQ(model->lastErrorMessage(), "database is locked");
    // The banner of the pause stays beside the error, because monitoring had already been stopped
    // when the removal failed. The user learns of both.
    EXPECT_EQ(model->bannerMessage(), "Monitoring paused.");
    EXPECT_FALSE(fixture.container->appSettingsRepository().load().monitoringEnabled);
    EXPECT_THAT(fixture.container->recoverySourceRepository().listSources(), SizeIs(1));
}

TEST(AppModelActionsTests, DisablingASourceStoresItPausedWithoutABanner) {
    AppModelFixture fixture;
    const auto source = fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "A");
    auto model = fixture.makeModel();
    fixture.run(model, model->setRecoverySource(source, false));
    // The test does not refresh the model itself, so the source is in this list because the action
    // reloaded it from the store after the change.
    ASSERT_THAT(model->recoverySources(), SizeIs(1));
    EXPECT_FALSE(model->recoverySources()[0].enabled);
    EXPECT_EQ(model->recoverySources()[0].status, RecoverySourceStatus::paused);
    EXPECT_FALSE(model->bannerMessage().has_value());
}

// MARK: Selection and history deletion.

TEST(AppModelActionsTests, SelectingAHistoryPicksItsNewestSnapshotAndNoneClearsEverything) {
    AppModelFixture fixture;
    const auto history = fixture.addHistory("Report");
    // The two snapshots lie 100 and 10 seconds back, so the second is the newest and the one to be
    // selected.
    fixture.addSnapshot(history, fixture.now() - 100);
    const auto newest = fixture.addSnapshot(history, fixture.now() - 10);
    const auto empty = fixture.addHistory("Empty");
    auto model = fixture.makeModel();

    fixture.run(model, model->selectHistory(history.id));
    EXPECT_EQ(model->selectedSnapshotID(), newest.id);
    EXPECT_THAT(model->snapshotsForSelection(), SizeIs(2));
    EXPECT_EQ(AppModelTestPeer::selectedSnapshotLoader(*model).preparedPreviewSnapshotID(), newest.id)
        << "its preview was loaded";

    fixture.run(model, model->selectHistory(empty.id));
    EXPECT_EQ(model->selectedHistoryID(), empty.id);
    // A history without snapshots leaves the snapshot selection empty. The snapshot of the history
    // selected before must not stay selected under the new one.
    EXPECT_FALSE(model->selectedSnapshotID().has_value());
    EXPECT_THAT(model->snapshotsForSelection(), IsEmpty());

    fixture.run(model, model->selectHistory(std::nullopt));
    EXPECT_FALSE(model->selectedHistoryID().has_value());
    EXPECT_FALSE(AppModelTestPeer::selectedSnapshotLoader(*model).preparedPreviewSnapshotID().has_value());
    EXPECT_FALSE(model->selectedSnapshotPreviewIsLoading());

    // A failing read keeps the new history selected and everything else as it was.
    fixture.run(model, model->selectHistory(history.id));
    fixture.services->fail("snapshots", "disk I/O error");
    fixture.run(model, model->selectHistory(empty.id));
    EXPECT_EQ(model->lastErrorMessage(), "disk I/O error");
    EXPECT_EQ(model->selectedHistoryID(), empty.id);
    // The two snapshots still belong to the history selected before. The new identifier is set
    // ahead of the read, and the list is replaced only when the read succeeds.
    EXPECT_THAT(model->snapshotsForSelection(), SizeIs(2));
}

// The stored history has one snapshot in all three cases, while the summary handed to the deletion
// says 0, 1 or 2. The message follows the summary, which lets the plural be tested without storing
// more snapshots.
TEST(AppModelActionsTests, DeletionRecordsTheHistoryByItsShownNameAndCountsItsSnapshots) {
    struct Case {
        std::int64_t counted;
        std::string message;
    };
    const Case cases[] = {
        {0, "Deleted Unsaved document and its 0 snapshots."},
        {1, "Deleted Unsaved document and its 1 snapshot."},
        {2, "Deleted Unsaved document and its 2 snapshots."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        AppModelFixture fixture;
        const auto history = fixture.addHistory("Document1");  // a Word temporary name
        const auto snapshot = fixture.addSnapshot(history, fixture.now() - 10);
        // The blob needs its own record in the store, since the deletion is expected to report one
        // blob that no history uses any longer.
        fixture.container->historyRepository().ensureBlobReference(
            {snapshot.blobSHA256, 10, StoragePaths::relativeBlobPath(snapshot.blobSHA256), "present",
             fixture.now()});
        auto model = fixture.makeModel();
        fixture.refresh(model);
        auto summary = model->histories().at(0);
        // Without a preview text the shown name cannot be taken from the content, and the stored
        // title Document1 appears as "Unsaved document".
        summary.firstSnapshotPreviewText.reset();
        summary.snapshotCount = c.counted;
        fixture.run(model, model->deleteHistory(summary));
        EXPECT_EQ(model->bannerMessage(), "Deleted Unsaved document.");
        auto events = fixture.container->healthEventRepository().recentEvents(20);
        // Other actions may have left events of their own among the recent ones, so these are
        // dropped before the count is checked.
        std::erase_if(events, [](const HealthEvent& event) { return event.eventType != "history_deleted"; });
        ASSERT_THAT(events, SizeIs(1));
        EXPECT_EQ(events[0].eventType, "history_deleted");
        EXPECT_EQ(events[0].message, c.message);
        EXPECT_FALSE(events[0].sourceID.has_value());
        // Its blob was used by no other history: its files wait for compaction.
        const auto deferred = fixture.log("history_delete_blob_cleanup_deferred");
        ASSERT_THAT(deferred, SizeIs(1));
        EXPECT_EQ(deferred[0].details.at("history_id"), history.id.uuidString());
        // Details of a log entry are text, so the count is compared as "1" and not as a number.
        EXPECT_EQ(deferred[0].details.at("orphaned_blob_count"), "1");
        EXPECT_THAT(model->histories(), IsEmpty());
        EXPECT_FALSE(model->latestAcceptedSnapshot().has_value());
        EXPECT_FALSE(model->selectedHistoryID().has_value());
        EXPECT_THAT(model->snapshotsForSelection(), IsEmpty());
    }
}

// The three histories have their snapshots 10, 20 and 30 seconds back and are listed in that
// order. The test deletes the last, then the selected first, then the one left over.
TEST(AppModelActionsTests, DeletingTheSelectedHistorySelectsTheFirstRemainingOneOfAnyApplication) {
    AppModelFixture fixture;
    const auto word = fixture.addHistory("Letter");
    fixture.addSnapshot(word, fixture.now() - 10);
    const auto excel = fixture.addHistory("Budget");
    const auto excelSnapshot = fixture.addSnapshot(excel, fixture.now() - 20, "excelRecoveryFile");
    const auto other = fixture.addHistory("Notes");
    fixture.addSnapshot(other, fixture.now() - 30);
    auto model = fixture.makeModel();
    fixture.refresh(model);
    ASSERT_THAT(historyIDs(model->histories()), ElementsAre(word.id, excel.id, other.id));
    ASSERT_EQ(model->selectedHistoryID(), word.id);

    // Not the selected one: the selection stays.
    fixture.run(model, model->deleteHistory(model->histories().at(2)));
    EXPECT_EQ(model->selectedHistoryID(), word.id);
    EXPECT_THAT(model->snapshotsForSelection(), SizeIs(1));

    // The list is now Letter and Budget, so index 0 is the selected history. Its deletion leaves
    // Budget, which takes over the selection together with its snapshot.
    fixture.run(model, model->deleteHistory(model->histories().at(0)));
    EXPECT_THAT(historyIDs(model->histories()), ElementsAre(excel.id));
    EXPECT_EQ(model->selectedHistoryID(), excel.id) << "an Excel history follows a Word one";
    EXPECT_EQ(model->selectedSnapshotID(), excelSnapshot.id);

    // A failing event: the history is gone from the store, the lists stay until the next refresh.
    fixture.services->fail("appendHealthEvent", "disk full");
    fixture.run(model, model->deleteHistory(model->histories().at(0)));
    // The event is written after the deletion, so its failure cannot bring the history back. The
    // error is shown while the model still lists a history that the store no longer has.
    EXPECT_EQ(model->lastErrorMessage(), "disk full");
    EXPECT_THAT(model->histories(), SizeIs(1));
    EXPECT_THAT(fixture.container->historyRepository().listHistories(), IsEmpty());
}

}  // namespace
}  // namespace inkvault
