/*
 * Keeps the cleanup records of recovery files, one row per path, and moves them through their
 * states. Records enter through upsert, called directly or by the backfill from earlier recovery
 * runs. From there actionableRecords finds what is due, markRequested hands it on to
 * requestedRecords, and markCompleted or markFailed stores the result; a failed record becomes
 * actionable again. The mark methods do not check the current state, so keeping this order is up
 * to the caller, who can use withImmediateTransaction when a write depends on an earlier read.
 */
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"

#include <set>

#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {
namespace {

// SQLite accepts this conflict target only if artifact_path has a unique index. The name excluded
// stands for the row the INSERT tried to add; id and created_at are absent from the SET list, so a
// known path keeps its own.
constexpr char upsertSQL[] =
    "INSERT INTO recovery_artifact_cleanup (id, recovery_operation_id, snapshot_id, source_id, "
    "artifact_path, "
    "eligible_at, state, last_error_message, created_at, updated_at, completed_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(artifact_path) DO UPDATE SET\n"
    "recovery_operation_id = excluded.recovery_operation_id,\n"
    "snapshot_id = excluded.snapshot_id,\n"
    "source_id = excluded.source_id,\n"
    "eligible_at = excluded.eligible_at,\n"
    "state = excluded.state,\n"
    "last_error_message = excluded.last_error_message,\n"
    "updated_at = excluded.updated_at,\n"
    "completed_at = excluded.completed_at;";
// The bindings follow the record's field order, so a column out of place would receive another
// field's value.
static_assert(columnListMatches<RecoveryArtifactCleanupRecord>(upsertSQL));

}  // namespace

// For a known path the record's identifier is not stored: if the row has id A and the record id B,
// the row stays A. To mark it afterwards, take the id from a lookup by path.
void RecoveryArtifactCleanupRepository::upsert(const RecoveryArtifactCleanupRecord& record) {
    store_.execute(upsertSQL, bindingsOf(record));
}

std::optional<RecoveryArtifactCleanupRecord> RecoveryArtifactCleanupRepository::record(const UUID& id) {
    std::vector<SQLiteValue> bindings;
    appendStoredIdentifierTexts(bindings, id);
    return decodeFirstRow<RecoveryArtifactCleanupRecord>(
        store_.query("SELECT * FROM recovery_artifact_cleanup WHERE id IN (?, ?) LIMIT 1;", bindings));
}

std::optional<RecoveryArtifactCleanupRecord> RecoveryArtifactCleanupRepository::record(
    std::string_view artifactPath) {
    return decodeFirstRow<RecoveryArtifactCleanupRecord>(store_.query(
        "SELECT * FROM recovery_artifact_cleanup WHERE artifact_path = ? LIMIT 1;", {artifactPath}));
}

// The wanted states are listed by name, so a state added to the enumeration stays out of this
// result until it gets a placeholder and a value here.
std::vector<RecoveryArtifactCleanupRecord> RecoveryArtifactCleanupRepository::nonCompletedRecords() {
    using enum RecoveryArtifactCleanupState;
    return decodeRows<RecoveryArtifactCleanupRecord>(
        store_.query("SELECT * FROM recovery_artifact_cleanup\n"
                     "WHERE state IN (?, ?, ?)\n"
                     "ORDER BY updated_at DESC, created_at DESC;",
                     {toSQLiteValue(scheduled), toSQLiteValue(requested), toSQLiteValue(failed)}));
}

std::vector<RecoveryArtifactCleanupRecord> RecoveryArtifactCleanupRepository::requestedRecords() {
    return decodeRows<RecoveryArtifactCleanupRecord>(
        store_.query("SELECT * FROM recovery_artifact_cleanup\n"
                     "WHERE state = ?\n"
                     "ORDER BY updated_at ASC, created_at ASC;",
                     {toSQLiteValue(RecoveryArtifactCleanupState::requested)}));
}

// Only scheduled records are held to the due time. With now at 1000, one due at 1000 is returned
// and one due at 1001 is not, while a failed record due at 5000 is. Because markFailed moves
// updated_at, a record that fails again goes behind those waiting longer.
std::vector<RecoveryArtifactCleanupRecord> RecoveryArtifactCleanupRepository::actionableRecords(Date now) {
    using enum RecoveryArtifactCleanupState;
    return decodeRows<RecoveryArtifactCleanupRecord>(
        store_.query("SELECT * FROM recovery_artifact_cleanup\n"
                     "WHERE (state = ? AND eligible_at <= ?)\n"
                     "OR state = ?\n"
                     "ORDER BY updated_at ASC, created_at ASC;",
                     {toSQLiteValue(scheduled), toSQLiteValue(now), toSQLiteValue(failed)}));
}

