// What a folder panel, a deletion or a selection was asked for stays what it acts on, though a
// refresh replaces and reorders the model's lists while the panel is open or the read is under way.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using testing::historyIDs;
using ::testing::IsEmpty;
using ::testing::SizeIs;

/// An Excel snapshot with its blob in the blob store; the blob holds the snapshot's identifier.
SnapshotRecord storedSnapshot(AppModelFixture& fixture, const DocumentHistory& history, Date acceptedAt) {
    const auto snapshot = fixture.addSnapshot(history, acceptedAt, "excelRecoveryFile");
    const auto blob = fixture.paths.blobURL(snapshot.blobSHA256);
    std::filesystem::create_directories(blob.parent_path());
    std::ofstream(blob) << snapshot.id.uuidString();
    fixture.container->historyRepository().ensureBlobReference(
        {snapshot.blobSHA256, 36, StoragePaths::relativeBlobPath(snapshot.blobSHA256), "present",
         fixture.now()});
    return snapshot;
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

TEST(AppModelStaleListTests, RestoreWritesTheSnapshotItsPanelWasOpenedFor) {
    AppModelFixture fixture;
    const auto budget = fixture.addHistory("Budget");
    const auto shown = storedSnapshot(fixture, budget, fixture.now() - 60);
    const auto letter = fixture.addHistory("Letter");
    storedSnapshot(fixture, letter, fixture.now() - 120);
    auto model = fixture.makeModel();
    fixture.refresh(model);
    ASSERT_EQ(model->selectedSnapshotID(), shown.id);

    // While the panel is open Letter is captured again (it moves to the top), a refresh runs and
    // the user picks Letter in the window.
    fixture.folderPicker.whileOpen = [&](const FolderPanel&) {
        const auto captured = storedSnapshot(fixture, letter, fixture.now());
        fixture.refresh(model);
        ASSERT_THAT(historyIDs(model->histories()), ElementsAre(letter.id, budget.id));
        fixture.run(model, model->selectHistory(letter.id));
        ASSERT_EQ(model->selectedSnapshotID(), captured.id);
    };
    const auto destination = fixture.folder / "Restored";
    fixture.folderPicker.answers = {destination};
    model->restoreSelectedSnapshotCopy();
    fixture.settle();

    const auto operations = fixture.container->recoveryOperationRepository().recentOperations(shown.id, 10);
    ASSERT_THAT(operations, SizeIs(1));
    ASSERT_TRUE(operations[0].artifactPath.has_value()) << operations[0].message;
    EXPECT_EQ(operations[0].status, RecoveryOperationStatus::completed);
    EXPECT_EQ(contents(*operations[0].artifactPath), shown.id.uuidString()) << "the bytes of the shown one";
    EXPECT_EQ(model->selectedHistoryID(), letter.id);
}

TEST(AppModelStaleListTests, CleanupSavesEachFolderItAskedAboutThoughTheSourcesWereReordered) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    const auto folderA = fixture.folder / "A";
    const auto folderB = fixture.folder / "B";
    std::filesystem::create_directories(folderA);
    std::filesystem::create_directories(folderB);
    const auto sourceB = fixture.addSource(RecoverySourceType::customFolder, folderB, true,
                                           RecoverySourceStatus::needsPermission);
    const auto sourceA =
        fixture.addSource(RecoverySourceType::customFolder, folderA, true, RecoverySourceStatus::paused);
    fixture.refresh(model);
    for (const auto& [file, source] :
         {std::pair{folderA / "a.asd", sourceA.id}, {folderB / "b.asd", sourceB.id}}) {
        RecoveryArtifactCleanupRecord record;
        record.id = UUID::random();
        record.snapshotID = UUID::random();
        record.sourceID = source;
        record.artifactPath = file.native();
        record.eligibleAt = fixture.now() - 1;
        record.createdAt = fixture.now() - 700;
        record.updatedAt = record.createdAt;
        fixture.container->recoveryArtifactCleanupRepository().upsert(record);
    }

    // While the first panel is open another folder is saved in front of both, and refreshes run.
    const auto first = fixture.folder / "0 First";
    std::filesystem::create_directories(first);
    fixture.folderPicker.whileOpen = [&](const FolderPanel& panel) {
        if (fixture.folderPicker.panels.size() == 1) {
            fixture.addSource(RecoverySourceType::customFolder, first);
        }
        fixture.refresh(model);
        EXPECT_EQ(model->recoverySources().size(), 3U) << panel.message;
    };
    fixture.folderPicker.answers = {folderA, folderB};
    fixture.run(model, model->requestRecoveryArtifactCleanup());

    ASSERT_THAT(fixture.folderPicker.panels, SizeIs(2));
    EXPECT_EQ(fixture.folderPicker.panels[0].directory, folderA);
    EXPECT_EQ(fixture.folderPicker.panels[1].directory, folderB);
    EXPECT_EQ(model->bannerMessage(), "Requested cleanup for tracked recovery artifacts.");
    const auto stored = fixture.container->recoverySourceRepository().listSources();
    ASSERT_THAT(stored, SizeIs(3));
    for (const auto& source : stored) {
        if (source.id == sourceA.id) {
            EXPECT_EQ(source.displayPath, folderA.native());
        } else if (source.id == sourceB.id) {
            EXPECT_EQ(source.displayPath, folderB.native());
        } else {
            EXPECT_EQ(source.displayPath, first.native()) << "the new folder is left as it was";
        }
    }
}

