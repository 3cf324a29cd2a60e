#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "InkvaultApp/app/SnapshotPreviewLines.hpp"
#include "InkvaultApp/app/UserInteraction.hpp"
#include "InkvaultApp/views/SharedSmallViewRules.hpp"
#include "InkvaultCore/model/History.hpp"
#include "platform/MainExecutor.hpp"

// The snapshot preview of the detail column: its toolbar, the paper with the lines and the legend,
// and the placeholders shown while a preview loads, when none can be shown and without a selection.
namespace inkvault {

class AppModel;

/// What the preview section reads of the model.
struct SnapshotPreviewSectionInput {
    std::optional<UUID> selectedSnapshotID;
    std::optional<SnapshotRecord> snapshot;
    std::vector<SnapshotPreviewLine> lines;
    SnapshotPreviewDisplayMode mode = SnapshotPreviewDisplayMode::fullDocument;
    std::optional<std::string> notice;
    bool isLoading = false;
    std::optional<std::string> error;

    /// Copy and expand act only on loaded lines.
    bool hasLoadedLines() const { return !isLoading && !lines.empty(); }
};

SnapshotPreviewSectionInput snapshotPreviewSectionInput(const AppModel& model);

/// The lines handed to the paper: all of them when expanded or when fewer than 5, else the first 4.
std::vector<SnapshotPreviewLine> displayedLines(const std::vector<SnapshotPreviewLine>& lines,
                                                bool isExpanded);

/// The text the copy button puts on the clipboard: every line's text (not only the displayed
/// ones), joined by line feeds, without prefixes; none while loading or without lines.
std::optional<std::string> previewTextForCopy(const SnapshotPreviewSectionInput& input);

/// One fact of the toolbar, with its icon.
struct SnapshotPreviewCapsule {
    std::string text;
    std::string systemImage;

    bool operator==(const SnapshotPreviewCapsule&) const = default;
};

/// A button's title, icon and whether it can be pressed.
struct SnapshotPreviewButton {
    std::string title;
    std::string systemImage;
    bool isEnabled = false;

    bool operator==(const SnapshotPreviewButton&) const = default;
};

/// The section's header: title, capsules and the copy and expand buttons.
struct SnapshotPreviewToolbar {
    std::optional<SnapshotRecord> snapshot;
    SnapshotPreviewDisplayMode mode = SnapshotPreviewDisplayMode::fullDocument;
    std::int64_t lineCount = 0;
    bool isLoading = false;
    bool isExpanded = false;
    bool canCopy = false;
    bool canExpand = false;
    bool copyConfirmationIsVisible = false;

    static constexpr std::string_view title = "Snapshot Preview";
    static constexpr std::string_view titleSystemImage = "doc.text.magnifyingglass";

    /// "Loading", "No lines", "1 line" or "<n> lines".
    std::string lineCountText() const;
    /// Mode, line count and, with a snapshot, its capture time.
    std::vector<SnapshotPreviewCapsule> capsules() const;
    SnapshotPreviewButton copyButton() const;
    SnapshotPreviewButton expandButton() const;

    bool operator==(const SnapshotPreviewToolbar&) const = default;
};

/// The card shown in place of the paper.
struct SnapshotPreviewPlaceholderView {
    std::string title;
    std::string message;
    std::string systemImage;
    bool showsProgress = false;
    double minHeight = 0;

    bool operator==(const SnapshotPreviewPlaceholderView&) const = default;
};

/// The colours of one line by its kind: bar, prefix, text and row background.
struct SnapshotPreviewLineStyle {
    std::string_view prefix;
    ViewTint accentBar;
    ViewTint prefixColor;
    ViewTint textColor;
    ViewTint rowBackground;

    bool operator==(const SnapshotPreviewLineStyle&) const = default;
};

SnapshotPreviewLineStyle snapshotPreviewLineStyle(SnapshotPreviewLineKind kind);

/// One entry of the changes legend.
struct SnapshotPreviewLegendItem {
    std::string text;
    ViewColor color = ViewColor::primary;
    std::string symbol;

