/*
 * Stores requests in the protected_action_request table and moves them from queued through running
 * to an outcome. Work enters through enqueue, which finds an unfinished request for the same job
 * or saves a new one. A processor claims a request with markStatus, and a later call of the same
 * method can record the outcome. A request left running too long can be failed or put back in the
 * queue, judged by its updated_at. No rows are held in memory, so the table is the state that
 * processes share.
 */
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"

#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {

ProtectedActionRequestRepository::ProtectedActionRequestRepository(MetadataStore& store, const Clock& clock,
                                                                   UUIDSource& uuidSource)
    : store_(store), clock_(clock), uuidSource_(uuidSource) {}

ProtectedActionRequest ProtectedActionRequestRepository::enqueue(
    ProtectedActionKind kind, const std::optional<UUID>& sourceID, const std::optional<UUID>& snapshotID,
    const std::optional<UUID>& recoveryOperationID, const std::optional<UUID>& cleanupRecordID) const {
    // An immediate transaction takes SQLite's write lock before the lookup. With a deferred one,
    // two processes could both find nothing before either had inserted its row.
    return store_.withImmediateTransaction([&] {
        if (auto outstanding =
                outstandingRequest(kind, sourceID, snapshotID, recoveryOperationID, cleanupRecordID)) {
            return *outstanding;
        }
        // One clock reading serves both times, so createdAt and updatedAt start out equal.
        const Date now = clock_.now();
        const ProtectedActionRequest request{
            .id = uuidSource_.next(),
            .kind = kind,
            .sourceID = sourceID,
            .snapshotID = snapshotID,
            .recoveryOperationID = recoveryOperationID,
            .cleanupRecordID = cleanupRecordID,
            .status = ProtectedActionStatus::queued,
            .createdAt = now,
            .updatedAt = now,
            .errorMessage = std::nullopt,
        };
        save(request);
        return request;
    });
}

std::optional<ProtectedActionRequest> ProtectedActionRequestRepository::outstandingRequest(
    ProtectedActionKind kind, const std::optional<UUID>& sourceID, const std::optional<UUID>& snapshotID,
    const std::optional<UUID>& recoveryOperationID, const std::optional<UUID>& cleanupRecordID) const {
    // `IS` compares NULL with NULL as equal, so an absent identifier matches only an absent one.
    const auto rows = store_.query(
        "SELECT *\n"
        "FROM protected_action_request\n"
        "WHERE status IN (?, ?)\n"
        "  AND kind = ?\n"
        "  AND source_id IS ?\n"
        "  AND snapshot_id IS ?\n"
        "  AND recovery_operation_id IS ?\n"
        "  AND cleanup_record_id IS ?\n"
        "ORDER BY created_at ASC;",
        {toSQLiteValue(ProtectedActionStatus::queued), toSQLiteValue(ProtectedActionStatus::running),
         toSQLiteValue(kind), toSQLiteValue(sourceID), toSQLiteValue(snapshotID),
         toSQLiteValue(recoveryOperationID), toSQLiteValue(cleanupRecordID)});
    // Rows that do not decode are dropped before the oldest is taken. With a LIMIT 1 in the query,
    // an unreadable oldest row would hide a readable later one, and enqueue would add a duplicate.
    auto requests = decodeRows<ProtectedActionRequest>(rows);
    if (requests.empty()) {
        return std::nullopt;
    }
    return std::move(requests.front());
}

// The values arrive in the order of the record's field table, so the ten columns must be listed in
// that order. Since a replaced row keeps nothing, the caller has to pass a complete record,
// including the original createdAt.
void ProtectedActionRequestRepository::save(const ProtectedActionRequest& request) const {
    store_.execute(
        "INSERT OR REPLACE INTO protected_action_request (\n"
        "    id, kind, source_id, snapshot_id, recovery_operation_id, cleanup_record_id, status,\n"
        "    created_at, updated_at, error_message\n"
        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        bindingsOf(request));
}

std::vector<ProtectedActionRequest> ProtectedActionRequestRepository::list(
    std::optional<ProtectedActionStatus> status, std::optional<std::int64_t> limit) const {
    SQLText sql =
        "SELECT *\n"
        "FROM protected_action_request";
    // Values must be added in the order of their placeholders: status queued with limit 5 binds
    // queued, then 5.
    std::vector<SQLiteValue> bindings;
    bindings.reserve(2);
    if (status) {
        sql = sql + "\nWHERE status = ?";
        bindings.emplace_back(rawValue(*status));
    }
    sql = sql + "\nORDER BY created_at ASC";
    // SQLite applies the limit before decoding, so unreadable rows use it up: a limit of 5 that
    // meets one such row gives 4 requests.
    if (limit) {
        sql = sql + "\nLIMIT ?";
        bindings.emplace_back(*limit);
    }
    sql = sql + ";";
    return decodeRows<ProtectedActionRequest>(store_.query(sql, bindings));
}

