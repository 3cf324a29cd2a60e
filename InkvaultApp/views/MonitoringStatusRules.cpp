/*
 * Derives the monitoring status screen from a snapshot of model values, without keeping state
 * between calls. The content builder takes the badge colour and the explaining sentence from two
 * smaller functions, formats four figures, and copies the first few events. The caller must pass
 * the events newest first, because the list is cut at the end and not sorted here.
 */
#include "InkvaultApp/views/MonitoringStatusRules.hpp"

#include <algorithm>

#include "InkvaultApp/app/DateText.hpp"

namespace inkvault {

// The two switches run in order of priority: enabling or disabling returns at once, and idle falls
// to the aggregate status. The returned views point at string literals, so they stay valid after
// the inputs are gone.
std::string_view monitoringExplanation(MonitoringTransitionState transitionState,
                                       AggregateMonitoringStatus aggregateStatus, BrokerMode brokerMode,
                                       HelperRegistrationState helperRegistrationState) {
    switch (transitionState) {
        case MonitoringTransitionState::enabling:
            return "Quillstash is turning monitoring on and checking the recovery folder.";
        case MonitoringTransitionState::disabling:
            return "Quillstash is shutting monitoring down.";
        case MonitoringTransitionState::idle:
            break;
    }
    switch (aggregateStatus) {
        case AggregateMonitoringStatus::paused:
            return "Monitoring is paused. The background monitor is stopped until you enable monitoring.";
        case AggregateMonitoringStatus::uncertain:
            return "The helper is starting or its heartbeat is stale. The app will keep re-checking.";
        case AggregateMonitoringStatus::monitoring:
            // Both conditions must hold. In foreground mode, registration states other than
            // enabled get this sentence; in other broker modes the healthy sentence below is used
            // even when registration is not enabled.
            if (brokerMode == BrokerMode::foreground &&
                helperRegistrationState != HelperRegistrationState::enabled) {
                return "Monitoring is active. Background helper registration is off, so Quillstash will not "
                       "relaunch the helper automatically after login.";
            }
            return "The helper is healthy and at least one confirmed recovery source is being monitored.";
        case AggregateMonitoringStatus::needsAttention:
            return "A confirmed recovery source needs attention. Open Watched Locations to re-point or "
                   "reauthorize it.";
    }
    // Reached when the status holds none of the listed values; the sentence is then empty.
    return {};
}

StatusColor aggregateStatusTint(AggregateMonitoringStatus status) {
    switch (status) {
        case AggregateMonitoringStatus::paused:
            return StatusColor::gray;
        case AggregateMonitoringStatus::uncertain:
            return StatusColor::orange;
        case AggregateMonitoringStatus::monitoring:
            return StatusColor::green;
        case AggregateMonitoringStatus::needsAttention:
            return StatusColor::red;
    }
    // A value outside the enumeration looks the same as paused.
    return StatusColor::gray;
}

MonitoringStatusContent monitoringStatusContent(const MonitoringStatusInput& input) {
    const ServiceState& state = input.serviceState;
    // The initializers must follow the member order of the struct, as C++ requires. The toggle
    // follows the setting and the badge follows the service state, so "Monitoring enabled" can
    // stand beside an orange badge while the helper is uncertain.
    MonitoringStatusContent content{
        .badgeText = displayName(state.aggregateStatus),
        .badgeTint = aggregateStatusTint(state.aggregateStatus),
        .toggleTitle = input.monitoringEnabled ? "Monitoring enabled" : "Enable monitoring",
        .toggleValue = input.monitoringEnabled,
        .explanation = monitoringExplanation(input.transitionState, state.aggregateStatus, state.brokerMode,
                                             state.helperRegistrationState),
        .metrics = {{
            {"Healthy Sources", std::to_string(input.healthySourceCount)},
            {"Needs Attention", std::to_string(input.attentionSourceCount)},
            {"Helper Registration", std::string(displayName(state.helperRegistrationState))},
            {"Last Heartbeat", state.lastHeartbeatAt ? shortTime(*state.lastHeartbeatAt) : "None"},
        }},
        .events = {},
        .showsApprovalBox = state.helperRegistrationState == HelperRegistrationState::requiresApproval,
    };
    // Caps the range to copy: 12 events give 8, 3 give 3. Without the minimum, the end iterator
    // computed below would run past a shorter vector.
    const std::size_t listed = std::min(input.recentEvents.size(), MonitoringStatusContent::listedEventLimit);
    content.events.reserve(listed);
    std::transform(input.recentEvents.begin(),
                   input.recentEvents.begin() + static_cast<std::ptrdiff_t>(listed),
                   std::back_inserter(content.events), [](const HealthEvent& event) {
                       // The entry owns its message and time, so the list does not depend on the
                       // input's lifetime.
                       return RecentEventEntry{event.message, abbreviatedDateAndShortTime(event.createdAt)};
                   });
    return content;
}

// Joins the path only; the file is neither created nor checked for.
std::filesystem::path runtimeLogFile(const std::filesystem::path& logsDirectory) {
    return logsDirectory / "runtime.log";
}

}  // namespace inkvault
