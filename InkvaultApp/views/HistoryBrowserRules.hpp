#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/views/HistoryListRowRules.hpp"
#include "InkvaultCore/model/History.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

// The history browser of one Office application: the application's histories, searched by their
// shown names and filtered by how their snapshots were grouped, the selected history's detail,
// and the confirmation before a history is deleted.

/// The segment's label: "All", "Same Document", "Grouped by Name", "Standalone".
std::string_view label(BindingFilterOption option);
/// Whether a history with this binding state passes the filter.
bool keeps(BindingFilterOption option, BindingState state);

/// `all`, then each other option whose binding state some history has, in case order.
std::vector<BindingFilterOption> availableFilters(const std::vector<HistorySummary>& kindHistories);
/// The chosen filter while it is offered, else `all`; the choice itself is kept.
BindingFilterOption effectiveFilter(BindingFilterOption chosen,
                                    const std::vector<BindingFilterOption>& available);
/// The grouping controls appear only when at least two kinds of grouping are present.
bool showsGroupingControls(const std::vector<BindingFilterOption>& available);

/// The histories of `kind`, in the model's order.
std::vector<HistorySummary> kindHistories(QuillstashKind kind, const std::vector<HistorySummary>& histories);

/// Whether `searchText`, exactly as typed (not trimmed), occurs in the history's search text
/// ignoring letter case; an empty search matches everything.
bool matchesSearch(const HistorySummary& summary, std::string_view searchText);

/// The entries of `kindHistories` that pass the search and the effective filter, in order.
std::vector<HistorySummary> filteredHistories(const std::vector<HistorySummary>& kindHistories,
                                              std::string_view searchText, BindingFilterOption chosenFilter);

/// The model's selected history when it belongs to `kind`.
std::optional<HistorySummary> selectedKindSummary(QuillstashKind kind,
                                                  const std::optional<HistorySummary>& selected);

/// The history to select so that the selection stays on `kind`: none to change when the current
/// selection is one of its histories, else its newest history, or no history at all.
struct KindSelectionChange {
    std::optional<UUID> historyID;

    bool operator==(const KindSelectionChange&) const = default;
};
std::optional<KindSelectionChange> kindSelectionChange(const std::vector<HistorySummary>& kindHistories,
                                                       const std::optional<UUID>& selectedHistoryID);

/// When the screen checks that the model's selection is on its application. The screens of the
/// three applications live side by side and only the one on screen owns the selection, so the check
/// runs each time the screen comes on screen, and while it is on screen when its application
/// changes or the identifiers of that application's histories change (a history captured, deleted
/// or merged); never while it is hidden. Each call answers whether the check runs now.
class KindSelectionSchedule {
  public:
    bool screenShown();
    void screenHidden();
    bool kindChanged();
    /// The application's histories as the screen lists them now, by identifier.
    bool historiesListed(std::vector<UUID> historyIDs);

    bool isOnScreen() const { return onScreen_; }

  private:
    bool onScreen_ = false;
    /// The identifiers last listed; none before the first list of the application.
    std::optional<std::vector<UUID>> historyIDs_;
};

struct HistoryEmptyState {
    std::string_view title;
    std::string_view message;

    bool operator==(const HistoryEmptyState&) const = default;
};

HistoryEmptyState historyEmptyState(QuillstashKind kind, std::string_view searchText,
                                    BindingFilterOption effective);

/// The grouping badge of a history: the binding state's name, colour and explanation.
struct GroupingBadge {
    std::string_view label;
    StatusColor tint = StatusColor::gray;
    std::string_view explanation;

    bool operator==(const GroupingBadge&) const = default;
};

GroupingBadge groupingBadge(BindingState state);

/// The texts of one application's screen.
struct HistoryBrowserTitles {
    /// "Word History"; also the navigation title.
    std::string title;
    /// "Browse immutable snapshots by grouped document history."
    std::string subtitle;
    /// "Document Histories".
    std::string listTitle;

    bool operator==(const HistoryBrowserTitles&) const = default;
};

HistoryBrowserTitles historyBrowserTitles(QuillstashKind kind);

struct HistoryBrowserText {
    static constexpr std::string_view searchPlaceholder = "Search histories";
    static constexpr std::string_view groupingLabel = "Grouping";
    static constexpr std::string_view groupingInfoTitle = "Grouping filters";
    static constexpr std::string_view groupingInfoMessage =
        "These filters only appear when Quillstash has more than one kind of grouping in the current list. "
        "Most "
        "recovery snapshots normally land in Grouped by Name.";
    static constexpr std::string_view emptyListSymbol = "doc.text.magnifyingglass";
    static constexpr std::string_view noSelectionTitle = "No history selected";
    static constexpr std::string_view noSelectionSymbol = "clock.badge.questionmark";
    static constexpr std::string_view noSelectionMessage =
        "When snapshots arrive, select a history to inspect its details.";
    static constexpr std::string_view groupingBadgeInfoTitle = "Grouping label";
    static constexpr std::string_view snapshotsBoxTitle = "Snapshots";
    static constexpr std::string_view deleteAlertTitle = "Delete document history?";
    static constexpr std::string_view deleteButton = "Delete History";
    static constexpr std::string_view cancelButton = "Cancel";
};

/// The confirmation's message: the history's shown title in straight double quotes and its
/// snapshot count, "snapshot" without the s only for exactly 1.
std::string historyDeletionMessage(const HistorySummary& summary);

}  // namespace inkvault
