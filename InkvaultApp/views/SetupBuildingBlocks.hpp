#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inkvault {

// What the setup guide's small building blocks show, from the values they are given. The widgets
// in InkvaultApp/window/SetupBuildingBlocks.hpp draw these.

/// The number of a step badge and of an open checklist row ("%lld").
std::string setupStepNumberText(std::int64_t number);

/// How a setup box is dimmed while it is locked. The box's own controls keep their state.
struct StepAvailability {
    double opacity = 1.0;
    /// The locked message is drawn over the top-trailing corner.
    bool showsLockedMessage = false;

    bool operator==(const StepAvailability&) const = default;
};

StepAvailability stepAvailability(bool isEnabled);

/// One row of a numbered help list: "1." and so on, then the step's text.
struct HelpStepRow {
    std::string marker;
    std::string text;

    bool operator==(const HelpStepRow&) const = default;
};

std::vector<HelpStepRow> helpStepRows(const std::vector<std::string>& steps);

/// A checklist row: a check mark on a green circle once complete, else its number on a grey one.
struct SetupStatusRowLook {
    bool showsCheckmark = false;
    /// The number, when no check mark is shown.
    std::string numberText;
    /// The title in the primary style (complete) or the secondary one.
    bool titleIsPrimary = false;

    bool operator==(const SetupStatusRowLook&) const = default;
};

SetupStatusRowLook setupStatusRowLook(std::int64_t number, bool isComplete);

}  // namespace inkvault
