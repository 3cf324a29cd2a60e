/*
 * Computes the numbers, dimming and check marks of the setup guide's steps from plain arguments,
 * without keeping state.
 */
#include "InkvaultApp/views/SetupBuildingBlocks.hpp"

namespace inkvault {

std::string setupStepNumberText(std::int64_t number) {
    return std::to_string(number);
}

StepAvailability stepAvailability(bool isEnabled) {
    return isEnabled ? StepAvailability{1.0, false} : StepAvailability{0.45, true};
}

std::vector<HelpStepRow> helpStepRows(const std::vector<std::string>& steps) {
    std::vector<HelpStepRow> rows;
    rows.reserve(steps.size());
    for (std::size_t index = 0; index < steps.size(); ++index) {
        // The index starts at zero and the markers at one, so the first step gets "1."; an empty
        // list gives no rows.
        rows.push_back({setupStepNumberText(static_cast<std::int64_t>(index) + 1) + ".", steps[index]});
    }
    return rows;
}

SetupStatusRowLook setupStatusRowLook(std::int64_t number, bool isComplete) {
    if (isComplete) {
        // A complete row drops its number, since the check mark takes its place.
        return {true, "", true};
    }
    return {false, setupStepNumberText(number), false};
}

}  // namespace inkvault
