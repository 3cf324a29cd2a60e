// Restore as copy, the reveal actions, cleanup requests and the saving of chosen folders.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::makeRecoverySource;
using ::testing::SizeIs;

/// An Excel snapshot with its blob in the blob store; the blob holds the snapshot's identifier.
SnapshotRecord storedSnapshot(AppModelFixture& fixture, const DocumentHistory& history, Date acceptedAt) {
    const auto snapshot = fixture.addSnapshot(history, acceptedAt, "excelRecoveryFile");
    const auto blob = fixture.paths.blobURL(snapshot.blobSHA256);
    std::filesystem::create_directories(blob.parent_path());
    // The temporary stream closes at the end of this statement, so the blob is complete before its
    // reference is recorded.
    std::ofstream(blob) << snapshot.id.uuidString();
    // The size, 36, is the length of the UUID text just written.
    fixture.container->historyRepository().ensureBlobReference(
        {snapshot.blobSHA256, 36, StoragePaths::relativeBlobPath(snapshot.blobSHA256), "present",
         fixture.now()});
    return snapshot;
}

// Returns an empty string when the file can't be opened, so comparing the result with a snapshot's
// identifier also fails for a missing file.
std::string contents(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

/// A selected snapshot whose blob is in the blob store.
struct Restore {
    // The snapshot is stored before the refresh, which is what loads and selects it. Tests built
    // on this struct start with that snapshot selected and its blob on disk.
    Restore() {
        history = fixture.addHistory("Budget");
        snapshot = storedSnapshot(fixture, history, fixture.now() - 60);
        model = fixture.makeModel();
        fixture.refresh(model);
        EXPECT_EQ(model->selectedSnapshotID(), snapshot.id);
    }
    // Lists the operations of this struct's own snapshot, at most 10. An operation recorded for
    // another snapshot would not show up here.
    std::vector<RecoveryOperation> operations() const {
        return fixture.container->recoveryOperationRepository().recentOperations(snapshot.id, 10);
    }

    // The fixture has to stay the first member: destination is initialised from its folder, and
    // members are destroyed in reverse order, so the struct lets go of the model before the
    // fixture ends.
    AppModelFixture fixture;
    DocumentHistory history;
    SnapshotRecord snapshot;
    std::shared_ptr<AppModel> model;
    // Nothing in this struct creates the folder.
    std::filesystem::path destination = fixture.folder / "Restored";
};

TEST(AppModelRecoveryFilesTests, RestoredCopyIsRecordedReportedAndShown) {
    Restore r;
    // The panel starts in the download folder that the user-dirs configuration names.
    const testing::ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME",
                                                        (r.fixture.folder / "config").string());
    std::filesystem::create_directories(r.fixture.folder / "config");
    std::ofstream(r.fixture.folder / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
    std::filesystem::create_directories(r.fixture.home / "Téléchargements");
    // One answer serves one panel; a panel that finds no answer left counts as cancelled.
    r.fixture.folderPicker.answers = {r.destination};
    r.model->restoreSelectedSnapshotCopy();
    r.fixture.settle();

    ASSERT_THAT(r.fixture.folderPicker.panels, SizeIs(1));
    const auto& panel = r.fixture.folderPicker.panels[0];
    EXPECT_EQ(panel.prompt, "Restore Here");
    // $HOME in the configuration stands for the fixture's home, so the accented folder name has to
    // come through reading the file unchanged.
    EXPECT_EQ(panel.directory, r.fixture.home / "Téléchargements");
    EXPECT_TRUE(panel.canCreateDirectories);
    const auto operations = r.operations();
    ASSERT_THAT(operations, SizeIs(1));
    ASSERT_TRUE(operations[0].artifactPath.has_value());
    // The copy's file name is chosen by the restore, so the test takes it from the recorded
    // operation and uses it to build the expected messages.
    const std::filesystem::path copy = *operations[0].artifactPath;
    EXPECT_EQ(copy.parent_path(), r.destination);
    EXPECT_TRUE(std::filesystem::is_regular_file(copy));
    EXPECT_EQ(operations[0].status, RecoveryOperationStatus::completed);
    EXPECT_EQ(operations[0].kind, RecoveryOperationKind::restoreCopy);
    EXPECT_EQ(operations[0].message, "Restored a copy to " + copy.filename().native() + ".");
    const auto entries = r.fixture.log("snapshot_restored");
    ASSERT_THAT(entries, SizeIs(2)) << "the event's mirror and the restore's own line";
    EXPECT_EQ(entries[0].message, "Restored a copy of Budget.docx to " + copy.filename().native() + ".");
    EXPECT_EQ(entries[1].message, "Restored a snapshot copy.");
    EXPECT_EQ(entries[1].details,
              (std::map<std::string, std::string>{{"destination_path", copy.native()},
                                                  {"snapshot_id", r.snapshot.id.uuidString()}}));
    EXPECT_EQ(r.model->bannerMessage(), "Restored copy as " + copy.filename().native() + ".");
    EXPECT_THAT(r.fixture.workspace.revealed(), ElementsAre("select " + copy.native()));
    EXPECT_FALSE(r.model->restoreIsRunning());
}

TEST(AppModelRecoveryFilesTests, EventFailureAfterTheCopyFailsTheOperationAndKeepsTheCopy) {
    Restore r;
    r.fixture.folderPicker.answers = {r.destination};
    // Recording the health event comes after the copy is written and its path is saved. Failing it
    // there shows what remains of a restore that breaks off late: a failed operation that still
    // points to an existing file.
    r.fixture.services->fail("appendHealthEvent", "disk full");
    r.model->restoreSelectedSnapshotCopy();
    r.fixture.settle();
    const auto operations = r.operations();
    ASSERT_THAT(operations, SizeIs(1));
    EXPECT_EQ(operations[0].status, RecoveryOperationStatus::failed);
    EXPECT_EQ(operations[0].message, "disk full");
    ASSERT_TRUE(operations[0].artifactPath.has_value()) << "the copy was recorded before the event";
    EXPECT_TRUE(std::filesystem::exists(*operations[0].artifactPath));
    EXPECT_EQ(r.model->lastErrorMessage(), "disk full");
    EXPECT_FALSE(r.model->bannerMessage().has_value());
    // The copy is revealed after a restore that succeeded, so a late failure shows the error
    // alone, with no banner and no file selected.
    EXPECT_THAT(r.fixture.workspace.revealed(), IsEmpty());
    EXPECT_FALSE(r.model->restoreIsRunning());
}

TEST(AppModelRecoveryFilesTests, CancelledPanelOrNoSelectionRecordsNothing) {
    Restore r;
    // Published writes are counted before the call, so that even a field set and then put back
    // during a cancelled restore would be noticed.
    const auto writes = r.fixture.writes.size();
    r.model->restoreSelectedSnapshotCopy();  // no answer: cancelled
    r.fixture.settle();
    EXPECT_THAT(r.operations(), IsEmpty());
    EXPECT_EQ(r.fixture.writes.size(), writes) << "no published field changes";

    r.fixture.run(r.model, r.model->selectHistory(std::nullopt));
    r.model->restoreSelectedSnapshotCopy();
    // The one panel is the cancelled one from the first half; the call without a selection added
    // none.
    EXPECT_THAT(r.fixture.folderPicker.panels, SizeIs(1)) << "no panel without a snapshot";
}

TEST(AppModelRecoveryFilesTests, RestoreWritesTheSnapshotItsPanelWasOpenedFor) {
    Restore r;
    const auto letter = r.fixture.addHistory("Letter");
    // Letter's snapshot is 120 s old and Budget's 60 s, so Budget stays on top and remains
    // selected after the refresh.
    storedSnapshot(r.fixture, letter, r.fixture.now() - 120);
    r.fixture.refresh(r.model);
    ASSERT_EQ(r.model->selectedSnapshotID(), r.snapshot.id);

    // While the panel is open Letter is captured again (it moves to the top), a refresh runs and
    // the user picks Letter in the window.
    r.fixture.folderPicker.whileOpen = [&](const FolderPanel&) {
        // Captured at the present time, Letter's new snapshot is newer than Budget's and moves
        // Letter to the top. A restore that looked up its snapshot by position or by current
        // selection after the panel would now write the wrong one.
        const auto captured = storedSnapshot(r.fixture, letter, r.fixture.now());
        r.fixture.refresh(r.model);
        // A failed ASSERT in this callback returns from the callback alone; the restore and the
        // checks after it still run.
        ASSERT_THAT(testing::historyIDs(r.model->histories()), ElementsAre(letter.id, r.history.id));
        r.fixture.run(r.model, r.model->selectHistory(letter.id));
        ASSERT_EQ(r.model->selectedSnapshotID(), captured.id);
    };
    r.fixture.folderPicker.answers = {r.destination};
    r.model->restoreSelectedSnapshotCopy();
    r.fixture.settle();

    // The list is filtered by Budget's snapshot, so finding an entry already shows that the
    // operation belongs to the snapshot selected when the panel opened.
    const auto operations = r.operations();
    ASSERT_THAT(operations, SizeIs(1));
    ASSERT_TRUE(operations[0].artifactPath.has_value()) << operations[0].message;
    EXPECT_EQ(operations[0].status, RecoveryOperationStatus::completed);
    // The blob holds its own snapshot's identifier, so the text of the copy tells which snapshot
    // was written.
    EXPECT_EQ(contents(*operations[0].artifactPath), r.snapshot.id.uuidString())
        << "the bytes of the shown one";
    // Finishing the restore must not pull the selection back to Budget.
    EXPECT_EQ(r.model->selectedHistoryID(), letter.id);
}

TEST(AppModelRecoveryFilesTests, RevealActionsExplainWhatCannotBeShown) {
    Restore r;
    r.model->revealRecoveryArtifact();
    r.fixture.settle();
    EXPECT_EQ(r.model->lastErrorMessage(), "Quillstash could not find the recovery artifact on disk.");
    // This error is expected at once, without settling, whereas the artifact's error above is
    // checked after queued work has run.
    r.model->openRecoveryFolder();
    EXPECT_EQ(r.model->lastErrorMessage(),
              "The original recovery folder for this snapshot is no longer available.");

    // With the events emptied, the placeholder text is copied in their place and the banner still
    // reports a copy.
    r.model->recentEvents.set({});
    r.model->copyRecentEvents();
    EXPECT_THAT(r.fixture.pasteboard.strings, ElementsAre("No recent events yet."));
    EXPECT_EQ(r.model->bannerMessage(), "Copied recent events.");
}

TEST(AppModelRecoveryFilesTests, RevealOpensFoldersShowsFilesAndIgnoresAnotherFoldersSource) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    const auto folder = fixture.folder / "Recovery";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "a.asd") << "x";
    const auto source = makeRecoverySource(RecoverySourceType::customFolder, folder);
    const auto other = makeRecoverySource(RecoverySourceType::customFolder, fixture.folder / "Elsewhere");

    const auto reveal = [&](std::filesystem::path url, std::optional<RecoverySource> with) {
        // The result is shared between this lambda and the coroutine, so it stays valid for
        // whichever of them finishes last. Left empty, because the coroutine did not finish, it
        // counts as false.
        auto result = std::make_shared<std::optional<bool>>();
        // A static function is used because its by-value parameters are copied into the coroutine
        // frame, while a lambda's captures would live in the lambda object and could be gone when
        // the coroutine resumes. The model is passed by reference and must outlive the run.
        struct Runner {
            static MainTask<> run(AppModel& m, std::filesystem::path u, std::optional<RecoverySource> s,
                                  std::shared_ptr<std::optional<bool>> out) {
                *out = co_await m.revealFolderInFinder(std::move(u), std::move(s));
            }
        };
        fixture.run(model, Runner::run(*model, std::move(url), std::move(with), result));
        return result->value_or(false);
    };
    // The source's path matches the folder, so the folder is opened through that source's access,
    // which the call count below confirms.
    EXPECT_TRUE(reveal(folder, source));
    EXPECT_EQ(fixture.services->calls("withSourceFolderAccess"), 1) << "under the source's access";
    // A file is selected in its folder instead of being opened. The source passed here belongs to
    // another folder, so the access count stays at 1.
    EXPECT_TRUE(reveal(folder / "a.asd", other));
    EXPECT_EQ(fixture.services->calls("withSourceFolderAccess"), 1) << "another folder's source is ignored";
    // A missing path returns false and leaves no entry in the workspace's list, which is compared
    // in full below.
    EXPECT_FALSE(reveal(fixture.folder / "missing", std::nullopt));
    EXPECT_THAT(fixture.workspace.revealed(),
                ElementsAre("open " + folder.native(), "select " + (folder / "a.asd").native()));
}