void RecoveryArtifactCleanupRepository::markRequested(const std::vector<UUID>& ids, Date now) {
    std::vector<SQLiteValue> listed;
    // Two texts are stored per identifier, so three identifiers make six list parameters.
    listed.reserve(2 * ids.size());
    for (const auto& id : ids) {
        appendStoredIdentifierTexts(listed, id);
    }
    // Batched, so that any number of identifiers stays below SQLite's parameter limit.
    executeForListInBatches(
        store_,
        "UPDATE recovery_artifact_cleanup\n"
        "SET state = ?, last_error_message = ?, updated_at = ?, completed_at = NULL\n"
        "WHERE id IN (",
        ");", {toSQLiteValue(RecoveryArtifactCleanupState::requested), nullptr, toSQLiteValue(now)}, listed);
}

void RecoveryArtifactCleanupRepository::markCompleted(const UUID& id, Date completedAt,
                                                      const std::optional<std::string>& note) {
    // The same time is bound twice, for updated_at and completed_at.
    std::vector<SQLiteValue> bindings{toSQLiteValue(RecoveryArtifactCleanupState::completed),
                                      toSQLiteValue(note), toSQLiteValue(completedAt),
                                      toSQLiteValue(completedAt)};
    appendStoredIdentifierTexts(bindings, id);
    store_.execute(
        "UPDATE recovery_artifact_cleanup\n"
        "SET state = ?, last_error_message = ?, updated_at = ?, completed_at = ?\n"
        "WHERE id IN (?, ?);",
        bindings);
}

// The update applies in any state, so completed_at is cleared in case the record had been
// completed before.
void RecoveryArtifactCleanupRepository::markFailed(const UUID& id, const std::string& message,
                                                   Date failedAt) {
    std::vector<SQLiteValue> bindings{toSQLiteValue(RecoveryArtifactCleanupState::failed), message,
                                      toSQLiteValue(failedAt)};
    appendStoredIdentifierTexts(bindings, id);
    store_.execute(
        "UPDATE recovery_artifact_cleanup\n"
        "SET state = ?, last_error_message = ?, updated_at = ?, completed_at = NULL\n"
        "WHERE id IN (?, ?);",
        bindings);
}

std::int64_t RecoveryArtifactCleanupRepository::backfillFromRecoveryOperations(Seconds eligibilityDelay) {
    // One transaction from the first read to the last upsert: a path that another process tracks
    // (or completes) in between would otherwise be reset to these backfilled values.
    return store_.withImmediateTransaction([&] {
        // Paths are read without decoding the whole record. A row with some other unreadable
        // column therefore still counts as tracked, and the upsert below does not overwrite it.
        std::set<std::string> tracked;
        for (const auto& row : store_.query("SELECT artifact_path FROM recovery_artifact_cleanup;")) {
            auto path = row.string("artifact_path");
            if (path && !path->empty()) {
                tracked.insert(std::move(*path));
            }
        }
        const auto runs = store_.query(
            "SELECT * FROM recovery_operation\n"
            "WHERE kind = ? AND artifact_path IS NOT NULL AND TRIM(artifact_path) != ''\n"
            "ORDER BY updated_at DESC, created_at DESC;",
            {toSQLiteValue(RecoveryOperationKind::recoverThroughWord)});

        // Runs arrive newest first, so the first to enter its path here supplies the record. Given
        // runs of path P updated at 300 and 200 and a tracked path Q, the run at 300 adds P, while
        // the older one and any run of Q are skipped.
        std::set<std::string> seen;
        std::int64_t added = 0;
        for (const auto& row : runs) {
            const auto run = RecoveryOperationRepository::decodeOperation(row);
            // This test precedes the insertion into seen, so an unreadable newer run does not
            // block an older readable run of the same path.
            if (!run || !run->artifactPath || run->artifactPath->empty()) {
                continue;
            }
            const std::string& path = *run->artifactPath;
            if (!seen.insert(path).second || tracked.contains(path)) {
                continue;  // a more recently updated run of the path came first, or it is tracked
            }
            // The times come from the run, not from the clock: a run updated at 1000 with a delay
            // of 600 becomes eligible at 1600, which may already have passed.
            upsert(RecoveryArtifactCleanupRecord{
                .id = uuidSource_.next(),
                .recoveryOperationID = run->id,
                .snapshotID = run->snapshotID,
                .sourceID = run->sourceID,
                .artifactPath = path,
                .eligibleAt = run->updatedAt + eligibilityDelay,
                .state = RecoveryArtifactCleanupState::scheduled,
                .lastErrorMessage = std::nullopt,
                .createdAt = run->updatedAt,
                .updatedAt = run->updatedAt,
                .completedAt = std::nullopt,
            });
            tracked.insert(path);
            ++added;
        }
        return added;
    });
}

// A row whose snapshot_id is NULL is kept, since NULL matches nothing in an IN list.
void RecoveryArtifactCleanupRepository::deleteCompletedRecords(const std::vector<UUID>& snapshotIDs) {
    std::vector<SQLiteValue> listed;
    listed.reserve(snapshotIDs.size());
    for (const auto& id : snapshotIDs) {
        listed.push_back(toSQLiteValue(id));
    }
    executeForListInBatches(store_,
                            "DELETE FROM recovery_artifact_cleanup WHERE state = ? AND snapshot_id IN (",
                            ");", {toSQLiteValue(RecoveryArtifactCleanupState::completed)}, listed);
}

}  // namespace inkvault
