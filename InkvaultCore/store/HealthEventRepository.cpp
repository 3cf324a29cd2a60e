/*
 * Stores health events, passes each stored one on to an optional runtime logger, reads the newest
 * back and deletes old ones. The row is written before the log entry, so an insert that throws
 * leaves nothing in the log. Reading and pruning go by the event's own `created_at` and never
 * touch the logger.
 */
#include "InkvaultCore/store/HealthEventRepository.hpp"

#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"
#include "platform/ISO8601.hpp"

namespace inkvault {

HealthEventRepository::HealthEventRepository(MetadataStore& store,
                                             std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger)
    : store_(store), diagnosticsLogger_(std::move(diagnosticsLogger)) {}

void HealthEventRepository::append(const HealthEvent& event) const {
    // A replaced row keeps none of its old values. Appending the same identifier twice leaves one
    // row but logs two entries.
    store_.execute(
        "INSERT OR REPLACE INTO health_event (\n"
        "    id, source_id, event_type, severity, message, created_at\n"
        ") VALUES (?, ?, ?, ?, ?, ?);",
        bindingsOf(event));
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(event.eventType, event.severity, event.message,
                                   {
                                       {"created_at", formatISO8601(event.createdAt)},
                                       {"source_id", event.sourceID ? event.sourceID->uuidString() : "none"},
                                   });
    }
}

std::vector<HealthEvent> HealthEventRepository::recentEvents(std::int64_t limit) const {
    // The limit applies before decoding: with a limit of 10 and two unreadable rows among the
    // newest ten, eight events come back.
    return decodeRows<HealthEvent>(
        store_.query("SELECT *\n"
                     "FROM health_event\n"
                     "ORDER BY created_at DESC\n"
                     "LIMIT ?;",
                     {SQLiteValue(limit)}));
}

std::int64_t HealthEventRepository::prune(Date olderThan) const {
    // Both statements share the cutoff, so their conditions must change together.
    return countThenDelete(store_,
                           "SELECT COUNT(*) AS event_count\n"
                           "FROM health_event\n"
                           "WHERE created_at < ?;",
                           "event_count",
                           "DELETE FROM health_event\n"
                           "WHERE created_at < ?;",
                           {toSQLiteValue(olderThan)});
}

std::int64_t HealthEventRepository::pruneOldest(Date olderThan, std::int64_t limit) const {
    return deleteOldestRows(store_, "health_event", "created_at", olderThan, limit);
}

}  // namespace inkvault