// MARK: Cleanup requests.

struct Cleanup {
    Cleanup() { model = fixture.makeModel(); }

    /// A record due now, placed `age` seconds ago (older ones are loaded first).
    RecoveryArtifactCleanupRecord track(const std::filesystem::path& artifact, const UUID& sourceID,
                                        double age = 700) {
        RecoveryArtifactCleanupRecord record;
        // The snapshot identifier is random too; no snapshot is stored for it.
        record.id = UUID::random();
        record.snapshotID = UUID::random();
        record.sourceID = sourceID;
        record.artifactPath = artifact.native();
        // One second in the past makes the record due at once, without moving the clock.
        record.eligibleAt = fixture.now() - 1;
        // The creation time decides the load order: a record aged 700 s comes before one aged 600
        // s.
        record.createdAt = fixture.now() - age;
        record.updatedAt = record.createdAt;
        fixture.container->recoveryArtifactCleanupRepository().upsert(record);
        return record;
    }
    RecoveryArtifactCleanupState state(const RecoveryArtifactCleanupRecord& record) {
        // The record must still be stored, since the lookup is dereferenced without a check.
        return fixture.container->recoveryArtifactCleanupRepository().record(record.id)->state;
    }
    // Drives the request until the fixture's run returns, so the callers can check its outcome
    // straight away.
    void request() { fixture.run(model, model->requestRecoveryArtifactCleanup()); }