    bool operator==(const SnapshotPreviewLegendItem&) const = default;
};

/// The legend above the lines of a comparison.
struct SnapshotPreviewDiffLegend {
    static std::vector<SnapshotPreviewLegendItem> items();
    static constexpr std::string_view caption = "Compared with the previous readable snapshot";
};

/// The sheet with the lines.
struct SnapshotPreviewPaperView {
    std::vector<SnapshotPreviewLine> lines;
    std::int64_t totalLineCount = 0;
    SnapshotPreviewDisplayMode mode = SnapshotPreviewDisplayMode::fullDocument;
    bool isExpanded = false;

    /// Only a comparison has the legend.
    bool showsLegend() const { return mode == SnapshotPreviewDisplayMode::textChanges; }
    /// Collapsed and showing fewer lines than the preview has: the fade with the truncation note.
    bool showsFade() const;
    /// "Showing 4 of 5 lines. Use Show More for the full preview."; none without the fade.
    std::optional<std::string> truncationNote() const;
    /// The most display lines one line wraps to; none when expanded.
    std::optional<int> lineLimit() const;
    /// Space below the collapsed lines: 28 points above the fade, else 20.
    double bottomPadding() const { return showsFade() ? 28 : 20; }

    bool operator==(const SnapshotPreviewPaperView&) const = default;
};

/// The note under the fade, for any counts.
std::string truncationNoteText(std::int64_t shownLineCount, std::int64_t totalLineCount);

/// What the section shows: toolbar, then the paper or a placeholder, then the notice line.
struct SnapshotPreviewSectionPresentation {
    SnapshotPreviewToolbar toolbar;
    std::variant<SnapshotPreviewPlaceholderView, SnapshotPreviewPaperView> content;
    /// Shown under the content, beside a placeholder too; none when absent or empty.
    std::optional<std::string> notice;

    bool operator==(const SnapshotPreviewSectionPresentation&) const = default;
};

SnapshotPreviewSectionPresentation snapshotPreviewSectionPresentation(
    const SnapshotPreviewSectionInput& input, bool isExpanded, bool copyConfirmationIsVisible);

/// The section's own state: whether the preview is expanded and whether the copy button shows its
/// confirmation. The confirmation is hidden 1.6 s after each copy by a timer of the main executor
/// that is never cancelled, so a second copy within that time does not extend it. A change of the
/// selected snapshot collapses the preview and hides the confirmation at once. A timer that fires
/// after the state is gone does nothing.
class SnapshotPreviewSectionState {
  public:
    static constexpr std::chrono::milliseconds copyConfirmationDuration{1600};

    explicit SnapshotPreviewSectionState(MainExecutor& mainExecutor);

    bool isExpanded() const { return flags_->isExpanded; }
    bool copyConfirmationIsVisible() const { return flags_->copyConfirmationIsVisible; }

    /// Puts the preview text on the pasteboard and shows the confirmation; nothing while loading or
    /// without lines. `changed` runs whenever a flag changes, also when the timer hides it later.
    void copyPreviewText(const SnapshotPreviewSectionInput& input, Pasteboard& pasteboard);
    /// Flips the expanded state; nothing while loading or without lines.
    void toggleExpanded(const SnapshotPreviewSectionInput& input);
    /// The selected snapshot's identifier, as the model publishes it: a change resets both flags.
    void selectedSnapshotChanged(const std::optional<UUID>& snapshotID);

    /// Told after every change of a flag (the binding redraws).
    void setChangeHandler(std::function<void()> changed) { flags_->changed = std::move(changed); }

  private:
    struct Flags {
        bool isExpanded = false;
        bool copyConfirmationIsVisible = false;
        std::function<void()> changed;
        void announce() const {
            if (changed) {
                changed();
            }
        }
    };

    MainExecutor& mainExecutor_;
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
    PublishedChange<std::optional<UUID>> selection_;
};

}  // namespace inkvault
