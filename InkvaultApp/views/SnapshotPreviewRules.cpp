/*
 * Builds the preview section of the selected snapshot: its toolbar, its body and the state behind
 * the copy and expand buttons. snapshotPreviewSectionInput copies the model's values, and
 * snapshotPreviewSectionPresentation combines them with the two flags into a toolbar, an optional
 * notice and either a page of lines or a placeholder. SnapshotPreviewSectionState changes those
 * flags on a click, on a timer or on a new selection, and announces each change. Copying and
 * expanding both depend on hasLoadedLines, in the toolbar as well as in the handlers.
 */
#include "InkvaultApp/views/SnapshotPreviewRules.hpp"

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/ViewFormatting.hpp"

namespace inkvault {

namespace {

constexpr std::size_t collapsedLineCount = 4;
constexpr double expandedPlaceholderHeight = 220;

}  // namespace

SnapshotPreviewSectionInput snapshotPreviewSectionInput(const AppModel& model) {
    // Filled by position, so the order has to follow the fields of the input struct.
    return {model.selectedSnapshotID(),
            model.selectedSnapshot(),
            model.selectedSnapshotPreviewLines(),
            model.selectedSnapshotPreviewMode(),
            model.selectedSnapshotPreviewNotice(),
            model.selectedSnapshotPreviewIsLoading(),
            model.selectedSnapshotPreviewError()};
}

std::vector<SnapshotPreviewLine> displayedLines(const std::vector<SnapshotPreviewLine>& lines,
                                                bool isExpanded) {
    // The size test also protects the range below, since begin() + 4 would run past the end of a
    // shorter list. Four lines come back whole; five come back as the first four.
    if (isExpanded || lines.size() <= collapsedLineCount) {
        return lines;
    }
    return {lines.begin(), lines.begin() + collapsedLineCount};
}

// Takes every loaded line whether or not the section is expanded, so a collapsed preview showing
// four of ten lines still copies all ten.
std::optional<std::string> previewTextForCopy(const SnapshotPreviewSectionInput& input) {
    if (!input.hasLoadedLines()) {
        return std::nullopt;
    }
    std::string text;
    for (const auto& line : input.lines) {
        // Compares addresses, not texts, to find the first line; a text comparison would lose the
        // break before any later line equal to the first. Two lines "a" and "a" give "a\na", with
        // no break at the end. The loop variable must stay a reference for this to work.
        if (&line != &input.lines.front()) {
            text += '\n';
        }
        text += line.text;
    }
    return text;
}

std::string SnapshotPreviewToolbar::lineCountText() const {
    // Tested before the count, so a load in progress reads "Loading" and not "No lines".
    if (isLoading) {
        return "Loading";
    }
    if (lineCount == 0) {
        return "No lines";
    }
    if (lineCount == 1) {
        return "1 line";
    }
    return std::to_string(lineCount) + " lines";
}

std::vector<SnapshotPreviewCapsule> SnapshotPreviewToolbar::capsules() const {
    std::vector<SnapshotPreviewCapsule> capsules;
    // Loading takes precedence over the mode, so neither "Changes" nor "Full Text" is claimed
    // before the text is there.
    if (isLoading) {
        capsules.push_back({"Preparing", "hourglass"});
    } else if (mode == SnapshotPreviewDisplayMode::textChanges) {
        capsules.push_back({"Changes", "plus.forwardslash.minus"});
    } else {
        capsules.push_back({"Full Text", "doc.plaintext"});
    }
    capsules.push_back({lineCountText(), "text.alignleft"});
    if (snapshot) {
        capsules.push_back({formatMonthDayTime(snapshot->acceptedAt), "clock"});
    }
    return capsules;
}

SnapshotPreviewButton SnapshotPreviewToolbar::copyButton() const {
    if (copyConfirmationIsVisible) {
        // The confirmation changes only the title and icon; whether the button is enabled still
        // follows canCopy.
        return {"Copied", "checkmark", canCopy};
    }
    return {"Copy Preview Text", "doc.on.doc", canCopy};
}

SnapshotPreviewButton SnapshotPreviewToolbar::expandButton() const {
    if (isExpanded) {
        return {"Show Less", "chevron.up", canExpand};
    }
    return {"Show More", "chevron.down", canExpand};
}

SnapshotPreviewLineStyle snapshotPreviewLineStyle(SnapshotPreviewLineKind kind) {
    switch (kind) {
        case SnapshotPreviewLineKind::plain:
            return {"",
                    {ViewColor::secondary, 0},
                    {ViewColor::secondary, 1},
                    {ViewColor::primary, 1},
                    {ViewColor::clear, 1}};
        case SnapshotPreviewLineKind::added:
            return {"+",
                    {ViewColor::green, 1},
                    {ViewColor::green, 1},
                    {ViewColor::primary, 1},
                    {ViewColor::green, 0.08}};
        case SnapshotPreviewLineKind::removed:
            // The mark is the minus sign U+2212, not the keyboard hyphen. The legend below uses
            // the same character and has to change along with it.
            return {"\u2212",
                    {ViewColor::red, 1},
                    {ViewColor::red, 1},
                    {ViewColor::secondary, 1},
                    {ViewColor::red, 0.07}};
    }
    // Reached only for a value outside the enumerators. The call ends after one step, because
    // plain is handled in the switch.
    return snapshotPreviewLineStyle(SnapshotPreviewLineKind::plain);
}

std::vector<SnapshotPreviewLegendItem> SnapshotPreviewDiffLegend::items() {
    return {{"Added", ViewColor::green, "+"}, {"Removed", ViewColor::red, "\u2212"}};
}

bool SnapshotPreviewPaperView::showsFade() const {
    // The size is cast because the total is signed, which avoids a comparison of mixed signedness.
    // Ten loaded lines, collapsed, give 4 < 10 and a fade; three give 3 < 3 and none.
    return !isExpanded && static_cast<std::int64_t>(lines.size()) < totalLineCount;
}

std::optional<std::string> SnapshotPreviewPaperView::truncationNote() const {
    if (!showsFade()) {
        return std::nullopt;
    }
    // Follows showsFade, so note and fade appear together; with four of ten lines it begins
    // "Showing 4 of 10 lines".
    return truncationNoteText(static_cast<std::int64_t>(lines.size()), totalLineCount);
}

std::optional<int> SnapshotPreviewPaperView::lineLimit() const {
    if (isExpanded) {
        return std::nullopt;
    }
    return 2;
}

std::string truncationNoteText(std::int64_t shownLineCount, std::int64_t totalLineCount) {
    return "Showing " + std::to_string(shownLineCount) + " of " + std::to_string(totalLineCount) + " line" +
           (totalLineCount == 1 ? "" : "s") + ". Use Show More for the full preview.";
}

SnapshotPreviewSectionPresentation snapshotPreviewSectionPresentation(
    const SnapshotPreviewSectionInput& input, bool isExpanded, bool copyConfirmationIsVisible) {
    // Counted from the full list before it is shortened, because the paper view detects hidden
    // lines by comparing its own lines with this total.
    const auto totalLineCount = static_cast<std::int64_t>(input.lines.size());
    SnapshotPreviewSectionPresentation presentation;
    presentation.toolbar = {input.snapshot,
                            input.mode,
                            totalLineCount,
                            input.isLoading,
                            isExpanded,
                            input.hasLoadedLines(),
                            input.hasLoadedLines(),
                            copyConfirmationIsVisible};
    // The order of the branches is the rule: loading hides lines that are still present, and lines
    // win over an error, so an error shows only when there is nothing to read.
    if (input.isLoading) {
        presentation.content = SnapshotPreviewPlaceholderView{
            "Preparing preview", "Quillstash is preparing readable text for this snapshot.",
            "doc.text.magnifyingglass", true, isExpanded ? expandedPlaceholderHeight : 132};
    } else if (!input.lines.empty()) {
        presentation.content = SnapshotPreviewPaperView{displayedLines(input.lines, isExpanded),
                                                        totalLineCount, input.mode, isExpanded};
    } else if (input.error) {
        presentation.content = SnapshotPreviewPlaceholderView{
            "Preview unavailable",
            *input.error + " Restore and recovery can still work when readable text is limited.",
            "doc.text.magnifyingglass", false, isExpanded ? expandedPlaceholderHeight : 148};
    } else {
        presentation.content = SnapshotPreviewPlaceholderView{
            "No snapshot selected", "Select a snapshot to preview its stored document text.", "doc.richtext",
            false, isExpanded ? expandedPlaceholderHeight : 148};
    }
    // Independent of the branch chosen above, so a notice can accompany a placeholder too. An
    // empty notice is treated as none.
    if (input.notice && !input.notice->empty()) {
        presentation.notice = input.notice;
    }
    return presentation;
}

SnapshotPreviewSectionState::SnapshotPreviewSectionState(MainExecutor& mainExecutor)
    : mainExecutor_(mainExecutor) {}

void SnapshotPreviewSectionState::copyPreviewText(const SnapshotPreviewSectionInput& input,
                                                  Pasteboard& pasteboard) {
    const auto text = previewTextForCopy(input);
    if (!text) {
        return;
    }
    pasteboard.setString(*text);
    flags_->copyConfirmationIsVisible = true;
    flags_->announce();
    // The task holds only a weak reference, so it neither keeps the flags alive nor touches them
    // after the state is gone. It checks the flag again because a new selection may have cleared
    // it already, and then there is nothing to announce.
    mainExecutor_.postAfter(copyConfirmationDuration, [weakFlags = std::weak_ptr<Flags>(flags_)] {
        if (const auto flags = weakFlags.lock(); flags && flags->copyConfirmationIsVisible) {
            flags->copyConfirmationIsVisible = false;
            flags->announce();
        }
    });
}

void SnapshotPreviewSectionState::toggleExpanded(const SnapshotPreviewSectionInput& input) {
    // Repeats the toolbar's condition, so a call that arrives while nothing is loaded leaves the
    // flag as it was.
    if (!input.hasLoadedLines()) {
        return;
    }
    flags_->isExpanded = !flags_->isExpanded;
    flags_->announce();
}

void SnapshotPreviewSectionState::selectedSnapshotChanged(const std::optional<UUID>& snapshotID) {
    // The selection is recorded first, whatever the flags are. Listeners are told only when a flag
    // really changes, so moving between snapshots with the section collapsed and no confirmation
    // showing announces nothing.
    if (!selection_.update(snapshotID) || (!flags_->isExpanded && !flags_->copyConfirmationIsVisible)) {
        return;
    }
    flags_->isExpanded = false;
    flags_->copyConfirmationIsVisible = false;
    flags_->announce();
}

}  // namespace inkvault