    /// Folders A and B saved as sources in the other order, neither ready, each with a due record
    /// (B's older).
    struct TwoFolders {
        std::filesystem::path folderA, folderB;
        RecoverySource sourceA, sourceB;
        RecoveryArtifactCleanupRecord recordA, recordB;
    };
    TwoFolders twoFoldersNeedingPermission() {
        TwoFolders two;
        two.folderA = fixture.folder / "A";
        two.folderB = fixture.folder / "B";
        std::filesystem::create_directories(two.folderA);
        std::filesystem::create_directories(two.folderB);
        // B is saved before A and gets the older record, so both the saved order and the load
        // order differ from the path order. A test can then tell which of them a step follows.
        two.sourceB = fixture.addSource(RecoverySourceType::customFolder, two.folderB, true,
                                        RecoverySourceStatus::needsPermission);
        two.sourceA = fixture.addSource(RecoverySourceType::customFolder, two.folderA, true,
                                        RecoverySourceStatus::paused);
        // The model has to load both sources before a request can match records to them.
        fixture.refresh(model);
        two.recordB = track(two.folderB / "b.asd", two.sourceB.id);
        two.recordA = track(two.folderA / "a.asd", two.sourceA.id, 600);
        return two;
    }

    AppModelFixture fixture;
    std::shared_ptr<AppModel> model;
};

