#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// The health events (`health_event`). Every stored event is also written to the runtime log
/// (category = event type), so the log tells the same story as the window.
class HealthEventRepository {
  public:
    /// Without a logger, events are stored but not logged.
    explicit HealthEventRepository(MetadataStore& store,
                                   std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger = nullptr);

    /// Stores the event (replacing one with the same identifier) and then logs it, with the details
    /// "created_at" (ISO-8601, whole seconds) and "source_id" (or "none").
    void append(const HealthEvent& event) const;
    /// The most recent readable events, newest first; unreadable rows count towards the limit.
    std::vector<HealthEvent> recentEvents(std::int64_t limit) const;
    /// Deletes the events created strictly before `olderThan` and returns how many there were.
    std::int64_t prune(Date olderThan) const;
    /// Deletes at most `limit` of the events created strictly before `olderThan`, oldest first, in
    /// one statement, and returns how many it deleted (counted by that statement).
    std::int64_t pruneOldest(Date olderThan, std::int64_t limit) const;

  private:
    MetadataStore& store_;
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
};

}  // namespace inkvault
