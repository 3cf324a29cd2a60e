/*
 * Turns the monitoring status and the helper's registration state into English text for display,
 * each through a switch over its enumerators. The views point at string literals, which live as
 * long as the program, so a caller may keep them.
 */
#include "InkvaultCore/model/ServiceState.hpp"

namespace inkvault {

std::string_view displayName(AggregateMonitoringStatus status) {
    switch (status) {
        case AggregateMonitoringStatus::paused:
            return "Paused";
        case AggregateMonitoringStatus::uncertain:
            return "Uncertain";
        case AggregateMonitoringStatus::monitoring:
            return "Monitoring";
        case AggregateMonitoringStatus::needsAttention:
            return "Recovery Folder Needs Attention";
    }
    // Reached by a value with no case above, which gets an empty text.
    return {};
}

std::string_view displayName(HelperRegistrationState state) {
    switch (state) {
        case HelperRegistrationState::notRegistered:
            return "Not Registered";
        case HelperRegistrationState::enabled:
            return "Enabled";
        case HelperRegistrationState::requiresApproval:
            return "Requires Approval";
        case HelperRegistrationState::notFound:
            return "Not Found";
    }
    return {};
}

}  // namespace inkvault
