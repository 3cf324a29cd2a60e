/*
 * Decides what the history browser of one Office application lists, selects and says. The
 * histories are first narrowed to the application's kind; the filters on offer are derived from
 * that list, and the effective filter and the search text then narrow it further. The free
 * functions keep no state between calls. KindSelectionSchedule does: it remembers whether the
 * screen is shown and which identifiers were last listed, and tells the caller when to run the
 * selection check that kindSelectionChange answers.
 */
#include "InkvaultApp/views/HistoryBrowserRules.hpp"

#include <algorithm>
#include <string>

#include "InkvaultApp/app/HistoryDisplayName.hpp"
#include "InkvaultApp/views/OfficeKindAppearance.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {

namespace {

/// Lower case in the user's locale, then case-folded, so that letters of any case compare equal.
std::u16string caseless(std::string_view text) {
    return caseFolded(textEngine().lowercased(utf16String(text), TextLocale::userDefault));
}

}  // namespace

std::string_view label(BindingFilterOption option) {
    switch (option) {
        case BindingFilterOption::all:
            return "All";
        case BindingFilterOption::strongMatch:
            return "Same Document";
        case BindingFilterOption::recoveryFilename:
            return "Grouped by Name";
        case BindingFilterOption::notGrouped:
            return "Standalone";
    }
    return {};
}

bool keeps(BindingFilterOption option, BindingState state) {
    switch (option) {
        case BindingFilterOption::all:
            return true;
        case BindingFilterOption::strongMatch:
            return state == BindingState::highConfidence;
        case BindingFilterOption::recoveryFilename:
            return state == BindingState::lowConfidence;
        case BindingFilterOption::notGrouped:
            return state == BindingState::unbound;
    }
    return false;
}

std::vector<BindingFilterOption> availableFilters(const std::vector<HistorySummary>& kindHistories) {
    std::vector<BindingFilterOption> available{BindingFilterOption::all};
    for (const BindingFilterOption option : allCases<BindingFilterOption>()) {
        if (option == BindingFilterOption::all) {
            // Already placed at the front, so adding it here would offer it twice.
            continue;
        }
        if (std::any_of(kindHistories.begin(), kindHistories.end(), [option](const HistorySummary& summary) {
                return keeps(option, summary.history.bindingState);
            })) {
            available.push_back(option);
        }
    }
    return available;
}

BindingFilterOption effectiveFilter(BindingFilterOption chosen,
                                    const std::vector<BindingFilterOption>& available) {
    // A choice can outlast its histories: if "Standalone" is chosen and the last unbound history
    // goes, the list falls back to everything instead of turning up empty.
    return std::find(available.begin(), available.end(), chosen) != available.end()
               ? chosen
               : BindingFilterOption::all;
}

bool showsGroupingControls(const std::vector<BindingFilterOption>& available) {
    // The count includes `all`, so three entries mean two kinds of grouping. With two entries,
    // `all` and the single other filter would keep the same histories, and there would be nothing
    // to choose.
    return available.size() >= 3;
}

std::vector<HistorySummary> kindHistories(QuillstashKind kind, const std::vector<HistorySummary>& histories) {
    std::vector<HistorySummary> found;
    std::copy_if(histories.begin(), histories.end(), std::back_inserter(found),
                 [kind](const HistorySummary& summary) { return matches(kind, summary); });
    return found;
}

bool matchesSearch(const HistorySummary& summary, std::string_view searchText) {
    if (searchText.empty()) {
        return true;
    }
    const HistoryDisplayName name = historyDisplayName(summary.history, summary.firstSnapshotPreviewText);
    const std::u16string needle = caseless(searchText);
    // Text that is not empty can still become empty once case-folded. An empty needle would be
    // found at position 0 of every text, so it is rejected here and matches nothing.
    return !needle.empty() && caseless(name.searchText).find(needle) != std::u16string::npos;
}

std::vector<HistorySummary> filteredHistories(const std::vector<HistorySummary>& kindHistories,
                                              std::string_view searchText, BindingFilterOption chosenFilter) {
    // The filters come from the list before the search is applied, so typing a search text cannot
    // withdraw the chosen filter.
    const BindingFilterOption filter = effectiveFilter(chosenFilter, availableFilters(kindHistories));
    std::vector<HistorySummary> found;
    std::copy_if(kindHistories.begin(), kindHistories.end(), std::back_inserter(found),
                 [&](const HistorySummary& summary) {
                     return matchesSearch(summary, searchText) && keeps(filter, summary.history.bindingState);
                 });
    return found;
}

