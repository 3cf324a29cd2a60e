/*
 * Holds small display rules shared by several views: row or column layout, colour mapping, a
 * toggle that reports user changes, and the summary row of a recovery source. Only the toggle
 * keeps state.
 */
#include "InkvaultApp/views/SharedSmallViewRules.hpp"

#include <algorithm>

#include "InkvaultApp/app/SourceStatusPresentation.hpp"

namespace inkvault {

StackAxis firstStackThatFits(const std::vector<int>& idealWidths, int rowGap, int available) {
    // Summed in a wider type so that many large widths cannot overflow int.
    long long row = 0;
    for (const int width : idealWidths) {
        row += std::max(width, 0);
    }
    // The check also keeps size() - 1 from wrapping around on an empty list.
    if (idealWidths.size() > 1) {
        row += static_cast<long long>(std::max(rowGap, 0)) * static_cast<long long>(idealWidths.size() - 1);
    }
    // An exact fit counts as a row: widths 100 and 80 with gap 8 need 188, so 188 available gives
    // a row and 187 a column.
    return row <= available ? StackAxis::row : StackAxis::column;
}

ViewColor viewColor(StatusColor color) {
    switch (color) {
        case StatusColor::green:
            return ViewColor::green;
        case StatusColor::blue:
            return ViewColor::blue;
        case StatusColor::gray:
            return ViewColor::gray;
        case StatusColor::orange:
            return ViewColor::orange;
        case StatusColor::red:
            return ViewColor::red;
    }
    return ViewColor::gray;
}

void AsyncToggle::setValue(bool value) {
    if (value == value_) {
        return;  // a republished value that did not change leaves the user's choice alone
    }
    // Must be stored before setLocalValue runs, which compares against it; otherwise a value
    // coming from outside would call the action as if the user had chosen it.
    value_ = value;
    if (localValue_ != value) {
        setLocalValue(value);
    }
}

void AsyncToggle::setLocalValue(bool localValue) {
    if (localValue == localValue_) {
        return;  // not a change
    }
    localValue_ = localValue;
    // Only a choice that differs from the published value is reported; switching back to that
    // value calls nothing.
    if (localValue != value_ && action_) {
        action_(localValue);
    }
}

std::string_view sourceTypeLabel(RecoverySourceType type) {
    return displayName(type);
}

namespace {

StatusColor statusColor(SourceStatusTone tone) {
    switch (tone) {
        case SourceStatusTone::green:
            return StatusColor::green;
        case SourceStatusTone::blue:
            return StatusColor::blue;
        case SourceStatusTone::gray:
            return StatusColor::gray;
        case SourceStatusTone::orange:
            return StatusColor::orange;
        case SourceStatusTone::red:
            return StatusColor::red;
    }
    return StatusColor::gray;
}

}  // namespace

SourceSummaryRow sourceSummaryRow(const RecoverySource& source) {
    const auto presentation = basicStatusPresentation(source.status);
    return {std::string(sourceTypeLabel(source.sourceType)), source.displayPath,
            StatusBadge{presentation.label, statusColor(presentation.tone)}};
}

}  // namespace inkvault
