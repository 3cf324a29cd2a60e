/*
 * Checks how the model's preview and recovery operations for the selected snapshot are loaded,
 * published, logged and timed out. Tests seed the fixture's repositories, let a refresh or a
 * loader task read them, then inspect the model's properties, the service call counts and the log
 * of written fields. The loader remembers which snapshot its preview was prepared for; that ID,
 * together with the shown error, decides whether a later load reads again. Where timing matters,
 * the background executor queues its work so that the selection can change while a read is under
 * way.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The pending text is published through the error property, but unlike a real explanation it does
// not stop later reads.
const std::string pending(AppModel::previewPendingText);

/// A history of three snapshots (newest first: `newest`, `middle`, `oldest`), refreshed once, so the
/// model has it selected with its newest snapshot.
struct SelectedHistory {
    // The snapshots are stored before the model exists, so the single refresh finds all three, and
    // their times lie 100 apart to fix the order. No preview is saved, so construction leaves the
    // newest prepared with the pending text and one preview read already counted.
    explicit SelectedHistory(const std::string& sourceKind = "wordRecoveryFile") {
        history = fixture.addHistory("Report");
        oldest = fixture.addSnapshot(history, fixture.now() - 300, sourceKind);
        middle = fixture.addSnapshot(history, fixture.now() - 200, sourceKind);
        newest = fixture.addSnapshot(history, fixture.now() - 100, sourceKind);
        model = fixture.makeModel();
        fixture.refresh(model);
    }

    void select(const SnapshotRecord& snapshot) { model->selectedSnapshotID.set(snapshot.id); }
    void loadPreview() {
        fixture.run(model, AppModelTestPeer::selectedSnapshotLoader(*model).loadSelectedSnapshotPreview());
    }
    void loadOperations() {
        fixture.run(
            model, AppModelTestPeer::selectedSnapshotLoader(*model).loadSelectedSnapshotRecoveryOperations());
    }

    // Members are destroyed in reverse order, so this struct lets go of its model before the
    // fixture goes away. Keep the fixture declared first.
    AppModelFixture fixture;
    DocumentHistory history;
    SnapshotRecord oldest, middle, newest;
    std::shared_ptr<AppModel> model;
};

TEST(AppModelSelectedSnapshotTests, PreviewPendingIsReadAgainUntilItIsShown) {
    SelectedHistory h;
    EXPECT_EQ(h.model->selectedSnapshotID(), h.newest.id);
    EXPECT_EQ(h.model->selectedSnapshotPreviewError(), pending);
    EXPECT_EQ(AppModelTestPeer::selectedSnapshotLoader(*h.model).preparedPreviewSnapshotID(), h.newest.id);
    EXPECT_FALSE(h.model->selectedSnapshotPreviewIsLoading());
    const auto reads = h.fixture.services->calls("preview");

    h.fixture.refresh(h.model);
    EXPECT_EQ(h.fixture.services->calls("preview"), reads + 1)
        << "a pending preview is read by every refresh";

    h.fixture.savePreview(h.newest.id, SnapshotPreviewKind::text, "Quarterly numbers");
    h.fixture.refresh(h.model);
    EXPECT_FALSE(h.model->selectedSnapshotPreviewError().has_value());
    EXPECT_FALSE(h.model->selectedSnapshotPreviewLines().empty());
    const auto shown = h.fixture.services->calls("preview");

    // Remembers the length of the write log so that the slice below holds what this load wrote.
    // That must be exactly one write of the loading flag: lines, mode, notice and error are not
    // written again when the prepared preview is already shown.
    const auto writes = h.fixture.writes.size();
    h.loadPreview();
    EXPECT_EQ(h.fixture.services->calls("preview"), shown) << "what is shown is final";
    EXPECT_THAT(
        std::vector(h.fixture.writes.begin() + static_cast<std::ptrdiff_t>(writes), h.fixture.writes.end()),
        ElementsAre(AppModelField::selectedSnapshotPreviewIsLoading));
}

TEST(AppModelSelectedSnapshotTests, StoredPreviewKindsAndTheirExplanations) {
    struct Case {
        const char* name;
        SnapshotPreviewKind kind;
        std::optional<std::string> notice;
        std::optional<std::string> publishedNotice;
        std::optional<std::string> explanation;
    };
    using enum SnapshotPreviewKind;
    // An empty preview keeps its fixed sentence as the explanation even when a notice is stored,
    // and the notice is published beside it. For an unreadable one the stored notice becomes the
    // explanation too, and the general sentence is used when there is no notice.
    const Case cases[] = {
        {"empty with a notice", empty, "Only images.", "Only images.",
         "This snapshot did not contain readable preview text."},
        {"empty", empty, std::nullopt, std::nullopt, "This snapshot did not contain readable preview text."},
        {"unreadable with a notice", unreadable, "The archive is damaged.", "The archive is damaged.",
         "The archive is damaged."},
        {"unreadable", unreadable, std::nullopt, std::nullopt,
         "Quillstash could not render a safe preview for this snapshot."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own history because an explanation is final: in a shared model the
        // second case would still show the first one's result.
        SelectedHistory h;
        h.fixture.savePreview(h.newest.id, c.kind, std::nullopt, c.notice);
        h.fixture.refresh(h.model);
        EXPECT_THAT(h.model->selectedSnapshotPreviewLines(), IsEmpty());
        EXPECT_EQ(h.model->selectedSnapshotPreviewMode(), SnapshotPreviewDisplayMode::fullDocument);
        EXPECT_EQ(h.model->selectedSnapshotPreviewNotice(), c.publishedNotice);
        EXPECT_EQ(h.model->selectedSnapshotPreviewError(), c.explanation);
        const auto reads = h.fixture.services->calls("preview");
        h.fixture.refresh(h.model);
        EXPECT_EQ(h.fixture.services->calls("preview"), reads) << "an explanation is final";
    }
}

TEST(AppModelSelectedSnapshotTests, TextPreviewIsComparedWithThePreviousSnapshot) {
    SelectedHistory h;
    h.fixture.savePreview(h.newest.id, SnapshotPreviewKind::text, "Second draft");
    h.fixture.savePreview(h.middle.id, SnapshotPreviewKind::text, "First draft");
    h.fixture.savePreview(h.oldest.id, SnapshotPreviewKind::text, "Outline");
    EXPECT_EQ(AppModelTestPeer::selectedSnapshotLoader(*h.model).previousSnapshot(h.newest.id), h.middle);
    EXPECT_EQ(AppModelTestPeer::selectedSnapshotLoader(*h.model).previousSnapshot(h.oldest.id), std::nullopt)
        << "the oldest has no previous snapshot";
    EXPECT_EQ(AppModelTestPeer::selectedSnapshotLoader(*h.model).previousSnapshot(UUID::random()),
              std::nullopt);

    h.loadPreview();
    // The expected content is built from the repository's own previews, so the check is about
    // which snapshots are paired, newest with middle, and not about how the comparison itself
    // turns out.
    const auto expected =
        makeSnapshotPreviewContent(*h.fixture.container->historyRepository().preview(h.newest.id), h.middle,
                                   h.fixture.container->historyRepository().preview(h.middle.id));
    EXPECT_EQ(h.model->selectedSnapshotPreviewMode(), expected.mode);
    EXPECT_EQ(h.model->selectedSnapshotPreviewNotice(), expected.notice);
    ASSERT_EQ(h.model->selectedSnapshotPreviewLines().size(), expected.lines.size());
    EXPECT_EQ(h.fixture.services->calls("preview"), 3) << "the refresh's pending read, then both previews";

    // The oldest snapshot is compared with nothing; a previous snapshot without a preview is passed on.
    for (const auto* snapshot : {&h.oldest, &h.middle}) {
        // Each selected snapshot differs from the one prepared before it, so the load has to
        // prepare it afresh. For the oldest, both the previous snapshot and its preview are empty;
        // for the middle, the previous one is the oldest.
        h.select(*snapshot);
        h.loadPreview();
        EXPECT_EQ(AppModelTestPeer::selectedSnapshotLoader(*h.model).preparedPreviewSnapshotID(),
                  snapshot->id);
        const auto previous =
            AppModelTestPeer::selectedSnapshotLoader(*h.model).previousSnapshot(snapshot->id);
        const auto content = makeSnapshotPreviewContent(
            *h.fixture.container->historyRepository().preview(snapshot->id), previous,
            previous ? h.fixture.container->historyRepository().preview(previous->id) : std::nullopt);
        EXPECT_EQ(h.model->selectedSnapshotPreviewMode(), content.mode);
        EXPECT_EQ(h.model->selectedSnapshotPreviewNotice(), content.notice);
    }
}

TEST(AppModelSelectedSnapshotTests, SelectionChangeDuringAReadPublishesNothingNotEvenAFailure) {
    for (const bool readFails : {false, true}) {
        SCOPED_TRACE(readFails ? "the read fails" : "the read succeeds");
        SelectedHistory h;
        h.select(h.middle);
        // With inline running off, the read waits in the background queue. Running the main
        // executor alone brings the task as far as raising the loading flag and queueing that
        // single read, which is the window in which the selection changes.
        h.fixture.backgroundExecutor.setRunsInline(false);
        h.model->startTask(AppModelTestPeer::selectedSnapshotLoader(*h.model).loadSelectedSnapshotPreview());
        h.fixture.mainExecutor.runUntilIdle();
        EXPECT_TRUE(h.model->selectedSnapshotPreviewIsLoading());
        ASSERT_EQ(h.fixture.backgroundExecutor.pendingCount(), 1u);

        h.select(h.oldest);
        // Taken after the selection change and before the read runs. An equal count later means
        // that the outdated load wrote no field at all, not even the loading flag.
        const auto writes = h.fixture.writes.size();
        if (readFails) {
            h.fixture.services->fail("preview", "database is locked");
        }
        h.fixture.settle();
        EXPECT_EQ(h.fixture.writes.size(), writes);
        EXPECT_THAT(h.fixture.log("snapshot_preview_failed"), IsEmpty());
        EXPECT_EQ(AppModelTestPeer::selectedSnapshotLoader(*h.model).preparedPreviewSnapshotID(),
                  h.newest.id);
    }
}

TEST(AppModelSelectedSnapshotTests, FailedReadIsExplainedLoggedAndNotRetriedForTheSameSnapshot) {
    SelectedHistory h;
    h.fixture.savePreview(h.newest.id, SnapshotPreviewKind::text, "Second draft");
    h.select(h.newest);
    h.fixture.services->fail("preview", "disk I/O error");
    // The constructor's refresh has already prepared the newest snapshot. These two calls take
    // that state down, so the load below reads afresh and meets the arranged failure.
    AppModelTestPeer::selectedSnapshotLoader(*h.model).resetSelectedSnapshotPreview(std::nullopt);
    AppModelTestPeer::selectedSnapshotLoader(*h.model).clearSelectedSnapshotPreview();
    h.loadPreview();
    EXPECT_EQ(h.model->selectedSnapshotPreviewError(), "disk I/O error");
    EXPECT_THAT(h.model->selectedSnapshotPreviewLines(), IsEmpty());
    EXPECT_FALSE(h.model->selectedSnapshotPreviewIsLoading());
    // A failed read still records its snapshot as prepared, which keeps later refreshes from
    // repeating it for the same snapshot.
    EXPECT_EQ(AppModelTestPeer::selectedSnapshotLoader(*h.model).preparedPreviewSnapshotID(), h.newest.id);
    const auto entries = h.fixture.log("snapshot_preview_failed");
    ASSERT_THAT(entries, SizeIs(1));
    EXPECT_EQ(entries[0].severity, "WARNING");
    EXPECT_EQ(entries[0].message, "Preparing a snapshot preview failed.");
    EXPECT_EQ(entries[0].details,
              (std::map<std::string, std::string>{{"snapshot_id", h.newest.id.uuidString()},
                                                  {"file_name", "Report.docx"},
                                                  {"error", "disk I/O error"}}));

    // The service works again, so a retry would succeed and replace the error. The unchanged count
    // and text show that the refresh did not try: this error is not the pending text, so it counts
    // as final.
    h.fixture.services->heal("preview");
    const auto reads = h.fixture.services->calls("preview");
    h.fixture.refresh(h.model);
    EXPECT_EQ(h.fixture.services->calls("preview"), reads);
    EXPECT_EQ(h.model->selectedSnapshotPreviewError(), "disk I/O error");

    // Nothing selected clears everything.
    h.model->selectedSnapshotID.set(std::nullopt);
    h.loadPreview();
    EXPECT_FALSE(h.model->selectedSnapshotPreviewError().has_value());
    EXPECT_FALSE(h.model->selectedSnapshotPreviewNotice().has_value());
    EXPECT_FALSE(h.model->selectedSnapshotPreviewIsLoading());
    EXPECT_FALSE(AppModelTestPeer::selectedSnapshotLoader(*h.model).preparedPreviewSnapshotID().has_value());
}

TEST(AppModelSelectedSnapshotTests, ResetLeavesThePreparedSnapshotAlone) {
    SelectedHistory h;
    AppModelTestPeer::selectedSnapshotLoader(*h.model).resetSelectedSnapshotPreview(h.newest.id);
    EXPECT_EQ(h.model->selectedSnapshotPreviewError(), pending)
        << "prepared for that snapshot: nothing changes";
    // Middle is not the prepared snapshot, so the old text goes and the loading flag is raised
    // ahead of the read. The prepared ID must still say newest; if reset moved it to middle, a
    // following load could take middle for already prepared.
    AppModelTestPeer::selectedSnapshotLoader(*h.model).resetSelectedSnapshotPreview(h.middle.id);
    EXPECT_FALSE(h.model->selectedSnapshotPreviewError().has_value());
    EXPECT_TRUE(h.model->selectedSnapshotPreviewIsLoading());
    EXPECT_EQ(AppModelTestPeer::selectedSnapshotLoader(*h.model).preparedPreviewSnapshotID(), h.newest.id);
    AppModelTestPeer::selectedSnapshotLoader(*h.model).resetSelectedSnapshotPreview(std::nullopt);
    EXPECT_FALSE(h.model->selectedSnapshotPreviewIsLoading());
}

TEST(AppModelSelectedSnapshotTests, LatestStalledOperationIsFailedAtItsTimeout) {
    using enum RecoveryOperationKind;
    using enum RecoveryOperationStatus;
    struct Case {
        RecoveryOperationKind kind;
        RecoveryOperationStatus status;
        double age;
        // Empty means that the operation must be left alone. Otherwise the same text is expected
        // on the operation and on its queued request.
        std::optional<std::string> message;
    };
    const std::string stalledWord =
        "Recover Through Word stalled after placing the artifact in Word's recovery folder. Try Recover "
        "Through Word "
        "again or reopen Word.";
    // The limit depends on kind and status. A restore of age 30 is left alone and one of age 31
    // fails; a recovery already copied to the folder is left alone at 119 and fails at 121.
    // Operations opened in Word, completed or failed are left alone even at 100,000.
    const Case cases[] = {
        {restoreCopy, queued, 30, std::nullopt},
        {restoreCopy, queued, 31, "Restore as Copy timed out before it started. Try Restore as Copy again."},
        {restoreCopy, running, 30, std::nullopt},
        {restoreCopy, running, 31, "Restore as Copy took too long to finish. Try Restore as Copy again."},
        {recoverThroughWord, queued, 121,
         "Recover Through Word timed out before Quillstash started the recovery handoff. Try Recover Through "
         "Word "
         "again."},
        {recoverThroughWord, running, 121,
         "Recover Through Word timed out while Quillstash was preparing the recovery artifact. Try Recover "
         "Through "
         "Word again."},
        {recoverThroughWord, copiedToRecoveryFolder, 119, std::nullopt},
        {recoverThroughWord, copiedToRecoveryFolder, 121, stalledWord},
        {recoverThroughWord, openedInWord, 100'000, std::nullopt},
        {recoverThroughWord, completed, 100'000, std::nullopt},
        {restoreCopy, failed, 100'000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)) + " " + std::string(rawValue(c.status)) + " " +
                     std::to_string(c.age));
        SelectedHistory h;
        const auto operation = h.fixture.addOperation(h.newest, c.kind, c.status, h.fixture.now() - c.age);
        // The request has the recovery kind in every case, even beside a restore, so the failure
        // has to reach it through the operation ID and not through a matching kind.
        const auto request = h.fixture.container->protectedActionRequestRepository().enqueue(
            ProtectedActionKind::recoverThroughWord, h.newest.sourceID, h.newest.id, operation.id,
            std::nullopt);
        h.loadOperations();

        ASSERT_THAT(h.model->selectedSnapshotRecoveryOperations(), SizeIs(1));
        const auto shown = h.model->selectedSnapshotRecoveryOperations().front();
        const auto stored =
            h.fixture.container->protectedActionRequestRepository().list(std::nullopt, std::nullopt);
        const auto entries = h.fixture.log("snapshot_recovery_operation_timed_out");
        if (!c.message) {
            EXPECT_EQ(shown, operation) << "shown unchanged";
            EXPECT_EQ(stored.front().status, ProtectedActionStatus::queued);
            EXPECT_THAT(entries, IsEmpty());
            continue;
        }
        // A timeout changes two records, the operation and its request. If the request stayed
        // queued, the two would disagree about the same piece of work.
        EXPECT_EQ(shown.status, failed) << "the list is read again after the change";
        EXPECT_EQ(shown.message, *c.message);
        EXPECT_EQ(shown.artifactPath, operation.artifactPath);
        EXPECT_EQ(stored.front().status, ProtectedActionStatus::failed);
        EXPECT_EQ(stored.front().errorMessage, c.message);
        ASSERT_THAT(entries, SizeIs(1));
        EXPECT_EQ(entries[0].severity, "WARNING");
        EXPECT_EQ(entries[0].message, "A recovery operation timed out and was marked failed.");
        // The status logged is the one the operation had before it was failed: for a timed-out
        // running restore the entry carries the value of running, although the operation shown now
        // says failed.
        EXPECT_EQ(entries[0].details,
                  (std::map<std::string, std::string>{{"snapshot_id", h.newest.id.uuidString()},
                                                      {"operation_id", operation.id.uuidString()},
                                                      {"kind", std::string(rawValue(c.kind))},
                                                      {"status", std::string(rawValue(c.status))}}));
        EXPECT_EQ(request.id, stored.front().id);
    }
}

TEST(AppModelSelectedSnapshotTests, TimedOutRecoveryNamesTheSnapshotsOwnApplication) {
    struct Case {
        const char* sourceKind;
        const char* application;
    };
    for (const auto& c : {Case{"excelRecoveryFile", "Excel"}, Case{"powerpointRecoveryFile", "PowerPoint"},
                          Case{"wordRecoveryFile", "Word"}}) {
        SCOPED_TRACE(c.application);
        SelectedHistory h(c.sourceKind);
        // The kind is recoverThroughWord for all three, so the application in the message must
        // come from the snapshot's source kind. Age 121 with the copied status selects the stalled
        // message, which names the application four times.
        h.fixture.addOperation(h.newest, RecoveryOperationKind::recoverThroughWord,
                               RecoveryOperationStatus::copiedToRecoveryFolder, h.fixture.now() - 121);
        h.loadOperations();
        const std::string app = c.application;
        EXPECT_EQ(h.model->selectedSnapshotRecoveryOperations().front().message,
                  "Recover Through " + app + " stalled after placing the artifact in " + app +
                      "'s recovery folder. Try Recover Through " + app + " again or reopen " + app + ".");
    }
}

TEST(AppModelSelectedSnapshotTests, OnlyTheLatestOperationIsExaminedAndAtMostFiveAreShown) {
    SelectedHistory h;
    const auto stale = h.fixture.addOperation(h.newest, RecoveryOperationKind::restoreCopy,
                                              RecoveryOperationStatus::running, h.fixture.now() - 500);
    // These five are dated from now - 100 to now - 96, all later than the running one at now -
    // 500, which is well past its limit and would be failed if it were examined. Of the six
    // stored, the running one is the sixth and drops off the list; the first shown is the one from
    // i = 4.
    for (int i = 0; i < 5; ++i) {
        h.fixture.addOperation(h.newest, RecoveryOperationKind::restoreCopy,
                               RecoveryOperationStatus::completed, h.fixture.now() - 100 + i);
    }
    h.loadOperations();
    const auto& shown = h.model->selectedSnapshotRecoveryOperations();
    ASSERT_THAT(shown, SizeIs(5));
    EXPECT_EQ(shown.front().updatedAt, h.fixture.now() - 96) << "most recently updated first";
    EXPECT_EQ(h.fixture.container->recoveryOperationRepository().operation(stale.id), stale)
        << "an older stalled operation stays as it is";

    h.model->selectedSnapshotID.set(std::nullopt);
    h.loadOperations();
    EXPECT_THAT(h.model->selectedSnapshotRecoveryOperations(), IsEmpty());
}

TEST(AppModelSelectedSnapshotTests,
     OperationsOfASnapshotNoLongerSelectedAreNotPublishedNorTheirFailureLogged) {
    SelectedHistory h;
    h.fixture.addOperation(h.newest, RecoveryOperationKind::restoreCopy, RecoveryOperationStatus::completed,
                           h.fixture.now());
    for (const bool readFails : {false, true}) {
        SCOPED_TRACE(readFails);
        // Both passes share one model, and the previous pass ended on middle, so the selection has
        // to be put back to newest.
        h.select(h.newest);
        // Queues the read so that the selection can move to middle while the load for newest is
        // under way. Inline running is restored at the end of the pass for the direct load after
        // the loop.
        h.fixture.backgroundExecutor.setRunsInline(false);
        h.model->startTask(
            AppModelTestPeer::selectedSnapshotLoader(*h.model).loadSelectedSnapshotRecoveryOperations());
        h.fixture.mainExecutor.runUntilIdle();
        h.select(h.middle);
        if (readFails) {
            h.fixture.services->fail("recentOperations", "database is locked");
        }
        const auto writes = h.fixture.writes.size();
        h.fixture.settle();
        h.fixture.backgroundExecutor.setRunsInline(true);
        EXPECT_EQ(h.fixture.writes.size(), writes);
    }
    EXPECT_THAT(h.fixture.log("snapshot_recovery_operations_failed"), IsEmpty());

    // For the selected snapshot a failure empties the list and is logged.
    h.loadOperations();
    // The failure arranged in the second pass is still in force and middle is still selected, so
    // this load fails for the current snapshot and, unlike the dropped ones, is logged with its
    // ID.
    const auto entries = h.fixture.log("snapshot_recovery_operations_failed");
    ASSERT_THAT(entries, SizeIs(1));
    EXPECT_EQ(entries[0].message, "Loading recovery operations for a snapshot failed.");
    EXPECT_EQ(entries[0].details.at("snapshot_id"), h.middle.id.uuidString());
    EXPECT_EQ(entries[0].details.at("error"), "database is locked");
    EXPECT_THAT(h.model->selectedSnapshotRecoveryOperations(), IsEmpty());
}

}  // namespace
}  // namespace inkvault