TEST(AppModelRecoveryFilesTests, CleanupWithNothingDueOnlySaysSo) {
    Cleanup c;
    c.request();
    EXPECT_EQ(c.model->bannerMessage(), "No tracked recovery artifacts need cleanup right now.");
    // The request brings the initial refresh with it: this test never asked for one.
    EXPECT_TRUE(c.model->initialRefreshCompleted());
    EXPECT_FALSE(c.model->recoveryArtifactCleanupIsRunning());
    EXPECT_EQ(c.fixture.services->calls("enqueueRequest"), 0);
}

TEST(AppModelRecoveryFilesTests, UnmatchedRecordFailsTheWholeRequestBeforeAnythingIsWritten) {
    Cleanup c;
    const auto folder = c.fixture.folder / "Recovery";
    std::filesystem::create_directories(folder);
    const auto source = c.fixture.addSource(RecoverySourceType::customFolder, folder);
    c.fixture.refresh(c.model);
    // This record alone could be cleaned up: its source is saved and its folder exists. It is here
    // to show that one bad record holds back the good ones.
    const auto matched = c.track(folder / "a.asd", source.id);
    // Neither the random source identifier nor the folder, which was never created, leads
    // anywhere, so the record can't be matched.
    const auto unmatched = c.track(c.fixture.folder / "Gone" / "b.asd", UUID::random());
    c.request();
    EXPECT_EQ(
        c.model->lastErrorMessage(),
        "Quillstash could not match one or more tracked cleanup artifacts to a current recovery folder.");
    // The matched record is still scheduled, so matching covers the whole set before the first
    // state is changed or the first request queued.
    EXPECT_EQ(c.state(matched), RecoveryArtifactCleanupState::scheduled);
    EXPECT_EQ(c.state(unmatched), RecoveryArtifactCleanupState::scheduled);
    EXPECT_EQ(c.fixture.services->calls("enqueueRequest"), 0);
    EXPECT_FALSE(c.model->recoveryArtifactCleanupIsRunning());
}

