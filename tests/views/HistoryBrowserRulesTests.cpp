/*
 * Checks the rules behind the history browser: which histories an application lists, which filters
 * it offers, how search and filter narrow the list, what an empty list says and when the selection
 * is looked at again. The list tests build entries in memory with summary(), pass them to a rule
 * and compare the titles, so order is checked along with membership. The other rules are compared
 * directly with expected values, often from a table of cases. KindSelectionSchedule differs in
 * that it keeps state between calls, so its events must run in order.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/views/HistoryBrowserRules.hpp"

namespace inkvault {
namespace {

// Gives each history a fresh random id, so entries with equal titles still differ. The defaults
// describe a Word history grouped by name with one snapshot; a test passes just what it wants to
// vary.
HistorySummary summary(std::string title, BindingState state = BindingState::lowConfidence,
                       std::vector<std::string> kinds = {"wordRecoveryFile"}) {
    HistorySummary result;
    result.history.id = UUID::random();
    result.history.title = std::move(title);
    result.history.bindingState = state;
    result.snapshotCount = 1;
    result.sourceKinds = std::move(kinds);
    return result;
}

std::vector<std::string> titles(const std::vector<HistorySummary>& histories) {
    std::vector<std::string> result;
    std::transform(histories.begin(), histories.end(), std::back_inserter(result),
                   [](const HistorySummary& entry) { return entry.history.title; });
    return result;
}

TEST(HistoryBrowserViewTest, HistoriesBelongToKindsByTheirSourceKinds) {
    // An entry without source kinds counts as Word, one with two kinds appears in both lists, and
    // PowerPoint is recognised by either spelling, powerPoint or powerpoint. The input order is
    // kept.
    const std::vector<HistorySummary> all{
        summary("Unknown", BindingState::lowConfidence, {}),
        summary("Letter"),
        summary("Budget", BindingState::lowConfidence, {"excelRecoveryFile"}),
        summary("Both", BindingState::lowConfidence, {"wordRecoveryFile", "excelRecoveryFile"}),
        summary("Deck", BindingState::lowConfidence, {"powerPointRecoveryFile"}),
        summary("Old deck", BindingState::lowConfidence, {"powerpointRecoveryFile"}),
    };
    EXPECT_EQ(titles(kindHistories(QuillstashKind::word, all)),
              (std::vector<std::string>{"Unknown", "Letter", "Both"}));
    EXPECT_EQ(titles(kindHistories(QuillstashKind::excel, all)),
              (std::vector<std::string>{"Budget", "Both"}));
    EXPECT_EQ(titles(kindHistories(QuillstashKind::powerPoint, all)),
              (std::vector<std::string>{"Deck", "Old deck"}));
}

TEST(HistoryBrowserViewTest, FiltersAreOfferedForThePresentGroupingsOnly) {
    using enum BindingFilterOption;
    using B = BindingState;
    struct Case {
        std::vector<B> states;
        std::vector<BindingFilterOption> expected;
        bool controls;
    };
    // The filters keep a fixed order after all, whatever order the states arrive in: unbound
    // before highConfidence still gives strongMatch before notGrouped. Two lowConfidence entries
    // give recoveryFilename once. The controls need at least two groupings, since a single one
    // would show the same list as all.
    const Case cases[] = {
        {{}, {all}, false},
        {{B::lowConfidence, B::lowConfidence}, {all, recoveryFilename}, false},
        {{B::lowConfidence, B::highConfidence}, {all, strongMatch, recoveryFilename}, true},
        {{B::unbound, B::highConfidence}, {all, strongMatch, notGrouped}, true},
        {{B::unbound, B::lowConfidence, B::highConfidence},
         {all, strongMatch, recoveryFilename, notGrouped},
         true},
    };
    for (const Case& c : cases) {
        std::vector<HistorySummary> histories;
        for (const B state : c.states) {
            histories.push_back(summary("History", state));
        }
        const auto available = availableFilters(histories);
        EXPECT_EQ(available, c.expected) << c.states.size();
        EXPECT_EQ(showsGroupingControls(available), c.controls) << c.states.size();
    }
}

TEST(HistoryBrowserViewTest, AFilterWithoutHistoriesFallsBackToAllWithoutForgettingTheChoice) {
    const auto grouped = summary("Grouped", BindingState::lowConfidence);
    const auto same = summary("Same", BindingState::highConfidence);
    const auto standalone = summary("Standalone", BindingState::unbound);
    const BindingFilterOption chosen = BindingFilterOption::notGrouped;

    EXPECT_EQ(titles(filteredHistories({grouped, same, standalone}, "", chosen)),
              (std::vector<std::string>{"Standalone"}));
    // The last standalone history is gone: everything shows, the choice is still `notGrouped`.
    const std::vector<HistorySummary> without{grouped, same};
    EXPECT_EQ(effectiveFilter(chosen, availableFilters(without)), BindingFilterOption::all);
    // The raw choice goes in here: filteredHistories does the fallback itself, so a caller need
    // not turn notGrouped into all first.
    EXPECT_EQ(titles(filteredHistories(without, "", chosen)), (std::vector<std::string>{"Grouped", "Same"}));
    // A standalone history arrives again and the same choice applies by itself.
    const auto later = summary("Later", BindingState::unbound);
    EXPECT_EQ(titles(filteredHistories({grouped, later, same}, "", chosen)),
              (std::vector<std::string>{"Later"}));
}

TEST(HistoryBrowserViewTest, SearchIsCaseInsensitiveUntrimmedAndCoversTemporaryNames) {
    // The title has the form of a temporary Word name, so the entry is shown under its preview
    // text. Search has to find it by either of the two.
    auto temporary = summary("Document 3");
    temporary.firstSnapshotPreviewText = "Quarterly plan for the north office";
    const auto report = summary("Annual Report");
    const auto letter = summary("Letter");
    const std::vector<HistorySummary> histories{temporary, report, letter};
    struct Case {
        std::string search;
        std::vector<std::string> expected;
    };
    // A single space is a real search: it matches the two titles that contain one and drops
    // "Letter". For the same reason "letter " finds nothing. Trimming the search text would break
    // the last rows that contain a leading, trailing or lone space.
    const Case cases[] = {
        {"", {"Document 3", "Annual Report", "Letter"}},
        {"annual", {"Annual Report"}},
        {"REPORT", {"Annual Report"}},
        {"document 3", {"Document 3"}},    // the temporary name Word gave it
        {"NORTH office", {"Document 3"}},  // the name it is shown under
        {" ", {"Document 3", "Annual Report"}},
        {"letter ", {}},
        {" letter", {}},
        {"zebra", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(titles(filteredHistories(histories, c.search, BindingFilterOption::all)), c.expected)
            << "search \"" << c.search << "\"";
    }
}

TEST(HistoryBrowserViewTest, SearchFoldsLettersBeyondAscii) {
    const auto entry = summary("Ärger im Büro");
    // Case folding has to cover Ä and Ü, which an ASCII lowercase leaves alone. Accents still
    // count, so "buro" does not find "Büro".
    EXPECT_TRUE(matchesSearch(entry, "äRGER"));
    EXPECT_TRUE(matchesSearch(entry, "BÜRO"));
    EXPECT_FALSE(matchesSearch(entry, "buro"));
}

TEST(HistoryBrowserViewTest, EmptyStates) {
    using enum QuillstashKind;
    using enum BindingFilterOption;
    struct Case {
        QuillstashKind kind;
        std::string search;
        // The filter after the fallback, not the user's choice. With no histories availableFilters
        // gives only all, so an old notGrouped choice arrives here as all.
        BindingFilterOption effective;
        HistoryEmptyState expected;
    };
    const HistoryEmptyState noMatch{"No matching histories", "Try a different search or binding filter."};
    // The application's own text needs both an empty search and the filter all. A lone space
    // already counts as a search, and strongMatch with an empty search is enough to get noMatch.
    const Case cases[] = {
        {word,
         "",
         all,
         {"No Word histories yet",
          "Word recovery snapshots will appear here after monitoring captures them."}},
        {excel,
         "",
         all,
         {"No Excel histories yet",
          "Excel recovery snapshots will appear here when Quillstash starts capturing workbooks."}},
        {powerPoint,
         "",
         all,
         {"No PowerPoint histories yet",
          "PowerPoint recovery snapshots will appear here when Quillstash starts capturing presentations."}},
        {word, " ", all, noMatch},
        {excel, "", strongMatch, noMatch},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(historyEmptyState(c.kind, c.search, c.effective), c.expected) << rawValue(c.kind);
    }
}

TEST(HistoryBrowserViewTest, TheDeletionMessageCountsSnapshots) {
    struct Case {
        std::int64_t count;
        std::string expected;
    };
    // Only 1 takes the singular. The row with 21 guards against picking the form by the last
    // digit.
    const Case cases[] = {
        {0, "This will permanently remove \"Annual Report\" and its 0 snapshots from Quillstash."},
        {1, "This will permanently remove \"Annual Report\" and its 1 snapshot from Quillstash."},
        {2, "This will permanently remove \"Annual Report\" and its 2 snapshots from Quillstash."},
        {21, "This will permanently remove \"Annual Report\" and its 21 snapshots from Quillstash."},
    };
    for (const Case& c : cases) {
        // The stored title carries the recovery prefix and the expected text does not, so the
        // message has to use the shortened name.
        auto entry = summary("AutoRecovery save of Annual Report");
        entry.snapshotCount = c.count;
        EXPECT_EQ(historyDeletionMessage(entry), c.expected);
    }
}

TEST(HistoryBrowserViewTest, TheSelectionStaysOnTheShownApplication) {
    const auto newest = summary("Newest");
    const auto older = summary("Older");
    const std::vector<HistorySummary> histories{newest, older};
    // The answer has three forms: nullopt leaves the selection alone, a change with an id selects
    // that history, and an empty change clears the selection. A selected id that is still listed
    // stays, even when another history comes first.
    EXPECT_EQ(kindSelectionChange(histories, older.id()), std::nullopt);
    EXPECT_EQ(kindSelectionChange(histories, std::nullopt), KindSelectionChange{newest.id()});
    EXPECT_EQ(kindSelectionChange(histories, UUID::random()), KindSelectionChange{newest.id()});
    EXPECT_EQ(kindSelectionChange({}, UUID::random()), KindSelectionChange{});
    // An empty list asks for clearing even if nothing was selected; it does not answer nullopt.
    EXPECT_EQ(kindSelectionChange({}, std::nullopt), KindSelectionChange{});

    const auto excelOnly = summary("Budget", BindingState::lowConfidence, {"excelRecoveryFile"});
    // A history selected under Excel must not show up under Word, so the rule gives nothing for
    // it.
    EXPECT_EQ(selectedKindSummary(QuillstashKind::word, excelOnly), std::nullopt);
    EXPECT_EQ(selectedKindSummary(QuillstashKind::excel, excelOnly), excelOnly);
}

TEST(HistoryBrowserViewTest, TheSelectionIsCheckedEachTimeTheScreenIsShownAndNeverWhileHidden) {
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    enum class Step { shown, hidden, kindChanged, listed };
    struct Event {
        Step step;
        // Read for Step::listed only; the other steps leave it empty.
        std::vector<UUID> listed;
        bool checks;
    };
    // A list is compared with the one before it, and a change counts only on screen. The first
    // list after the start or after a change of application is just the starting point: near the
    // end {b} follows {} and still asks for no check, because kindChanged came between them.
    const std::vector<Event> events{
        {Step::listed, {a}, false},      // the first list, before the screen was ever shown
        {Step::listed, {b, a}, false},   // a capture while never shown
        {Step::shown, {}, true},         // the first show
        {Step::listed, {b, a}, false},   // a refresh that changes nothing
        {Step::listed, {a, b}, true},    // reordered on screen
        {Step::hidden, {}, false},       //
        {Step::listed, {a}, false},      // deleted while another screen is on screen
        {Step::kindChanged, {}, false},  // another application while hidden
        {Step::shown, {}, true},         // every show, not only the first
        {Step::listed, {a}, false},      // the first list of the new application
        {Step::listed, {}, true},        // its last history deleted on screen
        {Step::kindChanged, {}, true},   // another application on screen
        {Step::listed, {b}, false},      //
        {Step::shown, {}, true},         // shown again without having been hidden (the window restored)
    };
    // One schedule runs through the whole table, so a row depends on those before it and cannot be
    // moved or removed alone.
    KindSelectionSchedule schedule;
    for (std::size_t index = 0; index < events.size(); ++index) {
        const Event& event = events[index];
        bool checks = false;
        switch (event.step) {
            case Step::shown:
                checks = schedule.screenShown();
                break;
            case Step::hidden:
                schedule.screenHidden();
                break;
            case Step::kindChanged:
                checks = schedule.kindChanged();
                break;
            case Step::listed:
                checks = schedule.historiesListed(event.listed);
                break;
        }
        EXPECT_EQ(checks, event.checks) << "step " << index;
    }
}

TEST(HistoryBrowserViewTest, FilterLabelsBadgesAndTitles) {
    using enum BindingFilterOption;
    EXPECT_EQ(label(all), "All");
    EXPECT_EQ(label(strongMatch), "Same Document");
    EXPECT_EQ(label(recoveryFilename), "Grouped by Name");
    EXPECT_EQ(label(notGrouped), "Standalone");
    // The raw value is the exact name of the option and not its label, which is why "All" gives
    // nothing below.
    EXPECT_EQ(fromRawValue<BindingFilterOption>("recoveryFilename"), recoveryFilename);
    EXPECT_EQ(fromRawValue<BindingFilterOption>("All"), std::nullopt);

    EXPECT_EQ(groupingBadge(BindingState::highConfidence).tint, StatusColor::green);
    EXPECT_EQ(groupingBadge(BindingState::lowConfidence).tint, StatusColor::orange);
    EXPECT_EQ(groupingBadge(BindingState::unbound).label, "Standalone");
    EXPECT_EQ(groupingBadge(BindingState::unbound).tint, StatusColor::gray);

    EXPECT_EQ(historyBrowserTitles(QuillstashKind::powerPoint),
              (HistoryBrowserTitles{"PowerPoint History",
                                    "Browse immutable snapshots by grouped presentation history.",
                                    "Presentation Histories"}));
    EXPECT_EQ(historyBrowserTitles(QuillstashKind::word).subtitle,
              "Browse immutable snapshots by grouped document history.");
}

}  // namespace
}  // namespace inkvault