TEST(AppModelStaleListTests, AFixedFolderWhoseSourceWasRemovedWhileItsPanelWasOpenIsSavedAgain) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    fixture.workspace.install("com.microsoft.Excel", "/usr/share/applications/com.microsoft.Excel.desktop");
    const auto expected =
        fixture.home / "Library/Containers/com.microsoft.Excel/Data/Library/Application Support/Microsoft";
    std::filesystem::create_directories(expected);
    const auto saved = fixture.addSource(RecoverySourceType::excelAutoRecoveryFixed, expected);
    fixture.refresh(model);
    const auto location = model->fixedOfficeRecoveryLocations().at(0);
    ASSERT_EQ(location.source->id, saved.id);

    fixture.folderPicker.whileOpen = [&](const FolderPanel&) {
        fixture.container->recoverySourceRepository().removeSource(saved.id);
        fixture.refresh(model);
    };
    fixture.folderPicker.answers = {expected};
    model->authorizeFixedOfficeRecoveryFolder(location);
    fixture.settle();

    const auto stored = fixture.container->recoverySourceRepository().listSources();
    ASSERT_THAT(stored, SizeIs(1));
    EXPECT_NE(stored[0].id, saved.id);
    EXPECT_EQ(stored[0].sourceType, RecoverySourceType::excelAutoRecoveryFixed);
    EXPECT_EQ(model->lastErrorMessage(), std::nullopt);
    EXPECT_EQ(model->bannerMessage(),
              "Microsoft Excel version unknown is now pointed at its fixed AutoRecover folder.");
}

TEST(AppModelStaleListTests, AHistoryGoneFromTheStoreIsNotReportedAsDeleted) {
    AppModelFixture fixture;
    const auto gamma = fixture.addHistory("Gamma Notes");
    fixture.addSnapshot(gamma, fixture.now() - 10);
    const auto delta = fixture.addHistory("Delta Notes");
    fixture.addSnapshot(delta, fixture.now() - 20);
    auto model = fixture.makeModel();
    fixture.refresh(model);
    const auto shown = model->histories().at(0);
    ASSERT_EQ(shown.id(), gamma.id);
    model->bannerMessage.set("Earlier.");

    // Another process deleted it after the model's last refresh.
    fixture.container->historyRepository().deleteHistoryBundle(gamma.id);
    fixture.run(model, model->deleteHistory(shown));

    EXPECT_EQ(model->lastErrorMessage(),
              "\"Gamma Notes\" is no longer in Quillstash, so nothing was deleted.");
    EXPECT_EQ(model->bannerMessage(), "Earlier.");
    EXPECT_EQ(fixture.services->calls("deleteHistoryBundle"), 0);
    const auto events = fixture.container->healthEventRepository().recentEvents(20);
    EXPECT_THAT(events, Each(Field(&HealthEvent::eventType, ::testing::Ne("history_deleted"))));
    EXPECT_THAT(historyIDs(fixture.container->historyRepository().listHistories()), ElementsAre(delta.id));
}

TEST(AppModelStaleListTests, SnapshotsThatArriveForAnEarlierSelectionAreDropped) {
    AppModelFixture fixture;
    const auto first = fixture.addHistory("First");
    fixture.addSnapshot(first, fixture.now() - 10);
    const auto second = fixture.addHistory("Second");
    const auto newest = fixture.addSnapshot(second, fixture.now() - 20);
    fixture.addSnapshot(second, fixture.now() - 30);
    auto model = fixture.makeModel();
    fixture.refresh(model);

    // The first selection's read ends last.
    fixture.backgroundExecutor.setRunsInline(false);
    model->startTask(model->selectHistory(first.id));
    model->startTask(model->selectHistory(second.id));
    fixture.settleKeepingOldest(1);
    EXPECT_EQ(model->selectedSnapshotID(), newest.id);
    fixture.backgroundExecutor.setRunsInline(true);
    fixture.settle();

    EXPECT_EQ(model->selectedHistoryID(), second.id);
    EXPECT_THAT(model->snapshotsForSelection(), SizeIs(2));
    EXPECT_THAT(model->snapshotsForSelection(), Each(Field(&SnapshotRecord::historyID, second.id)));
    EXPECT_EQ(model->selectedSnapshotID(), newest.id);
}

}  // namespace
}  // namespace inkvault