TEST(AppModelRecoveryFilesTests, NonReadyFoldersAreChosenAgainInPathOrderAndDecliningStops) {
    Cleanup c;
    // The names are bound by position, so they must follow the order of the fields in TwoFolders.
    // Swapping two fields of the same type there would still compile and silently exchange the
    // folders.
    const auto [folderA, folderB, sourceA, sourceB, recordA, recordB] = c.twoFoldersNeedingPermission();

    c.request();  // the first panel is declined
    ASSERT_THAT(c.fixture.folderPicker.panels, SizeIs(1));
    // A comes first by path, although B was saved first and its record is loaded first.
    EXPECT_EQ(c.fixture.folderPicker.panels[0].directory, folderA);
    EXPECT_EQ(c.fixture.folderPicker.panels[0].prompt, "Reauthorize Folder");
    EXPECT_EQ(c.fixture.folderPicker.panels[0].message,
              "To clean up tracked recovery artifacts, select this same recovery folder again so Quillstash "
              "can reach it.");
    // Declining the first folder stops the whole request: the second folder is not asked about and
    // both records stay scheduled for another try.
    EXPECT_EQ(c.state(recordA), RecoveryArtifactCleanupState::scheduled);
    EXPECT_EQ(c.state(recordB), RecoveryArtifactCleanupState::scheduled);
    EXPECT_FALSE(c.model->recoveryArtifactCleanupIsRunning());

    // Another folder in the first panel stops it too.
    c.fixture.folderPicker.answers = {folderB};
    c.request();
    EXPECT_EQ(c.model->lastErrorMessage(), "Select the same recovery folder to continue cleanup.");
    EXPECT_THAT(c.fixture.folderPicker.panels, SizeIs(2));

    // Both chosen again: saved with new bookmarks, requested, queued and run at once.
    c.fixture.folderPicker.answers = {folderA, folderB};
    c.request();
    // The picker keeps its panels across requests: one declined, one answered wrongly, then two
    // accepted make four. Index 3 is therefore the panel for B in the last request.
    ASSERT_THAT(c.fixture.folderPicker.panels, SizeIs(4));
    EXPECT_EQ(c.fixture.folderPicker.panels[3].directory, folderB);
    EXPECT_EQ(c.fixture.services->calls("replaceSource"), 2);
    EXPECT_EQ(c.model->bannerMessage(), "Requested cleanup for tracked recovery artifacts.");
    // The error left by the wrong folder is gone after the request that succeeded.
    EXPECT_FALSE(c.model->lastErrorMessage().has_value());
    const auto requests = c.fixture.container->protectedActionRequestRepository().list();
    // Panels follow the path order, but requests follow the load order, so B, with the older
    // record, is queued first.
    ASSERT_THAT(requests, SizeIs(2));
    EXPECT_EQ(requests[0].cleanupRecordID, recordB.id) << "in load order";
    EXPECT_EQ(requests[0].sourceID, sourceB.id);
    EXPECT_NE(requests[0].status, ProtectedActionStatus::queued) << "the model's own processor ran them";
    EXPECT_NE(c.state(recordA), RecoveryArtifactCleanupState::scheduled);
}

