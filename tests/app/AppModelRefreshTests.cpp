/*
 * Tests how AppModel's refresh brings the store into the model. A refresh takes a request number,
 * reads on the background executor and publishes on the main one, provided that no newer refresh
 * has started; it also runs the start-up maintenance until that succeeds and brings the broker in
 * line with the settings. The fixture steers this: it makes a named operation fail or heal, counts
 * its calls, records the model's field writes in order and moves the clock. Changes made directly
 * in the store reach the model at its next refresh, so the tests alternate between changing,
 * refreshing and checking.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;
using ::testing::ElementsAre;
using testing::historyIDs;
using ::testing::IsEmpty;
using testing::RawDatabase;

/// The writes made since `from`.
std::vector<AppModelField> writesSince(const AppModelFixture& fixture, std::size_t from) {
    // Needs `from` to be at most the current size, as a count taken earlier is unless the writes
    // were cleared since. With 12 writes and `from` 9, the last three are returned as a copy.
    return {fixture.writes.begin() + static_cast<std::ptrdiff_t>(from), fixture.writes.end()};
}

// Checks a full refresh from the order of its first writes to its last one, including the
// selection it makes when nothing was selected before.
TEST(AppModelRefreshTests, RefreshPublishesTheStoreInOrderAndSelectsTheNewestHistoryAndSnapshot) {
    AppModelFixture fixture;
    fixture.setMonitoringEnabled(true);
    const auto source = fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
    // The older history is added first and its snapshot is 500 s old, against 100 s for the latest
    // of the newer one. The expected order thus follows the snapshots' times, newest first.
    const auto older = fixture.addHistory("Older");
    fixture.addSnapshot(older, fixture.now() - 500);
    const auto newer = fixture.addHistory("Newer");
    const auto first = fixture.addSnapshot(newer, fixture.now() - 300);
    const auto latest = fixture.addSnapshot(newer, fixture.now() - 100);
    auto model = fixture.makeModel();
    model->suggestedRecoverySource.set(SuggestedRecoverySource{fixture.folder / "Suggested", "Use it."});
    // Drops the write of the suggestion just above and what making the model wrote, so that index
    // 0 is the refresh's own first write.
    fixture.writes.clear();

    fixture.refresh(model);

    // Fatal, because the range below reaches nine elements past the beginning.
    ASSERT_GE(fixture.writes.size(), 9u);
    // Fixes the order of the nine store fields. The writes after them, such as those of the
    // selection, are left open except for the very last.
    EXPECT_THAT(std::vector(fixture.writes.begin(), fixture.writes.begin() + 9),
                ElementsAre(AppModelField::settings, AppModelField::recoverySources,
                            AppModelField::fixedOfficeRecoveryLocations, AppModelField::serviceState,
                            AppModelField::histories, AppModelField::latestAcceptedSnapshot,
                            AppModelField::latestCaptureAttempt, AppModelField::recentEvents,
                            AppModelField::recoveryArtifactCleanupSummary));
    EXPECT_TRUE(model->settings().monitoringEnabled);
    ASSERT_EQ(model->recoverySources().size(), 1u);
    EXPECT_EQ(model->recoverySources().front().id, source.id);
    EXPECT_EQ(model->fixedOfficeRecoveryLocations().size(), 2u);
    EXPECT_THAT(historyIDs(model->histories()), ElementsAre(newer.id, older.id));
    EXPECT_EQ(model->latestAcceptedSnapshot(), latest);
    EXPECT_EQ(model->selectedHistoryID(), newer.id);
    ASSERT_EQ(model->snapshotsForSelection().size(), 2u);
    // With two snapshots, the earlier one at the back means that the list runs from newest to
    // oldest.
    EXPECT_EQ(model->snapshotsForSelection().back(), first);
    EXPECT_EQ(model->selectedSnapshotID(), latest.id);
    // A preview that is still to come is told through the error field, so a value here does not
    // mean that something failed.
    EXPECT_EQ(model->selectedSnapshotPreviewError(), std::string(AppModel::previewPendingText));
    EXPECT_FALSE(model->suggestedRecoverySource().has_value())
        << "a confirmed source replaces the suggestion";
    EXPECT_FALSE(model->lastErrorMessage().has_value());
    EXPECT_TRUE(model->initialRefreshCompleted());
    EXPECT_TRUE(AppModelTestPeer::startupMaintenanceCompleted(*model));
    // The completed flag comes last, so whoever waits for it finds the lists and the selection
    // already in place.
    EXPECT_EQ(fixture.writes.back(), AppModelField::initialRefreshCompleted);
}

// Two refreshes are held at their reads and finished in reverse order. Whatever the older one
// brings, data or an error, must be dropped, even when the newer one failed.
TEST(AppModelRefreshTests, OnlyTheNewestOfOverlappingRefreshesPublishes) {
    struct Case {
        const char* name;
        bool olderFails;
        bool newerFails;
        std::optional<std::string> expectedError;
    };
    const Case cases[] = {
        {"both succeed, the older one last", false, false, std::nullopt},
        {"the newer one fails, the older one succeeds last", false, true, "newer failed"},
        {"both fail, the older one last", true, true, "newer failed"},
        {"the older one fails last", true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelFixture fixture;
        auto model = fixture.makeModel();
        fixture.refresh(model);  // start-up maintenance is done from here on
        // Added after the first refresh, so the model still shows no histories. The count at the
        // end then tells whether an overlapping refresh published: 1 if so, 0 if not.
        const auto history = fixture.addHistory("Added later");
        fixture.addSnapshot(history, fixture.now());

        // Reads now queue up instead of running at once, which lets the test choose the order in
        // which they complete.
        fixture.backgroundExecutor.setRunsInline(false);
        model->startTask(model->refresh(true));
        // Runs the first refresh up to its waiting read before the second one starts, so that the
        // oldest pending job belongs to the older refresh.
        fixture.mainExecutor.runUntilIdle();
        model->startTask(model->refresh(true));
        fixture.mainExecutor.runUntilIdle();
        ASSERT_EQ(fixture.backgroundExecutor.pendingCount(), 2u);
        // One for the refresh at the beginning and two for the overlapping ones.
        EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 3);

        // The newer refresh's reads complete first and it runs to its end.
        if (c.newerFails) {
            fixture.services->fail("loadSettings", "newer failed");
        }
        fixture.backgroundExecutor.runNewest();
        // Both refreshes call the same operation, so the failure is lifted before the older one
        // reads. Otherwise the case where just the newer one fails could not be made.
        fixture.services->heal("loadSettings");
        // Finishes everything except the oldest background job, which is the older refresh's read.
        fixture.settleKeepingOldest(1);
        const auto newerWrites = fixture.writes.size();

        // Then the older one's reads complete: it publishes nothing at all.
        if (c.olderFails) {
            fixture.services->fail("loadSettings", "older failed");
        }
        fixture.backgroundExecutor.runOldest();
        fixture.settle();
        EXPECT_THAT(writesSince(fixture, newerWrites), IsEmpty());
        EXPECT_EQ(model->lastErrorMessage(), c.expectedError);
        // If the newer one failed, the count stays 0 although the older one may have read the new
        // history: its good data is discarded too.
        EXPECT_EQ(model->histories().size(), c.newerFails ? 0u : 1u);
    }
}

// Maintenance that fails must cost nothing but its own error: the lists, the selection and the
// broker work as usual, and the next refresh tries again.
TEST(AppModelRefreshTests, FailingStartupMaintenanceIsShownAndRetriedWithoutHoldingBackTheStoreOrTheBroker) {
    AppModelFixture fixture;
    fixture.setMonitoringEnabled(true);
    fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
    const auto history = fixture.addHistory("Report");
    fixture.addSnapshot(history, fixture.now() - 60);
    fixture.services->fail("runStartupMaintenance", "database disk image is malformed");
    auto model = fixture.makeModel();

    // Two rounds show that a failure is neither remembered as done nor given up on: the call count
    // is 1 after the first and 2 after the second.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        fixture.refresh(model);
        EXPECT_EQ(fixture.services->calls("runStartupMaintenance"), attempt);
        EXPECT_EQ(model->lastErrorMessage(), "database disk image is malformed");
        EXPECT_FALSE(AppModelTestPeer::startupMaintenanceCompleted(*model));
        EXPECT_TRUE(model->initialRefreshCompleted());
        EXPECT_TRUE(model->settings().monitoringEnabled);
        EXPECT_THAT(historyIDs(model->histories()), ElementsAre(history.id));
        EXPECT_EQ(model->selectedHistoryID(), history.id);
        EXPECT_TRUE(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask().has_value())
            << "the broker runs meanwhile";
    }

    fixture.services->heal("runStartupMaintenance");
    // The third try succeeds and takes its error away; the refresh after it must leave the count
    // at 3.
    fixture.refresh(model);
    EXPECT_EQ(fixture.services->calls("runStartupMaintenance"), 3);
    EXPECT_TRUE(AppModelTestPeer::startupMaintenanceCompleted(*model));
    EXPECT_FALSE(model->lastErrorMessage().has_value());
    fixture.refresh(model);
    EXPECT_EQ(fixture.services->calls("runStartupMaintenance"), 3) << "once it succeeded it is not run again";
}

TEST(AppModelRefreshTests, TheFirstRefreshInsideAHoldWaitsOneMomentAndTheBrokerWatches) {
    // A broker that starts while another program holds the database (a log-in inside a hold): its
    // lock's write waits one moment before the hold is taken for one, and nothing else waits.
    AppModelFixture fixture;
    fixture.setMonitoringEnabled(true);
    fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
    auto model = fixture.makeModel({.launchMode = AppLaunchMode::hiddenBroker});
    // A second connection to the same file stands in for the other program. BEGIN IMMEDIATE takes
    // SQLite's write lock at once, without waiting for a first write.
    RawDatabase otherProgram(fixture.paths.metadataDatabaseURL());
    otherProgram.exec("BEGIN IMMEDIATE;");

    // Real time and not the fixture's clock, since waiting for a lock held by another connection
    // takes real time.
    const auto started = std::chrono::steady_clock::now();
    fixture.refresh(model);
    const auto took = std::chrono::steady_clock::now() - started;
    // One wait fits below two moments with room for the work itself, while a second wait would
    // reach the bound.
    EXPECT_LT(took, 2 * HeldDatabaseWrites::briefWait)
        << "the start-up maintenance waited, or each of the broker's writes waited its moment";
    EXPECT_NE(AppModelTestPeer::brokerRuntime(*model).brokerWatchCoordinator(), nullptr) << "it watches";
    // The maintenance was tried, which the count shows, but it is not marked as completed, so the
    // next refresh has to call it again.
    EXPECT_EQ(fixture.services->calls("runStartupMaintenance"), 1);
    EXPECT_FALSE(AppModelTestPeer::startupMaintenanceCompleted(*model));
    EXPECT_EQ(model->lastErrorMessage(), std::nullopt) << "a try that waited for nothing failed nothing";

    // The next try waits out a moment, and says that the database is held.
    fixture.refresh(model);
    EXPECT_EQ(fixture.services->calls("runStartupMaintenance"), 2);
    EXPECT_FALSE(AppModelTestPeer::startupMaintenanceCompleted(*model));
    EXPECT_TRUE(model->lastErrorMessage().has_value());

    // Ends the hold without having changed anything, after which the same maintenance goes
    // through.
    otherProgram.exec("ROLLBACK;");
    fixture.refresh(model);
    EXPECT_TRUE(AppModelTestPeer::startupMaintenanceCompleted(*model));
    EXPECT_EQ(model->lastErrorMessage(), std::nullopt);
    AppModelTestPeer::brokerRuntime(*model).stopBrokerHeartbeat("Done.");
    fixture.settle();
}

// A refresh publishes all of its reads or none. One failing read must not leave the model with new
// histories beside old events.
TEST(AppModelRefreshTests, FailingReadShowsItsErrorAndChangesNothingElseUntilAGoodRefresh) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    fixture.refresh(model);
    EXPECT_THAT(model->histories(), IsEmpty());

    // Stored after the good refresh, so the history would show up in the model if the failing
    // refresh published any part of its reads.
    const auto history = fixture.addHistory("Report");
    fixture.addSnapshot(history, fixture.now());
    fixture.services->fail("recentEvents", "disk I/O error");
    const auto before = fixture.writes.size();
    fixture.refresh(model);
    // Exactly these two writes: a list field among them would mean a partial publication. The
    // completed flag is written by a failed refresh as well, so a window does not appear to load
    // forever.
    EXPECT_THAT(writesSince(fixture, before),
                ElementsAre(AppModelField::lastErrorMessage, AppModelField::initialRefreshCompleted));
    EXPECT_EQ(model->lastErrorMessage(), "disk I/O error");
    EXPECT_THAT(model->histories(), IsEmpty()) << "what was read before the failure is discarded";

    fixture.services->heal("recentEvents");
    fixture.refresh(model);
    EXPECT_FALSE(model->lastErrorMessage().has_value());
    EXPECT_THAT(historyIDs(model->histories()), ElementsAre(history.id));
}

// Errors of actions and errors of refreshes have separate lives. An action's error stays until the
// user acts again or dismisses it, however many refreshes succeed or fail meanwhile.
TEST(AppModelRefreshTests, AnActionsErrorOutlivesTheRefreshLoopUntilTheNextActionOrDismissal) {
    struct Case {
        const char* name;
        /// What ends the error after the loop's refreshes left it alone.
        std::function<void(AppModelFixture&, const std::shared_ptr<AppModel>&)> end;
    };
    const Case cases[] = {
        {"the user's next action",
         [](AppModelFixture&, const std::shared_ptr<AppModel>& model) { model->copyRecentEvents(); }},
        {"the user dismisses it",
         [](AppModelFixture&, const std::shared_ptr<AppModel>& model) { model->dismissError(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelFixture fixture;
        const auto gamma = fixture.addHistory("Gamma Notes");
        fixture.addSnapshot(gamma, fixture.now() - 10);
        auto model = fixture.makeModel({.startRefreshLoop = true});
        fixture.settle();
        // Copied before the deletion below: the action receives the history as a window would
        // still show it, although its row is gone.
        const auto shown = model->histories().at(0);
        // Another process deleted it after the model's last refresh.
        fixture.container->historyRepository().deleteHistoryBundle(gamma.id);
        fixture.run(model, model->deleteHistory(shown));
        const std::string gone = "\"Gamma Notes\" is no longer in Quillstash, so nothing was deleted.";
        ASSERT_EQ(model->lastErrorMessage(), gone);

        const auto loads = fixture.services->calls("loadSettings");
        fixture.advance(30s);
        // The loop's refreshes are four seconds apart, so 30 s hold seven of them, at 4, 8 and so
        // on up to 28.
        EXPECT_GE(fixture.services->calls("loadSettings") - loads, 7) << "the loop refreshed meanwhile";
        EXPECT_EQ(model->lastErrorMessage(), gone) << "successful refreshes leave an action's error shown";

        // A refresh that fails meanwhile does not hide it behind its own error either.
        fixture.services->fail("recentEvents", "disk I/O error");
        // Four seconds are one full interval, so a failing refresh falls within them.
        fixture.advance(4s);
        EXPECT_EQ(model->lastErrorMessage(), gone);

        c.end(fixture, model);
        // Empty although the last refresh failed: ending the action's error does not bring up the
        // refresh error that it had covered.
        EXPECT_FALSE(model->lastErrorMessage().has_value());
        // The refreshes' own error shows again at the next one that fails, and goes with a good one.
        fixture.advance(5s);
        EXPECT_EQ(model->lastErrorMessage(), "disk I/O error");
        fixture.services->heal("recentEvents");
        // Five seconds are longer than the interval, so at least one good refresh runs whatever
        // point the loop had reached.
        fixture.advance(5s);
        EXPECT_FALSE(model->lastErrorMessage().has_value());
    }
}

// The reverse of the test above: starting an action clears an earlier action's error but not one
// that a refresh reported, because the action did nothing to end its cause.
TEST(AppModelRefreshTests, AnActionLeavesARefreshErrorToTheRefreshes) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    fixture.refresh(model);
    fixture.services->fail("recentEvents", "disk I/O error");
    fixture.refresh(model);
    ASSERT_EQ(model->lastErrorMessage(), "disk I/O error");

    model->copyRecentEvents();
    EXPECT_EQ(model->lastErrorMessage(), "disk I/O error") << "the store still fails: the error stays true";

    // An action's own error takes its place and outlives the refreshes, failing or not.
    fixture.services->fail("setLaunchAtLoginEnabled", "The login item could not be written.");
    // This action fails itself, and its error replaces the refresh error that was shown.
    fixture.run(model, model->setLaunchAtLoginEnabled(true));
    EXPECT_EQ(model->lastErrorMessage(), "The login item could not be written.");
    fixture.services->heal("recentEvents");
    // A good refresh clears just the error that refreshes own, so the login item's error is still
    // there.
    fixture.refresh(model);
    EXPECT_EQ(model->lastErrorMessage(), "The login item could not be written.");
}

// The summary of a cleanup is shown by the model whose maintenance made the changes. A later model
// over the same store has nothing to tell.
TEST(AppModelRefreshTests, HistoryCleanupThatChangedSomethingBecomesTheBannerOnce) {
    AppModelFixture fixture;
    // A history of Word template captures only: the history cleanup removes it.
    const auto templates = fixture.addHistory("Normal");
    auto snapshot = fixture.addSnapshot(templates, fixture.now() - 60);
    // The name is changed directly in the table, because the cleanup goes by the captured file's
    // name; .dotm is Word's extension for templates with macros.
    fixture.container->metadataStore()->execute("UPDATE snapshot SET file_name = 'Normal.dotm' WHERE id = ?;",
                                                {snapshot.id.uuidString()});
    auto model = fixture.makeModel();
    fixture.refresh(model);
    // The expected text comes from the summary type itself, so the test checks the count of one
    // and that it is passed on, not the wording.
    HistoryCleanupSummary expected;
    expected.deletedTemplateHistoryCount = 1;
    EXPECT_EQ(model->bannerMessage(), expected.userFacingMessage());
    EXPECT_THAT(model->histories(), IsEmpty());

    // The next model finds the cleanup done: no summary, no banner, and maintenance counts as done.
    auto next = fixture.makeModel();
    fixture.refresh(next);
    EXPECT_TRUE(AppModelTestPeer::startupMaintenanceCompleted(*next));
    EXPECT_FALSE(next->bannerMessage().has_value());
}

// Walks the selection down step by step: its history vanishes, then its snapshot, then the last
// history. Each time the refresh must choose something that exists, or nothing.
TEST(AppModelRefreshTests, SelectionFollowsHistoriesAndSnapshotsThatDisappear) {
    AppModelFixture fixture;
    const auto kept = fixture.addHistory("Kept");
    const auto keptOldest = fixture.addSnapshot(kept, fixture.now() - 900);
    const auto keptMiddle = fixture.addSnapshot(kept, fixture.now() - 600);
    const auto keptNewest = fixture.addSnapshot(kept, fixture.now() - 500);
    const auto removed = fixture.addHistory("Removed");
    const auto removedSnapshot = fixture.addSnapshot(removed, fixture.now() - 100);
    auto model = fixture.makeModel();
    fixture.refresh(model);
    ASSERT_EQ(model->selectedHistoryID(), removed.id);
    ASSERT_EQ(model->selectedSnapshotID(), removedSnapshot.id);

    // Deleted in the store and not through the model, which therefore learns of it at the next
    // refresh.
    fixture.container->historyRepository().deleteHistoryBundle(removed.id);
    fixture.refresh(model);
    EXPECT_EQ(model->selectedHistoryID(), kept.id) << "the most recently active history";
    EXPECT_EQ(model->selectedSnapshotID(), keptNewest.id) << "its newest snapshot";

    // Chosen by hand and not the newest, so the refresh after it would show if the selection were
    // reset without need.
    model->selectedSnapshotID.set(keptOldest.id);
    fixture.refresh(model);
    EXPECT_EQ(model->selectedSnapshotID(), keptOldest.id) << "a selection that still exists stays";
    // Removes what is older than the cutoff: the snapshot of 900 s goes, while the one of 600 s
    // lies exactly on the cutoff and stays. That leaves two.
    fixture.container->historyRepository().pruneSnapshots(keptMiddle.acceptedAt);
    fixture.refresh(model);
    EXPECT_EQ(model->selectedHistoryID(), kept.id);
    // The newest one is selected and not the neighbour of the one that vanished, which would have
    // been the middle snapshot.
    EXPECT_EQ(model->selectedSnapshotID(), keptNewest.id);
    EXPECT_EQ(model->snapshotsForSelection().size(), 2u);

    fixture.container->historyRepository().deleteHistoryBundle(kept.id);
    // An operation is planted, so that the empty list below proves the refresh cleared it and did
    // not merely find nothing.
    model->selectedSnapshotRecoveryOperations.set({RecoveryOperation{}});
    fixture.refresh(model);
    EXPECT_FALSE(model->selectedHistoryID().has_value());
    EXPECT_FALSE(model->selectedSnapshotID().has_value());
    EXPECT_THAT(model->snapshotsForSelection(), IsEmpty());
    EXPECT_THAT(model->selectedSnapshotRecoveryOperations(), IsEmpty());
    // The loader's memory of its prepared snapshot has to go along with the selection, and so does
    // the pending text, which makes sense only while a snapshot is selected.
    EXPECT_FALSE(AppModelTestPeer::selectedSnapshotLoader(*model).preparedPreviewSnapshotID().has_value());
    EXPECT_FALSE(model->selectedSnapshotPreviewError().has_value());
}

// A broker without a window and without monitoring has no work left, but it may conclude that only
// from a refresh whose reads all succeeded.
TEST(AppModelRefreshTests, HiddenBrokerWithMonitoringOffTerminatesAfterItsFirstCompleteRefresh) {
    AppModelFixture fixture;
    auto broker = fixture.makeModel({.launchMode = AppLaunchMode::hiddenBroker});
    fixture.services->fail("listSources", "database is locked");
    // Monitoring is off in this store already. Two failed refreshes in a row must still not lead
    // to a request to terminate.
    fixture.refresh(broker);
    fixture.refresh(broker);
    EXPECT_EQ(fixture.terminationRequests, 0) << "while reads fail it stays up and retries";
    EXPECT_EQ(broker->lastErrorMessage(), "database is locked");

    fixture.services->heal("listSources");
    fixture.refresh(broker);
    EXPECT_EQ(fixture.terminationRequests, 1);
    EXPECT_FALSE(broker->lastErrorMessage().has_value());

    // With monitoring on, or shown as a window, it stays.
    fixture.setMonitoringEnabled(true);
    // The counter adds up over the whole test, so the final value of 1 covers both this refresh
    // and the one of the window below.
    fixture.refresh(broker);
    fixture.setMonitoringEnabled(false);
    auto window = fixture.makeModel({.launchMode = AppLaunchMode::foregroundUI});
    fixture.refresh(window);
    EXPECT_EQ(fixture.terminationRequests, 1);
}

/// The reads of the window's lists, by operation name.
const std::vector<std::string> windowListReads = {
    "listHistories", "latestAcceptedSnapshot",         "latestCaptureAttempt",
    "recentEvents",  "recoveryArtifactCleanupSummary", "snapshots"};

/// How many times each of the window's list reads ran.
std::vector<int> windowListReadCounts(const AppModelFixture& fixture) {
    // The counts stand in the order of windowListReads, so an index fits both. They are totals
    // since the fixture was made, and callers compare two of them.
    std::vector<int> counts;
    for (const auto& operation : windowListReads) {
        counts.push_back(fixture.services->calls(operation));
    }
    return counts;
}

// Reading lists that nobody sees is left out. What decides is whether a window is shown now, not
// the mode in which the process was launched.
TEST(AppModelRefreshTests, WithoutAWindowARefreshReadsOnlyWhatTheBrokersOwnWorkNeeds) {
    struct Case {
        const char* name;
        AppLaunchMode launchMode;
        bool quitKeepingMonitoring;  // the window's user quit while monitoring is on
        bool windowShown;
    };
    const Case cases[] = {
        {"a window", AppLaunchMode::foregroundUI, false, true},
        {"a hidden broker", AppLaunchMode::hiddenBroker, false, false},
        {"a window quit with monitoring on", AppLaunchMode::foregroundUI, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelFixture fixture;
        fixture.setMonitoringEnabled(true);
        const auto source = fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
        const auto history = fixture.addHistory("Report");
        fixture.addSnapshot(history, fixture.now() - 60);
        auto model = fixture.makeModel({.launchMode = c.launchMode});
        // The window first loads its lists and then quits. With monitoring on, the model lives on
        // without a window but still holds what it had shown.
        if (c.quitKeepingMonitoring) {
            fixture.refresh(model);
            model->handleQuitCommand();
            fixture.settle();
        }
        // Taken after the quit, so that the reads of the window's earlier refresh do not count.
        const auto readsBefore = windowListReadCounts(fixture);
        const auto serviceStateReads = fixture.services->calls("currentServiceState");
        const auto shownHistories = model->histories();

        fixture.refresh(model);

        const auto readsAfter = windowListReadCounts(fixture);
        for (std::size_t i = 0; i < windowListReads.size(); ++i) {
            // A shown window reads each list exactly once per refresh, and without a window the
            // difference has to be 0 for all six.
            EXPECT_EQ(readsAfter[i] - readsBefore[i], c.windowShown ? 1 : 0) << windowListReads[i];
        }
        // What the broker's own work needs is read and published either way.
        EXPECT_EQ(fixture.services->calls("currentServiceState") - serviceStateReads, 1);
        EXPECT_TRUE(model->settings().monitoringEnabled);
        ASSERT_EQ(model->recoverySources().size(), 1u);
        EXPECT_EQ(model->recoverySources().front().id, source.id);
        EXPECT_TRUE(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask().has_value())
            << "the broker runs";
        if (c.windowShown) {
            EXPECT_THAT(historyIDs(model->histories()), ElementsAre(history.id));
            EXPECT_EQ(model->selectedHistoryID(), history.id);
            EXPECT_TRUE(model->initialRefreshCompleted());
        } else {
            // For the hidden broker this is an empty list and for the window that quit it is the
            // one history. Either way the refresh neither fills nor empties it.
            EXPECT_EQ(historyIDs(model->histories()), historyIDs(shownHistories))
                << "what a window showed before stays as it was";
        }
    }
}

// Follows one process from hidden to shown and back, with the loop running. The request number
// tells how many refreshes ran and the read counts tell which of them served a window.
TEST(AppModelRefreshTests, AHiddenBrokerThatShowsItsWindowLoadsTheListsAtOnceAndStopsWhenHiddenAgain) {
    AppModelFixture fixture;
    fixture.setMonitoringEnabled(true);
    fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
    const auto history = fixture.addHistory("Report");
    const auto snapshot = fixture.addSnapshot(history, fixture.now() - 60);
    auto broker = fixture.makeModel({.launchMode = AppLaunchMode::hiddenBroker, .startRefreshLoop = true});
    fixture.settle();
    fixture.advance(8s);  // two more loop refreshes without a window
    // One refresh at the start and one each after 4 s and 8 s.
    ASSERT_EQ(AppModelTestPeer::refreshRequestID(*broker), 3);
    // Six zeros, one for each list: no refresh so far has read for a window.
    EXPECT_EQ(windowListReadCounts(fixture), std::vector<int>(windowListReads.size(), 0));
    // What the start-up maintenance read over the store is let go once, not at every refresh.
    EXPECT_EQ(fixture.services->calls("releaseCachedMemory"), 1);
    EXPECT_THAT(broker->histories(), IsEmpty());
    EXPECT_FALSE(broker->initialRefreshCompleted()) << "a window would still show that it loads";

    // The user opens the window from the tray: its lists are read at once, not at the next loop turn.
    broker->showMainWindow();
    fixture.settle();
    // The number rises from 3 to 4 although the clock has not moved, so showing the window started
    // this refresh and not the loop.
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*broker), 4);
    EXPECT_THAT(historyIDs(broker->histories()), ElementsAre(history.id));
    EXPECT_EQ(broker->latestAcceptedSnapshot(), snapshot);
    EXPECT_EQ(broker->selectedSnapshotID(), snapshot.id);
    EXPECT_TRUE(broker->initialRefreshCompleted());
    const auto shownReads = windowListReadCounts(fixture);
    EXPECT_EQ(shownReads, std::vector<int>(windowListReads.size(), 1));

    // Shown, the loop keeps the lists current; bringing the shown window forward again adds nothing.
    broker->showMainWindow();
    fixture.settle();
    // Still 4: the window was shown already, so its lists are current enough until the loop's next
    // turn.
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*broker), 4);
    fixture.advance(4s);
    EXPECT_EQ(windowListReadCounts(fixture), std::vector<int>(windowListReads.size(), 2));
    EXPECT_EQ(fixture.services->calls("releaseCachedMemory"), 1) << "a shown window keeps its pages";

    // Hidden again (its window closed): the loop goes back to the broker's own reads, and what the
    // window's lists left cached is let go once.
    broker->applyForegroundPresentation(false);
    fixture.advance(8s);
    // The shown window had one loop refresh, the fifth, and the 8 s since then bring two more.
    // Hiding the window starts none of its own.
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*broker), 7);
    EXPECT_EQ(windowListReadCounts(fixture), std::vector<int>(windowListReads.size(), 2));
    // Two refreshes ran while hidden but the memory was released once: the release belongs to the
    // change from shown to hidden.
    EXPECT_EQ(fixture.services->calls("releaseCachedMemory"), 2);
}

// A store that vanishes is not treated like a read that fails for a while: the broker stops in
// both modes, and a process without a window has no reason to stay.
TEST(AppModelRefreshTests, ADatabaseRemovedUnderTheModelIsShownStopsItsBrokerAndEndsAHiddenBroker) {
    for (const auto launchMode : {AppLaunchMode::foregroundUI, AppLaunchMode::hiddenBroker}) {
        SCOPED_TRACE(launchMode == AppLaunchMode::hiddenBroker ? "hidden broker" : "window");
        AppModelFixture fixture;
        fixture.setMonitoringEnabled(true);
        fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
        const auto history = fixture.addHistory("Report");
        fixture.addSnapshot(history, fixture.now() - 60);
        auto model = fixture.makeModel({.launchMode = launchMode});
        fixture.refresh(model);
        ASSERT_TRUE(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask().has_value());

        // On POSIX systems an open file remains readable after its name is removed, so plain reads
        // on the open connection would not notice the loss.
        std::filesystem::remove(fixture.paths.metadataDatabaseURL());
        fixture.refresh(model);

        ASSERT_TRUE(model->lastErrorMessage().has_value());
        // Looks for a part of the message, which leaves the text around it open.
        EXPECT_NE(model->lastErrorMessage()->find("was removed while this process was using it"),
                  std::string::npos)
            << *model->lastErrorMessage();
        EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask().has_value())
            << "the broker stopped";
        // Checked for the window alone, as the hidden broker never loaded any histories.
        if (launchMode == AppLaunchMode::foregroundUI) {
            EXPECT_THAT(historyIDs(model->histories()), ElementsAre(history.id)) << "what was shown stays";
        }
        EXPECT_EQ(fixture.terminationRequests, launchMode == AppLaunchMode::hiddenBroker ? 1 : 0);
        // SQLite creates a missing file when it opens one by default; an empty database in the old
        // place would hide the loss.
        EXPECT_FALSE(std::filesystem::exists(fixture.paths.metadataDatabaseURL())) << "nothing is made anew";
        EXPECT_EQ(fixture.log("metadata_database").size(), 1u);
    }
}

// The second argument of the fixture's refresh asks for the helper check. Without it the broker is
// still started, but the helper is left alone.
TEST(AppModelRefreshTests, HelperCheckRunsOnlyWhenAskedWhileTheBrokerIsAlwaysSynchronized) {
    AppModelFixture fixture;
    // With the helper in place, the start count of 0 below comes from the argument and not from a
    // missing bundle.
    fixture.installHelperBundle();
    fixture.setMonitoringEnabled(true);
    fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
    auto model = fixture.makeModel();

    fixture.refresh(model, false);
    EXPECT_TRUE(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask().has_value());
    EXPECT_EQ(fixture.serviceManager->startCount(), 0);
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*model).lastHelperLaunchAttemptAt().has_value());

    fixture.refresh(model, true);
    EXPECT_EQ(fixture.serviceManager->startCount(), 1);
    // The fixture's clock has not been advanced, so the time of the attempt must equal it exactly.
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).lastHelperLaunchAttemptAt(), fixture.now());
}

// Both first-run flags survive a refresh in a single situation: a source exists and monitoring is
// still off. Without a source, or once monitoring runs, they no longer apply.
TEST(AppModelRefreshTests, FirstRunFlagsClearWithoutSourcesOrWithMonitoringOn) {
    struct Case {
        const char* name;
        bool withSource;
        bool monitoring;
        bool flagsStay;
    };
    for (const auto& c :
         {Case{"no source", false, false, false}, Case{"source, monitoring off", true, false, true},
          Case{"source, monitoring on", true, true, false}}) {
        SCOPED_TRACE(c.name);
        AppModelFixture fixture;
        if (c.withSource) {
            fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
        }
        fixture.setMonitoringEnabled(c.monitoring);
        auto model = fixture.makeModel({.bundledAppLaunchOverride = false});
        // Set by hand before the refresh, so a flag that is false afterwards was cleared by the
        // refresh.
        model->pendingInitialWordSetup.set(true);
        model->awaitingInitialMonitoringEnable.set(true);
        fixture.refresh(model, false);
        EXPECT_EQ(model->pendingInitialWordSetup(), c.flagsStay);
        EXPECT_EQ(model->awaitingInitialMonitoringEnable(), c.flagsStay);
    }
}

// The four rows cover both launch modes with the keep-regular option off and on. The option
// changes none of the expected values: the launch mode alone decides.
TEST(AppModelRefreshTests, ActivationPolicyFollowsLaunchModeAndTheKeepRegularTest) {
    struct Case {
        AppLaunchMode launchMode;
        bool keepRegular;
        ActivationPolicy expected;
    };
    for (const auto& c : {Case{AppLaunchMode::foregroundUI, false, ActivationPolicy::regular},
                          Case{AppLaunchMode::foregroundUI, true, ActivationPolicy::regular},
                          Case{AppLaunchMode::hiddenBroker, false, ActivationPolicy::accessory},
                          Case{AppLaunchMode::hiddenBroker, true, ActivationPolicy::accessory}}) {
        AppModelFixture fixture;
        auto model =
            fixture.makeModel({.launchMode = c.launchMode, .keepActivationPolicyRegular = c.keepRegular});
        fixture.refresh(model);
        // Exactly one element, so making the model and refreshing it apply the policy once in
        // total.
        EXPECT_THAT(fixture.activationPolicies, ElementsAre(c.expected));
    }
}

// The four seconds count from the end of a refresh and not from its start, so slow reads never let
// refreshes pile up.
TEST(AppModelRefreshTests, LoopRefreshesAtOnceAndThenFourSecondsAfterEachRefreshEnds) {
    AppModelFixture fixture;
    auto model = fixture.makeModel({.startRefreshLoop = true});
    fixture.settle();
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 1);
    // Stops 1 ms before the interval is over and then adds it, which pins the delay to exactly 4
    // s.
    fixture.advance(3999ms);
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 1);
    fixture.advance(1ms);
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 2);

    // A refresh whose reads take 3 s pushes the next one 3 s further.
    fixture.backgroundExecutor.setRunsInline(false);
    // Moves the clock while the background work stays queued, so the third refresh starts at 8 s
    // and waits for its reads.
    fixture.mainExecutor.advance(4s);
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 3);
    fixture.mainExecutor.advance(3s);
    // The reads complete here, at 11 s, which is when the next interval begins.
    fixture.settle();
    fixture.backgroundExecutor.setRunsInline(true);
    fixture.advance(3999ms);
    // At 14.999 s there is still no fourth refresh, though a loop with a fixed period would have
    // started one at 12 s. It comes at 15 s, 4 s after the reads ended.
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 3);
    fixture.advance(1ms);
    EXPECT_EQ(AppModelTestPeer::refreshRequestID(*model), 4);
}

}  // namespace
}  // namespace inkvault
