#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "InkvaultCore/model/HealthSeverity.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// A short, user-visible notice of something that happened (a row of `health_event`).
struct HealthEvent {
    UUID id;
    /// Absent for events that concern no single source.
    std::optional<UUID> sourceID;
    /// Lower snake case, such as "snapshot_accepted"; also the category of the event's runtime-log entry.
    std::string eventType;
    HealthSeverity severity = HealthSeverity::info;
    std::string message;
    Date createdAt;

    bool operator==(const HealthEvent&) const = default;
};

constexpr auto recordFields(std::type_identity<HealthEvent>) {
    using R = HealthEvent;
    return std::tuple{
        field("id", &R::id, "id"),
        field("sourceID", &R::sourceID, "source_id"),
        field("eventType", &R::eventType, "event_type"),
        field("severity", &R::severity, "severity"),
        field("message", &R::message, "message"),
        field("createdAt", &R::createdAt, "created_at"),
    };
}

}  // namespace inkvault
