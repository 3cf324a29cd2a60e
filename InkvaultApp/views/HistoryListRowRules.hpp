#pragma once

#include <array>
#include <string>
#include <string_view>

#include "InkvaultApp/views/SharedSmallViewRules.hpp"
#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/History.hpp"

// The rows of the history browser: one document history, one snapshot, the display form of a
// snapshot's recovery file name and the raw values of the browser's grouping filter.
namespace inkvault {

/// The recovery file's name as the window shows it: trimmed, without its folder, without a
/// leading "AutoRecovery save of " or "Inkvault Recovery of " (any letter case), with its
/// extension. A name that is blank stays as stored; a name that is only the prefix stays whole.
std::string recoveryFileDisplayName(const std::string& fileName);
inline std::string recoveryFileDisplayName(const SnapshotRecord& snapshot) {
    return recoveryFileDisplayName(snapshot.fileName);
}

/// The history browser's grouping filter. Its labels and what each keeps are the browser's.
enum class BindingFilterOption { all, strongMatch, recoveryFilename, notGrouped };

constexpr auto enumCases(BindingFilterOption) {
    using enum BindingFilterOption;
    return std::to_array<EnumCase<BindingFilterOption>>({
        {all, "all"},
        {strongMatch, "strongMatch"},
        {recoveryFilename, "recoveryFilename"},
        {notGrouped, "notGrouped"},
    });
}

/// The row background and outline of a selected or unselected row.
struct HistoryRowChrome {
    ViewTint fill;
    ViewTint outline;

    bool operator==(const HistoryRowChrome&) const = default;
};

/// One history in the list: its title, an optional note, its grouping and its snapshot count.
struct HistorySummaryRowView {
    static constexpr std::string_view deleteSystemImage = "trash";
    static constexpr std::string_view deleteHelp = "Delete this history and all of its snapshots";

    std::string title;
    std::optional<std::string> note;
    /// "Same Document", "Grouped by Name" or "Standalone".
    std::string groupingLabel;
    /// "1 snapshot", "<n> snapshots".
    std::string snapshotCountText;
    HistoryRowChrome chrome;

    bool operator==(const HistorySummaryRowView&) const = default;
};

HistorySummaryRowView historySummaryRowView(const HistorySummary& summary, bool isSelected);
/// The chrome alone, for a row whose texts are already made.
HistoryRowChrome historySummaryRowChrome(bool isSelected);

/// One snapshot in the list: its recovery file name over its capture time.
struct SnapshotSelectionRowView {
    std::string fileName;
    std::string capturedAtText;
    HistoryRowChrome chrome;

    bool operator==(const SnapshotSelectionRowView&) const = default;
};

SnapshotSelectionRowView snapshotSelectionRowView(const SnapshotRecord& snapshot, bool isSelected);
HistoryRowChrome snapshotSelectionRowChrome(bool isSelected);

}  // namespace inkvault
