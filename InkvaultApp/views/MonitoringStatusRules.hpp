#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/ServiceState.hpp"

namespace inkvault {

// The monitoring status screen: the aggregate status, the monitoring switch with the sentence that
// explains the current state, four figures, the recent events and, while the login item waits for
// the user's approval, the box that opens those settings.

/// What the screen reads of the model.
struct MonitoringStatusInput {
    bool monitoringEnabled = false;
    MonitoringTransitionState transitionState = MonitoringTransitionState::idle;
    ServiceState serviceState;
    /// Newest first, as the model holds them.
    std::vector<HealthEvent> recentEvents;
    std::int64_t healthySourceCount = 0;
    std::int64_t attentionSourceCount = 0;
};

struct SummaryMetricValue {
    std::string_view title;
    std::string value;

    bool operator==(const SummaryMetricValue&) const = default;
};

/// One listed event: its message above its time.
struct RecentEventEntry {
    std::string message;
    std::string time;

    bool operator==(const RecentEventEntry&) const = default;
};

struct MonitoringStatusContent {
    std::string_view badgeText;
    StatusColor badgeTint = StatusColor::gray;
    std::string_view toggleTitle;
    bool toggleValue = false;
    std::string_view explanation;
    std::array<SummaryMetricValue, 4> metrics;
    /// At most `listedEventLimit`; empty shows `noEventsText` instead.
    std::vector<RecentEventEntry> events;
    bool showsApprovalBox = false;

    bool operator==(const MonitoringStatusContent&) const = default;

    static constexpr std::size_t listedEventLimit = 8;

    static constexpr std::string_view title = "Monitoring Status";
    static constexpr std::string_view subtitle =
        "Make the helper state, recovery-source health, and recent background activity obvious.";
    static constexpr std::string_view controlsBoxTitle = "Controls";
    static constexpr std::string_view summaryBoxTitle = "Summary";
    static constexpr std::string_view eventsBoxTitle = "Recent Events";
    static constexpr std::string_view copyEventsButton = "Copy Recent Events";
    static constexpr std::string_view openLogButton = "Open Runtime Log";
    static constexpr std::string_view noEventsText = "No recent events yet.";
    static constexpr std::string_view approvalBoxTitle = "Approval Required";
    static constexpr std::string_view approvalText =
        "The background helper's autostart entry is switched off in the desktop's startup settings, so it "
        "cannot launch automatically.";
    static constexpr std::string_view loginItemsButton = "Open Login Items Settings";
};

MonitoringStatusContent monitoringStatusContent(const MonitoringStatusInput& input);

/// The sentence under the monitoring switch: a transition under way first, then the aggregate status.
std::string_view monitoringExplanation(MonitoringTransitionState transitionState,
                                       AggregateMonitoringStatus aggregateStatus, BrokerMode brokerMode,
                                       HelperRegistrationState helperRegistrationState);

/// The header badge's colour.
StatusColor aggregateStatusTint(AggregateMonitoringStatus status);

/// The runtime log in the storage root's logs folder.
std::filesystem::path runtimeLogFile(const std::filesystem::path& logsDirectory);

}  // namespace inkvault
