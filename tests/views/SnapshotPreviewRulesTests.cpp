/*
 * Checks how the snapshot preview section turns its input into values to display: the paper with
 * its lines or a placeholder, the toolbar, and the style of each kind of line. The rule functions
 * take the expanded and copied flags as plain arguments, so they are tested without any state. The
 * fixture further down covers the object that keeps those two flags, on an executor whose time
 * moves only when a test advances it. The last test reads the input from an app model.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultApp/views/SnapshotPreviewRules.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::plainLines;

// The acceptance time is a parameter because the toolbar shows it in its clock capsule.
SnapshotRecord snapshotAt(Date acceptedAt) {
    SnapshotRecord snapshot;
    snapshot.id = UUID::random();
    snapshot.fileName = "Report.docx";
    snapshot.acceptedAt = acceptedAt;
    return snapshot;
}

// A finished load with a matching selection, in full text mode and without notice or error. Tests
// change single fields from here. With a count of 0 the snapshot is still selected, which differs
// from having no selection.
SnapshotPreviewSectionInput loadedInput(int lineCount) {
    SnapshotPreviewSectionInput input;
    input.snapshot = snapshotAt(Date(1'800'000'000));
    input.selectedSnapshotID = input.snapshot->id;
    input.lines = plainLines(lineCount);
    return input;
}

std::vector<std::string> texts(const std::vector<SnapshotPreviewLine>& lines) {
    std::vector<std::string> result;
    for (const auto& line : lines) {
        result.push_back(line.text);
    }
    return result;
}

TEST(SnapshotPreviewViewTests, CollapsedPreviewShowsFourLinesOnlyWhenItHasFiveOrMore) {
    struct Case {
        int lineCount;
        bool isExpanded;
        std::size_t shown;
        bool fade;
    };
    // The cases sit around the limit of four. Exactly four lines are all shown and nothing fades;
    // the fifth is the first to be cut, so 5 lines show 4 with a fade. Expanding 12 lines shows
    // all 12 and removes the fade.
    const Case cases[] = {
        {0, false, 0, false}, {1, false, 1, false}, {4, false, 4, false},
        {5, false, 4, true},  {12, false, 4, true}, {12, true, 12, false},
    };
    for (const auto& c : cases) {
        const auto input = loadedInput(c.lineCount);
        const auto shown = displayedLines(input.lines, c.isExpanded);
        EXPECT_EQ(shown.size(), c.shown) << c.lineCount << " lines, expanded " << c.isExpanded;
        EXPECT_TRUE(std::equal(shown.begin(), shown.end(), input.lines.begin()))
            << "the first lines, in order";
        // Without lines there is no paper to inspect, and std::get throws when the variant holds
        // another alternative.
        if (c.lineCount == 0) {
            continue;
        }
        const auto presentation = snapshotPreviewSectionPresentation(input, c.isExpanded, false);
        // This reference points into the presentation, so the presentation must stay a named
        // variable for as long as the paper is used.
        const auto& paper = std::get<SnapshotPreviewPaperView>(presentation.content);
        EXPECT_EQ(paper.lines, shown);
        // For 12 lines collapsed the paper carries 4 lines but a total of 12. The difference
        // between the two is what tells it that something was cut.
        EXPECT_EQ(paper.totalLineCount, c.lineCount) << "the paper counts every line";
        EXPECT_EQ(paper.showsFade(), c.fade) << c.lineCount << " lines, expanded " << c.isExpanded;
        // The extra bottom space goes with the fade, not with being collapsed: four collapsed
        // lines still get 20.
        EXPECT_EQ(paper.bottomPadding(), c.fade ? 28 : 20);
        // The limit follows the expanded flag alone, so a single collapsed line that is not cut
        // has a limit of 2 as well.
        EXPECT_EQ(paper.lineLimit(), c.isExpanded ? std::nullopt : std::optional(2));
    }
}

TEST(SnapshotPreviewViewTests, TruncationNoteCountsLinesWithTheirPlural) {
    // The plural follows the total, not the number shown: "0 of 1 line" but "1 of 0 lines", with
    // zero taking the plural. The last pair cannot come from a real cut and only pins the wording.
    EXPECT_EQ(truncationNoteText(4, 5), "Showing 4 of 5 lines. Use Show More for the full preview.");
    EXPECT_EQ(truncationNoteText(0, 1), "Showing 0 of 1 line. Use Show More for the full preview.");
    EXPECT_EQ(truncationNoteText(1, 0), "Showing 1 of 0 lines. Use Show More for the full preview.");

    SnapshotPreviewPaperView paper{plainLines(4), 5, SnapshotPreviewDisplayMode::fullDocument, false};
    EXPECT_EQ(paper.truncationNote(), "Showing 4 of 5 lines. Use Show More for the full preview.");
    // The counts stay at 4 of 5, so the expanded flag alone removes the note.
    paper.isExpanded = true;
    EXPECT_EQ(paper.truncationNote(), std::nullopt) << "expanded never fades, whatever the counts";
    // Four of four lines leaves nothing to announce although the paper is collapsed. The legend
    // depends on the mode: these lines are all plain and it still shows.
    paper = {plainLines(4), 4, SnapshotPreviewDisplayMode::textChanges, false};
    EXPECT_EQ(paper.truncationNote(), std::nullopt);
    EXPECT_TRUE(paper.showsLegend());
}

TEST(SnapshotPreviewViewTests, ContentFollowsLoadingThenLinesThenErrorThenNoSelection) {
    auto input = loadedInput(3);
    input.notice = "Showing full text because the previous snapshot has no readable text.";

    input.isLoading = true;  // stale lines of an earlier load are still there
    auto presentation = snapshotPreviewSectionPresentation(input, false, false);
    EXPECT_EQ(std::get<SnapshotPreviewPlaceholderView>(presentation.content),
              (SnapshotPreviewPlaceholderView{"Preparing preview",
                                              "Quillstash is preparing readable text for this snapshot.",
                                              "doc.text.magnifyingglass", true, 132}));
    // The loading placeholder takes the expanded flag into account: its minimum height is 132
    // collapsed and 220 expanded.
    EXPECT_EQ(std::get<SnapshotPreviewPlaceholderView>(
                  snapshotPreviewSectionPresentation(input, true, false).content)
                  .minHeight,
              220);
    EXPECT_EQ(presentation.notice, input.notice) << "the notice shows beside a placeholder too";

    input.isLoading = false;
    EXPECT_TRUE(std::holds_alternative<SnapshotPreviewPaperView>(
        snapshotPreviewSectionPresentation(input, false, false).content));

    input.lines.clear();
    // The error text opens the placeholder message, and a fixed sentence about restore and
    // recovery is added after it. The error itself should therefore be a complete sentence.
    input.error = "This snapshot did not contain readable preview text.";
    presentation = snapshotPreviewSectionPresentation(input, false, false);
    EXPECT_EQ(
        std::get<SnapshotPreviewPlaceholderView>(presentation.content),
        (SnapshotPreviewPlaceholderView{"Preview unavailable",
                                        "This snapshot did not contain readable preview text. Restore and "
                                        "recovery can still work when readable text is limited.",
                                        "doc.text.magnifyingglass", false, 148}));

    // A default input has neither snapshot, lines nor error, which leads to the last choice, the
    // no-selection placeholder.
    const SnapshotPreviewSectionInput nothing;
    presentation = snapshotPreviewSectionPresentation(nothing, false, false);
    EXPECT_EQ(std::get<SnapshotPreviewPlaceholderView>(presentation.content),
              (SnapshotPreviewPlaceholderView{"No snapshot selected",
                                              "Select a snapshot to preview its stored document text.",
                                              "doc.richtext", false, 148}));
    EXPECT_EQ(presentation.notice, std::nullopt);

    input.notice = "";
    EXPECT_EQ(snapshotPreviewSectionPresentation(input, false, false).notice, std::nullopt)
        << "an empty notice shows no line";
}

TEST(SnapshotPreviewViewTests, ToolbarCapsulesAndButtons) {
    testing::useEnglishInUTC();
    struct Case {
        const char* name;
        SnapshotPreviewSectionInput input;
        std::vector<SnapshotPreviewCapsule> capsules;
        bool buttonsEnabled;
    };
    auto changes = loadedInput(1);
    changes.mode = SnapshotPreviewDisplayMode::textChanges;
    // Loading wins over mode and line count. Despite the changes mode and seven lines, the
    // capsules say "Preparing" and "Loading", and both buttons are disabled.
    auto loading = loadedInput(7);
    loading.mode = SnapshotPreviewDisplayMode::textChanges;
    loading.isLoading = true;
    const SnapshotPreviewCapsule time{"Jan 15, 8:00\u202fAM", "clock"};  // 1'800'000'000 in UTC
    // The time capsule needs a snapshot, so it is absent without a selection but stays during
    // loading. Zero lines read "No lines", and one line takes the singular.
    const Case cases[] = {
        {"no selection", {}, {{"Full Text", "doc.plaintext"}, {"No lines", "text.alignleft"}}, false},
        {"loading", loading, {{"Preparing", "hourglass"}, {"Loading", "text.alignleft"}, time}, false},
        {"one changed line",
         changes,
         {{"Changes", "plus.forwardslash.minus"}, {"1 line", "text.alignleft"}, time},
         true},
        {"twelve lines",
         loadedInput(12),
         {{"Full Text", "doc.plaintext"}, {"12 lines", "text.alignleft"}, time},
         true},
    };
    for (const auto& c : cases) {
        const auto toolbar = snapshotPreviewSectionPresentation(c.input, false, false).toolbar;
        EXPECT_EQ(toolbar.capsules(), c.capsules) << c.name;
        EXPECT_EQ(toolbar.copyButton(),
                  (SnapshotPreviewButton{"Copy Preview Text", "doc.on.doc", c.buttonsEnabled}))
            << c.name;
        EXPECT_EQ(toolbar.expandButton(),
                  (SnapshotPreviewButton{"Show More", "chevron.down", c.buttonsEnabled}))
            << c.name << ": one line can be expanded although nothing is cut";
    }
    // Both flags are set here, which swaps the title and symbol of each button. The loop above
    // passed false for both.
    const auto toolbar = snapshotPreviewSectionPresentation(loadedInput(2), true, true).toolbar;
    EXPECT_EQ(toolbar.copyButton(), (SnapshotPreviewButton{"Copied", "checkmark", true}));
    EXPECT_EQ(toolbar.expandButton(), (SnapshotPreviewButton{"Show Less", "chevron.up", true}));
}

TEST(SnapshotPreviewViewTests, LinesAreStyledByKind) {
    EXPECT_EQ(snapshotPreviewLineStyle(SnapshotPreviewLineKind::plain),
              (SnapshotPreviewLineStyle{"",
                                        {ViewColor::secondary, 0},
                                        {ViewColor::secondary, 1},
                                        {ViewColor::primary, 1},
                                        {ViewColor::clear, 1}}));
    EXPECT_EQ(snapshotPreviewLineStyle(SnapshotPreviewLineKind::added),
              (SnapshotPreviewLineStyle{"+",
                                        {ViewColor::green, 1},
                                        {ViewColor::green, 1},
                                        {ViewColor::primary, 1},
                                        {ViewColor::green, 0.08}}));
    // The removed prefix is the minus sign U+2212, not the ASCII hyphen, so typing "-" here would
    // fail. Removed text also drops to the secondary colour, while added text stays primary.
    EXPECT_EQ(snapshotPreviewLineStyle(SnapshotPreviewLineKind::removed),
              (SnapshotPreviewLineStyle{"\u2212",
                                        {ViewColor::red, 1},
                                        {ViewColor::red, 1},
                                        {ViewColor::secondary, 1},
                                        {ViewColor::red, 0.07}}));
    // The legend repeats the signs and colours of the line styles above. Change both together, or
    // the legend no longer explains what the lines show.
    EXPECT_EQ(SnapshotPreviewDiffLegend::items(),
              (std::vector<SnapshotPreviewLegendItem>{{"Added", ViewColor::green, "+"},
                                                      {"Removed", ViewColor::red, "\u2212"}}));
}

// googletest builds a new fixture for each test, so the change count starts at zero and no
// scheduled reset carries over. The executor is declared before the state because the state is
// constructed with it and, as members are destroyed in reverse order, goes away first.
class SnapshotPreviewStateTests : public ::testing::Test {
  protected:
    ManualMainExecutor mainExecutor;
    testing::FakePasteboard pasteboard;
    SnapshotPreviewSectionState state{mainExecutor};
    int changes = 0;

    void SetUp() override {
        state.setChangeHandler([this] { ++changes; });
    }
};

TEST_F(SnapshotPreviewStateTests, CopyPutsEveryLineOnThePasteboardWithoutPrefixes) {
    auto input = loadedInput(12);
    // These two lines sit on either side of the cut: index 3 is the last line displayed while
    // collapsed and index 4 the first one hidden. Both must be copied as bare text, without a
    // minus or plus sign.
    input.lines[3].kind = SnapshotPreviewLineKind::removed;
    input.lines[4].kind = SnapshotPreviewLineKind::added;
    state.copyPreviewText(input, pasteboard);
    ASSERT_EQ(pasteboard.strings.size(), 1u);
    EXPECT_EQ(
        pasteboard.strings[0],
        "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12")
        << "all twelve lines although four are displayed";
    EXPECT_TRUE(state.copyConfirmationIsVisible());
}

TEST_F(SnapshotPreviewStateTests, CopyAndExpandDoNothingWhileLoadingOrWithoutLines) {
    // This input has three lines, so the loading flag alone must refuse it. Its partner in the
    // loop has finished loading but has no lines.
    auto loading = loadedInput(3);
    loading.isLoading = true;
    for (const auto& input : {loading, loadedInput(0)}) {
        state.copyPreviewText(input, pasteboard);
        state.toggleExpanded(input);
    }
    EXPECT_TRUE(pasteboard.strings.empty());
    EXPECT_FALSE(state.copyConfirmationIsVisible());
    EXPECT_FALSE(state.isExpanded());
    // A refused action must not even call the change handler.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(mainExecutor.pendingCount(), 0u) << "no reset is scheduled for a copy that did not happen";
}

TEST_F(SnapshotPreviewStateTests, ConfirmationEndsOnePointSixSecondsAfterTheFirstCopy) {
    const auto input = loadedInput(2);
    state.copyPreviewText(input, pasteboard);
    // The first copy, at 0 s, sets the reset for 1.6 s. The second copy falls at 1 s, the next
    // check at 1.599 s still sees the confirmation, and one more millisecond ends it.
    mainExecutor.advance(1s);
    state.copyPreviewText(input, pasteboard);
    mainExecutor.advance(599ms);
    EXPECT_TRUE(state.copyConfirmationIsVisible());
    mainExecutor.advance(1ms);
    EXPECT_FALSE(state.copyConfirmationIsVisible())
        << "the first copy's reset is not pushed back by the second";
    const int changesAfterReset = changes;
    // Moves the time from 1.6 s to 3.6 s, past the 2.6 s at which the second copy's reset is due.
    // As the confirmation is already hidden, that must not notify the handler again.
    mainExecutor.advance(2s);
    EXPECT_EQ(changes, changesAfterReset) << "the second reset finds nothing to hide";
    EXPECT_EQ(pasteboard.strings.size(), 2u);
}

TEST_F(SnapshotPreviewStateTests, ANewSelectionCollapsesAndHidesTheConfirmationAtOnce) {
    const auto input = loadedInput(6);
    state.selectedSnapshotChanged(input.selectedSnapshotID);  // first seen: no change
    state.toggleExpanded(input);
    state.copyPreviewText(input, pasteboard);
    state.selectedSnapshotChanged(input.selectedSnapshotID);  // the same selection published again
    EXPECT_TRUE(state.isExpanded());
    EXPECT_TRUE(state.copyConfirmationIsVisible());

    state.selectedSnapshotChanged(UUID::random());
    EXPECT_FALSE(state.isExpanded());
    EXPECT_FALSE(state.copyConfirmationIsVisible());
    // The button goes back to its ordinary title without the executor being advanced, so hiding
    // the confirmation does not wait for the reset that is still pending.
    EXPECT_EQ(snapshotPreviewSectionPresentation(input, state.isExpanded(), state.copyConfirmationIsVisible())
                  .toolbar.copyButton()
                  .title,
              "Copy Preview Text");
}

TEST_F(SnapshotPreviewStateTests, AResetAfterTheSectionIsGoneDoesNothing) {
    // Held by pointer so that it can be destroyed while its reset is still scheduled, which a
    // fixture member could not be.
    auto section = std::make_unique<SnapshotPreviewSectionState>(mainExecutor);
    section->copyPreviewText(loadedInput(1), pasteboard);
    section.reset();
    // The result of 1 shows that the reset still ran: destroying the section does not cancel it.
    // The scheduled task must therefore find out by itself that its section is gone and not touch
    // it.
    EXPECT_EQ(mainExecutor.advance(2s), 1u);
}

TEST(SnapshotPreviewModelTests, SectionReadsTheModelsPreview) {
    testing::AppModelFixture fixture;
    const auto history = fixture.addHistory("Report");
    const auto snapshot = fixture.addSnapshot(history, fixture.now() - 60);
    // Stored before the model is built and refreshed. The text is split at the line break into two
    // lines, and the copy text at the end joins them with a line break again.
    fixture.savePreview(snapshot.id, SnapshotPreviewKind::text, "First\nSecond", "Stored notice");
    const auto model = fixture.makeModel();
    fixture.refresh(model);

    const auto input = snapshotPreviewSectionInput(*model);
    EXPECT_EQ(input.selectedSnapshotID, snapshot.id);
    EXPECT_EQ(input.snapshot, snapshot);
    EXPECT_THAT(texts(input.lines), ElementsAre("First", "Second"));
    // Compared with the model's own notice, not the stored string, because the section only has to
    // pass on what the model reports.
    EXPECT_EQ(input.notice, model->selectedSnapshotPreviewNotice());
    EXPECT_FALSE(input.isLoading);
    EXPECT_EQ(previewTextForCopy(input), "First\nSecond");
}

}  // namespace
}  // namespace inkvault
