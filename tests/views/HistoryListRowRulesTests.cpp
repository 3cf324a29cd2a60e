/*
 * Checks how the rows of the history and snapshot lists are worded and coloured. File names are
 * shortened by recoveryFileDisplayName, and the snapshot row is expected to show such a shortened
 * name. The row tests fill a record, build the row and compare its texts and colours. The raw
 * values of BindingFilterOption are checked by turning each one into text and back.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/views/HistoryListRowRules.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace inkvault {
namespace {

TEST(HistoryListRowViewTests, RecoveryFileDisplayName) {
    // In the Budget row the outer blanks, the prefix and the blanks around the stem all go, and
    // the extension is joined on again to give "Budget.xlsx". A prefix counts in any letter case,
    // but only at the start of the file name and only once.
    const std::pair<std::string, std::string> cases[] = {
        {"AutoRecovery save of Quarterly Plan.asd", "Quarterly Plan.asd"},
        {"autorecovery SAVE OF Quarterly Plan.docx", "Quarterly Plan.docx"},
        {"  Inkvault Recovery of  Budget .xlsx\n", "Budget.xlsx"},
        {"AutoRecovery save of .asd", "AutoRecovery save of .asd"},  // nothing left after the prefix
        {" AutoRecovery save of \n", "AutoRecovery save of"},        // no extension, trimmed whole
        {"Report", "Report"},                                        // no trailing dot
        {"Folder/AutoRecovery save of Report.asd", "Report.asd"},    // the folder part goes
        {"Copy of AutoRecovery save of Report.asd", "Copy of AutoRecovery save of Report.asd"},
        {"Inkvault Recovery of AutoRecovery save of X.docx", "AutoRecovery save of X.docx"},  // one prefix
        {"\u00c9t\u00e9 2026.pptx", "\u00c9t\u00e9 2026.pptx"},
        {" \t\n", " \t\n"},  // blank: exactly as stored
        {"", ""},
    };
    for (const auto& [fileName, shown] : cases) {
        EXPECT_EQ(recoveryFileDisplayName(fileName), shown) << '"' << fileName << '"';
    }
}

TEST(HistoryListRowViewTests, BindingFilterOptionRawValuesAreExact) {
    EXPECT_EQ(allCases<BindingFilterOption>(),
              (std::array{BindingFilterOption::all, BindingFilterOption::strongMatch,
                          BindingFilterOption::recoveryFilename, BindingFilterOption::notGrouped}));
    for (const auto option : allCases<BindingFilterOption>()) {
        EXPECT_EQ(fromRawValue<BindingFilterOption>(rawValue(option)), option);
    }
    // Near misses in letter case, a trailing space and the empty text are all refused, so the text
    // is neither folded nor trimmed.
    for (const char* text : {"All", "strongmatch", "RECOVERYFILENAME", "notGrouped ", ""}) {
        EXPECT_EQ(fromRawValue<BindingFilterOption>(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(HistoryListRowViewTests, HistoryRowShowsTitleNoteGroupingAndCount) {
    HistorySummary summary;
    summary.history.id = UUID::random();
    summary.history.title = "Document 3";
    summary.history.bindingState = BindingState::highConfidence;
    summary.snapshotCount = 1;
    // The flag decides the colours: true gives accent, false the faint secondary fill. No preview
    // text is set, so the temporary name is replaced by a general title and moves into the note.
    auto row = historySummaryRowView(summary, true);
    EXPECT_EQ(row.title, "Unsaved document");
    EXPECT_EQ(row.note, "Word temporary name: Document 3");
    EXPECT_EQ(row.groupingLabel, "Same Document");
    EXPECT_EQ(row.snapshotCountText, "1 snapshot");
    EXPECT_EQ(row.chrome, (HistoryRowChrome{{ViewColor::accent, 0.14}, {ViewColor::accent, 0.35}}));

    summary.history.title = "Budget";
    summary.history.bindingState = BindingState::unbound;
    summary.snapshotCount = 0;
    row = historySummaryRowView(summary, false);
    EXPECT_EQ(row.title, "Budget");
    EXPECT_EQ(row.note, std::nullopt) << "two lines: title and grouping";
    EXPECT_EQ(row.groupingLabel, "Standalone");
    EXPECT_EQ(row.snapshotCountText, "0 snapshots");
    EXPECT_EQ(row.chrome, (HistoryRowChrome{{ViewColor::secondary, 0.06}, {ViewColor::clear, 1}}));
}

TEST(HistoryListRowViewTests, SnapshotRowShowsDisplayNameAndCaptureTime) {
    // Has to run before the row is built, since the expected time text holds only for English and
    // UTC.
    testing::useEnglishInUTC();
    SnapshotRecord snapshot;
    snapshot.fileName = "AutoRecovery save of Plan.asd";
    // Counted in seconds from the start of 1970, this is 15 January 2027, 08:00 UTC. The expected
    // text has a narrow no-break space before AM, and a plain space would not match.
    snapshot.acceptedAt = Date(1'800'000'000);
    EXPECT_EQ(snapshotSelectionRowView(snapshot, false),
              (SnapshotSelectionRowView{"Plan.asd",
                                        "Jan 15, 2027, 8:00\u202fAM",
                                        {{ViewColor::secondary, 0.05}, {ViewColor::clear, 1}}}));
}

}  // namespace
}  // namespace inkvault
