/*
 * Checks the rules behind the snapshot inspector: a SnapshotInspectorInput goes in, and labels,
 * history buttons, rows and header text come out as plain values that can be compared. Most tests
 * fill the input by hand with the small builders below; the last one reads it from an app model,
 * which covers the path from stored records to labels. Whether the history is expanded is a
 * separate argument of the history function, and the state object that remembers such a flag
 * across selections has its own test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultApp/views/SnapshotInspectorRules.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using enum RecoveryHistoryAction;

SnapshotRecord wordSnapshot() {
    SnapshotRecord snapshot;
    snapshot.id = UUID::random();
    snapshot.sourceID = UUID::random();
    snapshot.sourceKind = "wordRecoveryFile";
    // The label test expects "Report.asd" for this name, so the "AutoRecovery save of " prefix is
    // there to be stripped for display while the stored name keeps it.
    snapshot.fileName = "AutoRecovery save of Report.asd";
    snapshot.blobSHA256 = std::string(64, 'a');
    // Chosen to need rounding: 1,536,000 bytes must come out as "1.5 MB", with one decimal.
    snapshot.byteSize = 1'536'000;
    snapshot.acceptedAt = Date(1'800'000'000);
    return snapshot;
}

// The operation is completed in each case, so the artifact path is what varies between callers.
// Passing nullopt stands for a run that placed no file, and then no reveal button is expected.
RecoveryOperation operationWithArtifact(RecoveryOperationKind kind, std::optional<std::string> artifactPath) {
    RecoveryOperation operation;
    operation.id = UUID::random();
    operation.kind = kind;
    operation.status = RecoveryOperationStatus::completed;
    operation.message = "Done.";
    operation.artifactPath = std::move(artifactPath);
    return operation;
}

// Keeps only the titles, in order, so the action table can be written as plain strings. Whether a
// button is enabled gets lost here and is compared in the next test instead.
std::vector<std::string> titles(const std::vector<RecoveryHistoryButton>& buttons) {
    std::vector<std::string> result;
    for (const auto& button : buttons) {
        result.push_back(button.title);
    }
    return result;
}

TEST(SnapshotInspectorViewTests, LabelsWithAndWithoutTheSnapshotsSource) {
    // The expected time text depends on language and time zone. In UTC, 1'800'000'000 is 8:00 on
    // January 15, 2027, and the space before AM is the narrow no-break U+202F, so an ordinary
    // space would fail the comparison.
    testing::useEnglishInUTC();
    const auto snapshot = wordSnapshot();
    RecoverySource source;
    source.id = snapshot.sourceID;
    source.displayPath = "/home/ada/Documents/WordAutorecovery";
    source.sourceType = RecoverySourceType::customFolder;
    // Same path and type under a different id, so the id is the one thing that ties a source to
    // the snapshot.
    RecoverySource other = source;
    other.id = UUID::random();

    SnapshotInspectorInput input;
    input.snapshot = snapshot;
    input.recoverySources = {other, source};
    const std::vector<MetadataLabel> stored{
        {"Snapshot Time", "Jan 15, 2027, 8:00\u202fAM"},
        {"File Name", "Report.asd"},
        {"Hash", std::string(64, 'a')},
        {"Size", "1.5 MB"},
        {"Source Kind", "wordRecoveryFile"},
    };
    // The vectors are compared element by element, so the source labels must follow the five
    // stored ones, path first and type second.
    auto withSource = stored;
    withSource.push_back({"Recovery Source", "/home/ada/Documents/WordAutorecovery"});
    withSource.push_back({"Source Type", "Custom Folder"});
    EXPECT_EQ(snapshotDetailInspectorPresentation(input).labels, withSource);

    input.recoverySources = {other};
    // The input already holds its own copy, so changing the id here yields a second, distinct
    // source. One would not do: the model test at the end shows a lone folder standing in for a
    // missing source.
    other.id = UUID::random();
    input.recoverySources.push_back(other);  // two other folders, neither enabled: no stand-in
    EXPECT_EQ(snapshotDetailInspectorPresentation(input).labels, stored)
        << "a removed source shows no source labels";

    const auto empty = snapshotDetailInspectorPresentation({});
    EXPECT_FALSE(empty.hasSnapshot);
    EXPECT_THAT(empty.labels, IsEmpty());
}

TEST(SnapshotInspectorViewTests, ActionRowByArtifactAndApplication) {
    struct Case {
        const char* name;
        std::string sourceKind;
        std::optional<std::string> artifactPath;
        std::vector<std::string> buttons;
    };
    // The source kind decides the folder and open-again buttons, and the artifact path decides the
    // reveal button. With both present the reveal button comes first; with neither the row is
    // empty.
    const Case cases[] = {
        {"word with a placed file",
         "wordRecoveryFile",
         "/tmp/Report.docx",
         {"Reveal Recovery Artifact", "Open AutoRecovery Folder", "Open in Word Again"}},
        {"excel without a file",
         "excelRecoveryFile",
         std::nullopt,
         {"Open AutoRecovery Folder", "Open in Excel Again"}},
        {"other kind with a file", "customFile", "/tmp/Copy.docx", {"Reveal Recovery Artifact"}},
        {"other kind without a file", "customFile", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SnapshotInspectorInput input;
        input.snapshot = wordSnapshot();
        input.snapshot->sourceKind = c.sourceKind;
        input.application = fromSnapshotSourceKind(c.sourceKind);
        input.latestOperation = operationWithArtifact(RecoveryOperationKind::restoreCopy, c.artifactPath);
        // Latest operation and list are kept in step because they feed different parts: the action
        // row needs the latest one, while the count and the rows come from the list.
        input.operations = {*input.latestOperation};
        EXPECT_EQ(titles(snapshotRecoveryHistoryPresentation(input, true).actions), c.buttons) << c.name;
        EXPECT_THAT(snapshotRecoveryHistoryPresentation(input, false).actions, IsEmpty())
            << c.name << ": collapsed shows no actions";
    }
}

TEST(SnapshotInspectorViewTests, OpenAgainIsRefusedWhileARecoveryActionRuns) {
    SnapshotInspectorInput input;
    input.snapshot = wordSnapshot();
    input.application = OfficeRecoveryApplication::word;
    input.latestOperation =
        operationWithArtifact(RecoveryOperationKind::recoverThroughWord, "/tmp/Report.docx");
    input.operations = {*input.latestOperation};
    for (const bool running : {false, true}) {
        // Only the open-again button follows this flag. Revealing the file and opening the folder
        // stay enabled during a running action, which is why whole buttons are compared here and
        // not just titles.
        input.recoveryActionIsRunning = running;
        EXPECT_EQ(
            snapshotRecoveryHistoryPresentation(input, true).actions,
            (std::vector<RecoveryHistoryButton>{{revealRecoveryArtifact, "Reveal Recovery Artifact", true},
                                                {openRecoveryFolder, "Open AutoRecovery Folder", true},
                                                {openInApplicationAgain, "Open in Word Again", !running}}));
    }
}

TEST(SnapshotInspectorViewTests, HeaderCountRowsAndEmptyText) {
    SnapshotInspectorInput input;
    input.snapshot = wordSnapshot();
    auto presentation = snapshotRecoveryHistoryPresentation(input, true);
    // With no operations the count is absent, not "0 recent".
    EXPECT_EQ(presentation.countText, std::nullopt);
    EXPECT_TRUE(presentation.showsEmptyText);
    EXPECT_THAT(presentation.actions, IsEmpty()) << "no latest operation, no action row";
    EXPECT_EQ(presentation.chevronSystemImage, "chevron.down");

    for (int index = 0; index < 5; ++index) {
        // The latest operation stays unset, so the count and rows checked below can come from this
        // list alone.
        input.operations.push_back(operationWithArtifact(RecoveryOperationKind::restoreCopy, std::nullopt));
    }
    presentation = snapshotRecoveryHistoryPresentation(input, false);
    EXPECT_EQ(presentation.countText, "5 recent") << "counted while collapsed too";
    EXPECT_THAT(presentation.rows, IsEmpty());
    EXPECT_EQ(presentation.chevronSystemImage, "chevron.right");
    presentation = snapshotRecoveryHistoryPresentation(input, true);
    EXPECT_EQ(presentation.rows.size(), 5u);
    EXPECT_FALSE(presentation.showsEmptyText);
}

TEST(SnapshotInspectorViewTests, ANewSelectionCollapsesTheHistory) {
    SnapshotRecoveryHistoryState state;
    const auto first = UUID::random();
    // The return value tells whether the selection counts as changed. The first id seen is only
    // remembered, so it returns false.
    EXPECT_FALSE(state.selectedSnapshotChanged(first));
    state.toggleExpanded();
    EXPECT_FALSE(state.selectedSnapshotChanged(first)) << "the same selection published again";
    EXPECT_TRUE(state.isExpanded());
    // Clearing the selection is a change like any other: it returns true and collapses the
    // history.
    EXPECT_TRUE(state.selectedSnapshotChanged(std::nullopt));
    EXPECT_FALSE(state.isExpanded());
}

TEST(SnapshotInspectorModelTests, ReadsTheSelectedSnapshotAndItsOperations) {
    testing::AppModelFixture fixture;
    const auto folder = fixture.folder.path() / "Word";
    std::filesystem::create_directories(folder);
    const auto source = fixture.addSource(RecoverySourceType::customFolder, folder);
    const auto history = fixture.addHistory("Report");
    const auto snapshot = fixture.addSnapshot(history, fixture.now() - 600);
    const auto operation = fixture.addOperation(snapshot, RecoveryOperationKind::recoverThroughWord,
                                                RecoveryOperationStatus::failed, fixture.now() - 10);
    const auto model = fixture.makeModel();
    fixture.refresh(model);
    // No restore is started. Setting the model's flag is enough for the input to report a running
    // recovery action.
    model->restoreIsRunning.set(true);

    const auto input = snapshotInspectorInput(*model);
    EXPECT_EQ(input.snapshot, snapshot);
    EXPECT_THAT(input.operations, ElementsAre(operation));
    EXPECT_EQ(input.latestOperation, operation);
    EXPECT_EQ(input.application, OfficeRecoveryApplication::word);
    EXPECT_TRUE(input.recoveryActionIsRunning);
    const auto labels = snapshotDetailInspectorPresentation(input).labels;
    // Five stored labels plus path and type make seven, so index 5 is the source path. The
    // assertion has to stop the test on a shorter list, because the next line would read past its
    // end.
    ASSERT_EQ(labels.size(), 7u) << "the only Word folder stands in for the snapshot's own";
    EXPECT_EQ(labels[5], (MetadataLabel{"Recovery Source", source.displayPath}));
}

}  // namespace
}  // namespace inkvault
