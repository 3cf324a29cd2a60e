#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// The summary state of monitoring as a whole.
enum class AggregateMonitoringStatus { paused, uncertain, monitoring, needsAttention };

constexpr auto enumCases(AggregateMonitoringStatus) {
    using enum AggregateMonitoringStatus;
    return std::to_array<EnumCase<AggregateMonitoringStatus>>({
        {paused, "paused"},
        {uncertain, "uncertain"},
        {monitoring, "monitoring"},
        {needsAttention, "needsAttention"},
    });
}

std::string_view displayName(AggregateMonitoringStatus status);

/// The helper application's state as a login item.
enum class HelperRegistrationState { notRegistered, enabled, requiresApproval, notFound };

constexpr auto enumCases(HelperRegistrationState) {
    using enum HelperRegistrationState;
    return std::to_array<EnumCase<HelperRegistrationState>>({
        {notRegistered, "notRegistered"},
        {enabled, "enabled"},
        {requiresApproval, "requiresApproval"},
        {notFound, "notFound"},
    });
}

std::string_view displayName(HelperRegistrationState state);

/// The windows by which every reader decides whether a heartbeat is still fresh, and the pauses
/// of the helper application's loop.
namespace RuntimeLivenessPolicy {

/// A broker heartbeat (and the broker lock's heartbeat) at most this old is fresh. Also the broker
/// lock's stale threshold.
inline constexpr std::chrono::seconds brokerHeartbeatFreshnessWindow{20};
/// Offered to the helper application for judging a broker it has just launched.
inline constexpr std::chrono::seconds brokerLaunchFreshnessWindow{12};
/// A helper heartbeat at most this old is fresh.
inline constexpr std::chrono::seconds helperHeartbeatFreshnessWindow{75};
/// Whether a heartbeat written at `heartbeatAt` is fresh at `now` for a window of `maxAge`: at
/// most `maxAge` old, and at most `maxAge` ahead of `now`. A time further ahead was
/// written before the clock was set back; taking it for fresh would keep a dead holder's lock and
/// heartbeat alive until the clock caught up, so it counts as stale. Every reader of a heartbeat
/// or of the broker lock decides with this test.
constexpr bool isHeartbeatFresh(Date heartbeatAt, Date now, Seconds maxAge) {
    const double age = now - heartbeatAt;
    return age <= maxAge.count() && age >= -maxAge.count();
}

/// How long the helper application's loop pauses after an active cycle.
inline constexpr std::chrono::nanoseconds helperActiveCycleSleepNanoseconds = std::chrono::seconds(5);
/// How long the helper application's loop pauses after an idle cycle.
inline constexpr std::chrono::nanoseconds helperIdleCycleSleepNanoseconds = std::chrono::seconds(30);

}  // namespace RuntimeLivenessPolicy

/// How the processes tell each other that they are alive (the single row of `service_state`).
/// The member defaults are those of a database without the row.
struct ServiceState {
    AggregateMonitoringStatus aggregateStatus = AggregateMonitoringStatus::paused;
    HelperRegistrationState helperRegistrationState = HelperRegistrationState::notRegistered;
    std::optional<Date> lastHeartbeatAt;
    std::optional<std::string> lastStartupResult;
    std::optional<std::int64_t> helperPID;
    std::optional<Date> brokerLastHeartbeatAt;
    std::optional<std::string> brokerStartupResult;
    std::optional<std::int64_t> brokerPID;
    /// The text the broker holds the broker lock with.
    std::optional<std::string> brokerInstanceID;
    BrokerMode brokerMode = BrokerMode::inactive;

    bool operator==(const ServiceState&) const = default;
};

/// The roles whose processes a reader has seen run while another program's hold of the metadata
/// database keeps their heartbeats from being written: the aggregate status judges each as if its
/// heartbeat were fresh (`HealthMonitor::currentServiceState`), the stored heartbeats kept as they are.
struct RolesCountedPresent {
    bool broker = false;
    bool helper = false;

    bool any() const { return broker || helper; }
    bool operator==(const RolesCountedPresent&) const = default;
};

constexpr auto recordFields(std::type_identity<ServiceState>) {
    using R = ServiceState;
    return std::tuple{
        field("aggregateStatus", &R::aggregateStatus, "aggregate_status"),
        field("helperRegistrationState", &R::helperRegistrationState, "helper_registration_state"),
        field("lastHeartbeatAt", &R::lastHeartbeatAt, "last_heartbeat_at"),
        field("lastStartupResult", &R::lastStartupResult, "last_startup_result"),
        field("helperPID", &R::helperPID, "helper_pid"),
        field("brokerLastHeartbeatAt", &R::brokerLastHeartbeatAt, "broker_last_heartbeat_at"),
        field("brokerStartupResult", &R::brokerStartupResult, "broker_startup_result"),
        field("brokerPID", &R::brokerPID, "broker_pid"),
        field("brokerInstanceID", &R::brokerInstanceID, "broker_instance_id"),
        field("brokerMode", &R::brokerMode, "broker_mode"),
    };
}

}  // namespace inkvault
