// What a folder panel, a deletion or a selection was asked for stays what it acts on, though a
// refresh replaces and reorders the model's lists while the panel is open or the read is under way.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using testing::AppModelFixture;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::SizeIs;
using testing::historyIDs;

TEST(AppModelStaleListTests, AFixedFolderWhoseSourceWasRemovedWhileItsPanelWasOpenIsSavedAgain) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    fixture.workspace.install("com.microsoft.Excel", "/usr/share/applications/com.microsoft.Excel.desktop");
    const auto expected =
        fixture.home / "Library/Containers/com.microsoft.Excel/Data/Library/Application Support/Microsoft";
    std::filesystem::create_directories(expected);
    const auto saved = fixture.addSource(RecoverySourceType::excelAutoRecoveryFixed, expected);
    fixture.refresh(model);
    // Copied by value, so it goes on naming the saved source after the refresh below has replaced
    // the model's lists.
    const auto location = model->fixedOfficeRecoveryLocations().at(0);
    ASSERT_EQ(location.source->id, saved.id);

    // Runs while the panel is open: the source leaves the store and the refresh brings the model
    // up to date. The location already handed to the authorization then names a source that no
    // longer exists.
    fixture.folderPicker.whileOpen = [&](const FolderPanel&) {
        fixture.container->recoverySourceRepository().removeSource(saved.id);
        fixture.refresh(model);
    };
    fixture.folderPicker.answers = {expected};
    model->authorizeFixedOfficeRecoveryFolder(location);
    fixture.settle();

    const auto stored = fixture.container->recoverySourceRepository().listSources();
    ASSERT_THAT(stored, SizeIs(1));
    // A different ID shows that a new source was added in place of the removed one. An update
    // aimed at the old ID would find no record to change, although the user did choose the folder.
    EXPECT_NE(stored[0].id, saved.id);
    EXPECT_EQ(stored[0].sourceType, RecoverySourceType::excelAutoRecoveryFixed);
    EXPECT_EQ(model->lastErrorMessage(), std::nullopt);
    EXPECT_EQ(model->bannerMessage(), "Microsoft Excel is now pointed at its fixed AutoRecover folder.");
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
    // The argument is a copy from before the removal, so the model has to learn from the store
    // that the history is gone. The removal above went straight to the repository, which is why
    // the service call count below can be expected to stay at zero.
    fixture.run(model, model->deleteHistory(shown));

    EXPECT_EQ(model->lastErrorMessage(),
              "\"Gamma Notes\" is no longer in Quillstash, so nothing was deleted.");
    EXPECT_EQ(model->bannerMessage(), "Earlier.");
    EXPECT_EQ(fixture.services->calls("deleteHistoryBundle"), 0);
    // Each also holds for an empty list, so this rules out a deletion event without requiring any
    // event to exist.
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
    // Two reads are queued, the one for First ahead of the one for Second. Holding back the oldest
    // lets Second's snapshots be published while First's read is still open; the last settle then
    // lets that read finish.
    model->startTask(model->selectHistory(first.id));
    model->startTask(model->selectHistory(second.id));
    fixture.settleKeepingOldest(1);
    EXPECT_EQ(model->selectedSnapshotID(), newest.id);
    fixture.backgroundExecutor.setRunsInline(true);
    fixture.settle();

    EXPECT_EQ(model->selectedHistoryID(), second.id);
    // First has one snapshot and Second has two, so both the size and the history ID would reveal
    // a late overwrite by First's read.
    EXPECT_THAT(model->snapshotsForSelection(), SizeIs(2));
    EXPECT_THAT(model->snapshotsForSelection(), Each(Field(&SnapshotRecord::historyID, second.id)));
    EXPECT_EQ(model->selectedSnapshotID(), newest.id);
}

}  // namespace
}  // namespace inkvault
