#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

// Command-line records of stored state. The command line never prints the framework's records as
// they are: each result carries flat records of its own, with enumerations as their raw value text,
// identifiers as upper-case UUID text and absent optional fields left out.

/// One health event.
struct CLIHealthEventRecord {
    UUID id;
    std::optional<UUID> sourceID;
    std::string eventType;
    /// "info", "warning" or "error".
    std::string severity;
    std::string message;
    Date createdAt;

    static CLIHealthEventRecord fromHealthEvent(const HealthEvent& event);

    bool operator==(const CLIHealthEventRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHealthEventRecord>) {
    using R = CLIHealthEventRecord;
    return std::tuple{field("id", &R::id),
                      field("sourceID", &R::sourceID),
                      field("eventType", &R::eventType),
                      field("severity", &R::severity),
                      field("message", &R::message),
                      field("createdAt", &R::createdAt)};
}

/// The shared service state with the heartbeat ages and process liveness measured when the record
/// is made.
struct CLIServiceStateRecord {
    std::string aggregateStatus;
    std::string helperRegistrationState;
    std::optional<Date> lastHeartbeatAt;
    std::optional<std::int64_t> lastHeartbeatAgeSeconds;
    std::optional<std::string> lastStartupResult;
    std::optional<std::int64_t> helperPID;
    bool helperProcessAlive = false;
    std::optional<Date> brokerLastHeartbeatAt;
    std::optional<std::int64_t> brokerHeartbeatAgeSeconds;
    std::optional<std::string> brokerStartupResult;
    std::optional<std::int64_t> brokerPID;
    bool brokerProcessAlive = false;
    std::optional<std::string> brokerInstanceID;
    std::string brokerMode;

    /// Reads the clock (`heartbeatAgeSeconds`) and probes the recorded pids (`isProcessAlive`).
    static CLIServiceStateRecord fromServiceState(const ServiceState& state,
                                                  const Clock& clock = SystemClock::shared());

    bool operator==(const CLIServiceStateRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIServiceStateRecord>) {
    using R = CLIServiceStateRecord;
    return std::tuple{
        field("aggregateStatus", &R::aggregateStatus),
        field("helperRegistrationState", &R::helperRegistrationState),
        field("lastHeartbeatAt", &R::lastHeartbeatAt),
        field("lastHeartbeatAgeSeconds", &R::lastHeartbeatAgeSeconds),
        field("lastStartupResult", &R::lastStartupResult),
        field("helperPID", &R::helperPID),
        field("helperProcessAlive", &R::helperProcessAlive),
        field("brokerLastHeartbeatAt", &R::brokerLastHeartbeatAt),
        field("brokerHeartbeatAgeSeconds", &R::brokerHeartbeatAgeSeconds),
        field("brokerStartupResult", &R::brokerStartupResult),
        field("brokerPID", &R::brokerPID),
        field("brokerProcessAlive", &R::brokerProcessAlive),
        field("brokerInstanceID", &R::brokerInstanceID),
        field("brokerMode", &R::brokerMode),
    };
}

/// The helper's login-item registration state and the service state.
struct CLIHelperStatusResult {
    /// The raw value of a `HelperRegistrationState`.
    std::string registrationState;
    CLIServiceStateRecord serviceState;

    bool operator==(const CLIHelperStatusResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHelperStatusResult>) {
    using R = CLIHelperStatusResult;
    return std::tuple{field("registrationState", &R::registrationState),
                      field("serviceState", &R::serviceState)};
}

}  // namespace inkvault