std::optional<HistorySummary> selectedKindSummary(QuillstashKind kind,
                                                  const std::optional<HistorySummary>& selected) {
    return selected && matches(kind, *selected) ? selected : std::nullopt;
}

std::optional<KindSelectionChange> kindSelectionChange(const std::vector<HistorySummary>& kindHistories,
                                                       const std::optional<UUID>& selectedHistoryID) {
    // The result has two levels of emptiness: no change at all means the selection stays, while a
    // change without an identifier means it must be cleared.
    if (selectedHistoryID &&
        std::any_of(kindHistories.begin(), kindHistories.end(),
                    [&](const HistorySummary& summary) { return summary.id() == *selectedHistoryID; })) {
        return std::nullopt;
    }
    if (kindHistories.empty()) {
        return KindSelectionChange{};
    }
    // Nothing is sorted here, so this is the newest history only if the caller passes the list
    // newest first.
    return KindSelectionChange{kindHistories.front().id()};
}

bool KindSelectionSchedule::screenShown() {
    onScreen_ = true;
    return true;
}

// The listed identifiers are kept, so a list that arrives while the screen is hidden is still
// compared and stored.
void KindSelectionSchedule::screenHidden() {
    onScreen_ = false;
}

bool KindSelectionSchedule::kindChanged() {
    // Forgets the previous application's list; otherwise the first list of the new one would count
    // as a change and ask for a second check.
    historyIDs_.reset();
    return onScreen_;
}

bool KindSelectionSchedule::historiesListed(std::vector<UUID> historyIDs) {
    // The comparison must come before the move below overwrites the stored list. A first list {A,
    // B} reports no change, a following {A} does, and so does the same set in another order.
    const bool changed = historyIDs_ && *historyIDs_ != historyIDs;
    historyIDs_ = std::move(historyIDs);
    return changed && onScreen_;
}

HistoryEmptyState historyEmptyState(QuillstashKind kind, std::string_view searchText,
                                    BindingFilterOption effective) {
    // Expects the effective filter, not the chosen one: a stale choice would blame the search or
    // filter for a list that is empty because the application has no histories.
    if (!searchText.empty() || effective != BindingFilterOption::all) {
        return {"No matching histories", "Try a different search or binding filter."};
    }
    switch (kind) {
        case QuillstashKind::word:
            return {"No Word histories yet",
                    "Word recovery snapshots will appear here after monitoring captures them."};
        case QuillstashKind::excel:
            return {"No Excel histories yet",
                    "Excel recovery snapshots will appear here when Quillstash starts capturing workbooks."};
        case QuillstashKind::powerPoint:
            return {"No PowerPoint histories yet",
                    "PowerPoint recovery snapshots will appear here when Quillstash starts capturing "
                    "presentations."};
    }
    return {};
}

GroupingBadge groupingBadge(BindingState state) {
    StatusColor tint = StatusColor::gray;
    switch (state) {
        case BindingState::highConfidence:
            tint = StatusColor::green;
            break;
        case BindingState::lowConfidence:
            tint = StatusColor::orange;
            break;
        case BindingState::unbound:
            tint = StatusColor::gray;
            break;
    }
    return {displayName(state), tint, explanation(state)};
}

HistoryBrowserTitles historyBrowserTitles(QuillstashKind kind) {
    const OfficeKindAppearance appearance = officeKindAppearance(kind);
    const std::string noun(appearance.noun);
    // The root locale keeps the English noun independent of the user's language, whose own case
    // rules could change letters such as "I".
    return {.title = std::string(appearance.applicationName) + " History",
            .subtitle = "Browse immutable snapshots by grouped " + lowercasedInRootLocale(noun) + " history.",
            .listTitle = noun + " Histories"};
}

std::string historyDeletionMessage(const HistorySummary& summary) {
    // Built from the same name as the search text, so the message and the search cannot disagree
    // about which history is meant.
    const HistoryDisplayName name = historyDisplayName(summary.history, summary.firstSnapshotPreviewText);
    return "This will permanently remove \"" + name.title + "\" and its " +
           counted(summary.snapshotCount, "snapshot") + " from Quillstash.";
}

}  // namespace inkvault
