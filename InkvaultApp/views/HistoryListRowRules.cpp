/*
 * Turns stored history and snapshot records into the texts and tints of the history browser's
 * rows. The two row builders take their chrome from the same functions that recolour an existing
 * row, so both routes give equal values. The chrome functions share one helper and differ in the
 * opacity of the unselected fill. Snapshot rows also pass their stored file name through the name
 * cleaner below.
 */
#include "InkvaultApp/views/HistoryListRowRules.hpp"

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/app/HistoryDisplayName.hpp"
#include "InkvaultApp/views/ViewFormatting.hpp"
#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

/// The prefix of Word's recovery files, else that of this system's recovered copies, at the start
/// of a name in any letter case.
const UnicodeRegex& recoveryFilePrefix() {
    // Built once, on the first call. The anchor keeps these words when they stand later in a name.
    static const UnicodeRegex expression(u"^(?:autorecovery save of |inkvault recovery of )", true);
    return expression;
}

HistoryRowChrome rowChrome(bool isSelected, double unselectedOpacity) {
    if (isSelected) {
        return {{ViewColor::accent, 0.14}, {ViewColor::accent, 0.35}};
    }
    return {{ViewColor::secondary, unselectedOpacity}, {ViewColor::clear, 1}};
}

}  // namespace

std::string recoveryFileDisplayName(const std::string& fileName) {
    const std::string trimmed = trimmingWhitespaceAndNewlines(fileName);
    if (trimmed.empty()) {
        return fileName;
    }
    // The extension is set aside first and joined again at the end: " AutoRecovery save of
    // Report.asd" gives "asd" and "Report", hence "Report.asd".
    const std::string extension = pathExtension(trimmed);
    const std::string base = deletingPathExtension(lastPathComponent(trimmed));
    const std::string name =
        trimmingWhitespaceAndNewlines(utf8String(recoveryFilePrefix().removingFirstMatch(utf16String(base))));
    // Returns the trimmed input rather than the base, so a folder part stays in this case.
    if (name.empty()) {
        return trimmed;
    }
    return extension.empty() ? name : name + "." + extension;
}

HistorySummaryRowView historySummaryRowView(const HistorySummary& summary, bool isSelected) {
    // This local hides the function of the same name, hence the qualified call below.
    auto displayName = historyDisplayName(summary.history, summary.firstSnapshotPreviewText);
    return {std::move(displayName.title), std::move(displayName.detail),
            std::string(inkvault::displayName(summary.history.bindingState)),
            counted(summary.snapshotCount, "snapshot"), historySummaryRowChrome(isSelected)};
}

HistoryRowChrome historySummaryRowChrome(bool isSelected) {
    return rowChrome(isSelected, 0.06);
}

SnapshotSelectionRowView snapshotSelectionRowView(const SnapshotRecord& snapshot, bool isSelected) {
    return {recoveryFileDisplayName(snapshot), formatAbbreviatedDateTime(snapshot.acceptedAt),
            snapshotSelectionRowChrome(isSelected)};
}

HistoryRowChrome snapshotSelectionRowChrome(bool isSelected) {
    return rowChrome(isSelected, 0.05);
}

}  // namespace inkvault