TEST(AppModelRecoveryFilesTests, EachFolderAskedAboutIsSavedThoughTheSourcesWereReorderedMeanwhile) {
    Cleanup c;
    const auto [folderA, folderB, sourceA, sourceB, recordA, recordB] = c.twoFoldersNeedingPermission();

    // While the first panel is open another folder is saved in front of both, and refreshes run
    // under each panel.
    const auto first = c.fixture.folder / "0 First";
    std::filesystem::create_directories(first);
    // Called while a panel is open, with that panel already counted. The count of 1 limits the
    // saving to the first panel, so both calls see three sources after their refresh.
    c.fixture.folderPicker.whileOpen = [&](const FolderPanel&) {
        if (c.fixture.folderPicker.panels.size() == 1) {
            c.fixture.addSource(RecoverySourceType::customFolder, first);
        }
        c.fixture.refresh(c.model);
        EXPECT_EQ(c.model->recoverySources().size(), 3U);
    };
    c.fixture.folderPicker.answers = {folderA, folderB};
    c.request();

    ASSERT_THAT(c.fixture.folderPicker.panels, SizeIs(2));
    EXPECT_EQ(c.fixture.folderPicker.panels[0].directory, folderA);
    EXPECT_EQ(c.fixture.folderPicker.panels[1].directory, folderB);
    EXPECT_EQ(c.model->bannerMessage(), "Requested cleanup for tracked recovery artifacts.");
    // Keyed by identifier, because positions in the list have changed. A position remembered from
    // before the panel would have saved a folder under the wrong source, and the path stored for
    // that identifier would differ below.
    std::map<UUID, std::string> stored;
    for (const auto& source : c.fixture.container->recoverySourceRepository().listSources()) {
        stored[source.id] = source.displayPath;
    }
    ASSERT_EQ(stored.size(), 3U);
    EXPECT_EQ(stored.at(sourceA.id), folderA.native());
    EXPECT_EQ(stored.at(sourceB.id), folderB.native());
}

TEST(AppModelRecoveryFilesTests, RemovedSourceWithItsFolderLeftIsRequestedUnderTheRecordsOwnSource) {
    Cleanup c;
    const auto folder = c.fixture.folder / "Old";
    std::filesystem::create_directories(folder);
    // The source identifier is unknown, as in the unmatched case, but here the folder still
    // exists. That difference lets the request go ahead under the identifier the record carries.
    const auto record = c.track(folder / "a.asd", UUID::random());
    c.request();
    EXPECT_THAT(c.fixture.folderPicker.panels, IsEmpty()) << "no saved folder to choose again";
    const auto requests = c.fixture.container->protectedActionRequestRepository().list();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].sourceID, record.sourceID);
    // Outside the bundle nothing is loaded.
    AppModelFixture fixture;
    // This model treats itself as running outside the application bundle. The request must stop
    // with the development build message before it asks for any records, as the zero count below
    // shows.
    auto model = fixture.makeModel({.bundledAppLaunchOverride = false});
    fixture.run(model, model->requestRecoveryArtifactCleanup());
    EXPECT_EQ(model->lastErrorMessage(), std::string(AppModel::developmentBuildMessage));
    EXPECT_EQ(fixture.services->calls("actionableCleanupRecords"), 0);
}

// MARK: Saving chosen folders.