bool ProtectedActionRequestRepository::markStatus(const UUID& id, ProtectedActionStatus status,
                                                  const std::optional<std::string>& errorMessage,
                                                  Date now) const {
    // Marking a request running stamps updated_at, the time that failAbandonedRequests and
    // requeueStaleRunningRequest later compare with their cutoff.
    std::vector<SQLiteValue> bindings{toSQLiteValue(status), toSQLiteValue(now), toSQLiteValue(errorMessage)};
    appendStoredIdentifierTexts(bindings, id);
    // One statement each: the returned row says whether this call changed the request.
    if (status == ProtectedActionStatus::running) {
        // Fills the last placeholder, after three new values and two identifier texts. Once one
        // processor has stored running, a second matches no row, so RETURNING yields nothing and
        // the result is false.
        bindings.push_back(toSQLiteValue(ProtectedActionStatus::queued));
        return !store_
                    .query(
                        "UPDATE protected_action_request\n"
                        "SET status = ?, updated_at = ?, error_message = ?\n"
                        "WHERE id IN (?, ?) AND status = ?\n"
                        "RETURNING id;",
                        bindings)
                    .empty();
    }
    // With no status condition, false here means that no row has this identifier. Setting the
    // status a request already has still counts as a change.
    return !store_
                .query(
                    "UPDATE protected_action_request\n"
                    "SET status = ?, updated_at = ?, error_message = ?\n"
                    "WHERE id IN (?, ?)\n"
                    "RETURNING id;",
                    bindings)
                .empty();
}

void ProtectedActionRequestRepository::failOutstandingRequests(const UUID& recoveryOperationID,
                                                               const std::string& message, Date now) const {
    std::vector<SQLiteValue> bindings{toSQLiteValue(ProtectedActionStatus::failed), toSQLiteValue(now),
                                      SQLiteValue(message)};
    appendStoredIdentifierTexts(bindings, recoveryOperationID);
    // These two values restrict the update to unfinished requests, so one that already ended keeps
    // its status, message and time.
    bindings.push_back(toSQLiteValue(ProtectedActionStatus::queued));
    bindings.push_back(toSQLiteValue(ProtectedActionStatus::running));
    store_.execute(
        "UPDATE protected_action_request\n"
        "SET status = ?, updated_at = ?, error_message = ?\n"
        "WHERE recovery_operation_id IN (?, ?) AND status IN (?, ?);",
        bindings);
}

// The age test is strict: with runningBefore at 1000, a running request updated at 999 is failed
// and one updated at 1000 is left. A queued request is left however old it is.
std::int64_t ProtectedActionRequestRepository::failAbandonedRequests(Date runningBefore,
                                                                     const std::string& message,
                                                                     Date now) const {
    // One statement: a request that a live processor settles meanwhile is not matched.
    return executeCountingChangedRows(
        store_,
        "UPDATE protected_action_request\n"
        "SET status = ?, updated_at = ?, error_message = ?\n"
        "WHERE status = ? AND updated_at < ?\n"
        "RETURNING id;",
        {toSQLiteValue(ProtectedActionStatus::failed), toSQLiteValue(now), SQLiteValue(message),
         toSQLiteValue(ProtectedActionStatus::running), toSQLiteValue(runningBefore)});
}

// The update leaves created_at alone, so the request keeps its old place in a list ordered by
// creation instead of going to the end.
bool ProtectedActionRequestRepository::requeueStaleRunningRequest(const UUID& id, Date runningBefore,
                                                                  Date now) const {
    std::vector<SQLiteValue> bindings{toSQLiteValue(ProtectedActionStatus::queued), toSQLiteValue(now)};
    appendStoredIdentifierTexts(bindings, id);
    bindings.push_back(toSQLiteValue(ProtectedActionStatus::running));
    bindings.push_back(toSQLiteValue(runningBefore));
    return !store_
                .query(
                    "UPDATE protected_action_request\n"
                    "SET status = ?, updated_at = ?, error_message = NULL\n"
                    "WHERE id IN (?, ?) AND status = ? AND updated_at < ?\n"
                    "RETURNING id;",
                    bindings)
                .empty();
}

}  // namespace inkvault
