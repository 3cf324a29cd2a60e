#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/HealthSeverity.hpp"

namespace inkvault {

/// The stored health events and the runtime log.
class EventLog {
  public:
    using LogDetails = std::map<std::string, std::string>;

    virtual ~EventLog() = default;

    /// Newest first, at most `limit`.
    virtual std::vector<HealthEvent> recentEvents(std::int64_t limit) = 0;
    /// Stores the event and writes it to the runtime log.
    virtual void appendHealthEvent(const HealthEvent& event) = 0;
    /// Appends one runtime-log entry; never fails.
    virtual void appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                           const LogDetails& details = {}) = 0;
};

}  // namespace inkvault