TEST(AppModelRecoveryFilesTests, SavingAFolderCreatesOrRepointsItsSource) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    const auto first = fixture.folder / "First";
    const auto second = fixture.folder / "Second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    // Runs one save to its end and returns what it reported. The result starts as false, so a save
    // that never finishes can't pass for a success; passing no identifier creates a source,
    // passing one repoints it.
    const auto run = [&](std::filesystem::path url, std::optional<UUID> replacing) {
        auto result = std::make_shared<bool>(false);
        struct Runner {
            static MainTask<> run(AppModel& m, std::filesystem::path u, std::optional<UUID> r,
                                  std::shared_ptr<bool> out) {
                *out =
                    co_await m.persistRecoverySource(std::move(u), RecoverySourceType::customFolder, true, r);
            }
        };
        fixture.run(model, Runner::run(*model, std::move(url), replacing, result));
        return *result;
    };

    // The path as given (not standardized) is saved; the bookmark leads to the folder.
    const auto given = fixture.folder / "Second" / ".." / "First";
    EXPECT_TRUE(run(given, std::nullopt));
    EXPECT_EQ(model->bannerMessage(), "Added recovery folder.");
    ASSERT_THAT(model->recoverySources(), SizeIs(1)) << "refreshed";
    // A copy, not a reference: the saves below refresh the list, and the identifier is needed
    // after that.
    auto source = model->recoverySources()[0];
    EXPECT_EQ(source.displayPath, given.native());
    EXPECT_TRUE(source.bookmarkData.has_value());
    EXPECT_EQ(source.status, RecoverySourceStatus::paused);
    EXPECT_TRUE(source.enabled);

    // Passing the identifier changes the existing source in place: the list keeps one entry with
    // the same identifier and a new path.
    EXPECT_TRUE(run(second, source.id));
    EXPECT_EQ(model->bannerMessage(), "Updated recovery folder.");
    ASSERT_THAT(model->recoverySources(), SizeIs(1));
    EXPECT_EQ(model->recoverySources()[0].id, source.id);
    EXPECT_EQ(model->recoverySources()[0].displayPath, second.native());

    // A folder given with a trailing "/" is saved as that folder, reported and refreshed.
    model->bannerMessage.set("Earlier.");
    EXPECT_TRUE(run(first.native() + "/", source.id));
    EXPECT_EQ(model->bannerMessage(), "Updated recovery folder.");
    EXPECT_FALSE(model->lastErrorMessage().has_value());
    ASSERT_THAT(model->recoverySources(), SizeIs(1));
    // The path is stored without its trailing "/", unlike the ".." above, which was kept as given.
    EXPECT_EQ(model->recoverySources()[0].displayPath, first.native()) << "refreshed";

    // A folder that cannot be bookmarked is saved without one, with a warning in the runtime log.
    EXPECT_TRUE(run(fixture.folder / "Missing", std::nullopt));
    const auto warnings = fixture.log("reauthorize_source");
    ASSERT_THAT(warnings, SizeIs(1));
    EXPECT_EQ(warnings[0].severity, "WARNING");
    EXPECT_TRUE(warnings[0].details.count("source_path") && warnings[0].details.count("error"));
    ASSERT_THAT(model->recoverySources(), SizeIs(2));
    EXPECT_FALSE(model->recoverySources()[1].bookmarkData.has_value());
}

TEST(AppModelRecoveryFilesTests, RepointingASourceThatIsGoneFailsWithoutAdvancing) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    const auto folder = fixture.folder / "Recovery";
    std::filesystem::create_directories(folder);
    // A marker text: finding it unchanged afterwards shows that the failed save did not announce
    // anything.
    model->bannerMessage.set("Earlier.");
    // Loading the settings is part of a refresh, so an unchanged count serves as proof that none
    // ran.
    const auto refreshes = fixture.services->calls("loadSettings");
    struct Runner {
        static MainTask<> run(AppModel& m, std::filesystem::path u, std::shared_ptr<bool> out) {
            *out = co_await m.persistRecoverySource(std::move(u), RecoverySourceType::customFolder, false,
                                                    UUID::random());
        }
    };
    // Starts as true, so the false checked below must have been written by the coroutine.
    auto result = std::make_shared<bool>(true);
    fixture.run(model, Runner::run(*model, folder, result));
    EXPECT_FALSE(*result);
    EXPECT_EQ(model->bannerMessage(), "Earlier.");
    EXPECT_TRUE(model->lastErrorMessage().has_value());
    // An unknown identifier must not fall back to creating a source.
    EXPECT_THAT(fixture.container->recoverySourceRepository().listSources(), IsEmpty());
    EXPECT_EQ(fixture.services->calls("loadSettings"), refreshes) << "no refresh";

    // A failing save: its error, no refresh.
    fixture.services->fail("createSource", "database is locked");
    auto created = std::make_shared<bool>(true);
    struct CreateRunner {
        static MainTask<> run(AppModel& m, std::filesystem::path u, std::shared_ptr<bool> out) {
            *out = co_await m.persistRecoverySource(std::move(u), RecoverySourceType::customFolder, false,
                                                    std::nullopt);
        }
    };
    fixture.run(model, CreateRunner::run(*model, folder, created));
    EXPECT_FALSE(*created);
    EXPECT_EQ(model->lastErrorMessage(), "database is locked");
    // Compared with the count taken at the start, so neither of the two failed saves led to a
    // refresh.
    EXPECT_EQ(fixture.services->calls("loadSettings"), refreshes);
}

}  // namespace
}  // namespace inkvault
