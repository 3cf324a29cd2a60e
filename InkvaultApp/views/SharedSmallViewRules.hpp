#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"

// The small views that the window's screens share: a toggle that runs a model operation, a title
// over a value, a status badge, an info button with its popover and the row of a recovery source.
namespace inkvault {

/// The colours the screens draw with: the platform's semantic styles and its standard colours.
enum class ViewColor { primary, secondary, accent, clear, textBackground, green, blue, gray, orange, red };

ViewColor viewColor(StatusColor color);

/// A colour at an opacity.
struct ViewTint {
    ViewColor color = ViewColor::primary;
    double opacity = 1;

    bool operator==(const ViewTint&) const = default;
};

/// The two stacks a "first layout that fits" container chooses between.
enum class StackAxis { row, column };

/// The first of a row and a column that fits `available` points: the row when the items' ideal
/// widths and the gaps between them fit, else the column (also when neither fits).
StackAxis firstStackThatFits(const std::vector<int>& idealWidths, int rowGap, int available);

/// Tells the changes of a value the model publishes (it announces every write, equal or not)
/// apart from the first value a view sees, which is no change.
template <class T>
class PublishedChange {
  public:
    /// True when `value` differs from the one seen last; the first value seen is no change.
    bool update(const T& value) {
        const bool changed = last_.has_value() && *last_ != value;
        last_ = value;
        return changed;
    }

  private:
    std::optional<T> last_;
};

/// A toggle whose change by the user starts an operation of the model. The toggle shows its own
/// value (`localValue`), which follows the model's `value` when that changes; only a change away
/// from the model's value starts the operation, so a user's flip runs it once and a change that
/// comes from the model moves the toggle without running anything. It never waits for the
/// operation and never reverts: a failure reaches the user through the model.
class AsyncToggle {
  public:
    /// Starts the operation with the new value as a task of its own and returns at once.
    using Action = std::function<void(bool)>;

    AsyncToggle(std::string title, bool value, Action action)
        : title_(std::move(title)), value_(value), action_(std::move(action)), localValue_(value) {}

    const std::string& title() const { return title_; }
    /// The state as the model has it.
    bool value() const { return value_; }
    /// The state the toggle shows.
    bool localValue() const { return localValue_; }

    /// The model published `value`. When it changed and the toggle shows something else, the toggle
    /// moves to it (and runs nothing); the same value published again changes nothing.
    void setValue(bool value);
    /// The toggle was flipped to `localValue` (by the user).
    void setLocalValue(bool localValue);

  private:
    std::string title_;
    bool value_;
    Action action_;
    bool localValue_;
};

/// A title over a value: a metric of a summary grid.
struct SummaryMetric {
    std::string title;
    std::string value;

    bool operator==(const SummaryMetric&) const = default;
};

/// A caption over a value: one fact of a detail list.
struct MetadataLabel {
    std::string title;
    std::string value;

    bool operator==(const MetadataLabel&) const = default;
};

/// A short status text on a capsule of its tint.
struct StatusBadge {
    std::string text;
    StatusColor tint = StatusColor::gray;

    bool operator==(const StatusBadge&) const = default;
};

/// An info icon whose popover explains something: its tooltip and popover title are `title`.
struct InfoPopoverButton {
    std::string title;
    std::string message;
    /// The popover's content width in points.
    double width = 280;

    static constexpr std::string_view systemImage = "info.circle";

    bool operator==(const InfoPopoverButton&) const = default;
};

/// The label of a recovery source's type: "Legacy Folder", "Custom Folder", "Excel AutoRecovery",
/// "PowerPoint AutoRecovery".
std::string_view sourceTypeLabel(RecoverySourceType type);

/// One recovery source: its type label over its path, and its status badge.
struct SourceSummaryRow {
    std::string typeLabel;
    std::string displayPath;
    StatusBadge badge;

    bool operator==(const SourceSummaryRow&) const = default;
};

SourceSummaryRow sourceSummaryRow(const RecoverySource& source);

}  // namespace inkvault
