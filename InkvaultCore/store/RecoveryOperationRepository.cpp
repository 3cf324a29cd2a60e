/*
 * Writes, finds, changes and clears out recovery runs with SQL over one store. A new run is built
 * in memory and written whole through the same save that callers can use, while a later change
 * reads the row and writes back only four of its columns. Lookups pass through shared decoding
 * helpers, so a row that cannot be decoded looks the same as a missing one. Failing abandoned
 * copies and pruning work on the table directly and decode nothing. Bindings are positional, so a
 * statement and its list of values must change together.
 */
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"

#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {
namespace {

// In SQLite, OR REPLACE removes the row that has the same key and inserts a new one, so each
// column takes its value from these bindings and nothing of the old row survives.
constexpr char saveSQL[] =
    "INSERT OR REPLACE INTO recovery_operation (id, snapshot_id, source_id, kind, status, message, "
    "artifact_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";
// Stops the build when the column list and the record's field order drift apart, for example when
// created_at and updated_at are swapped in one place only. It reads just the first parenthesized
// list, so the number of question marks must be kept in step by hand.
static_assert(columnListMatches<RecoveryOperation>(saveSQL));

/// The five values of the pruning condition, in its parameter order.
std::vector<SQLiteValue> pruneBindings(Date successfulBefore, Date failedBefore) {
    using enum RecoveryOperationStatus;
    // Two successful statuses share the first date and the failed status has its own. The counting
    // and the deleting statement in prune both take this one list, so their conditions must keep
    // the same placeholder order.
    return {toSQLiteValue(openedInWord), toSQLiteValue(completed), toSQLiteValue(successfulBefore),
            toSQLiteValue(failed), toSQLiteValue(failedBefore)};
}

}  // namespace

std::optional<RecoveryOperation> RecoveryOperationRepository::decodeOperation(const SQLiteRow& row) {
    return decodeRow<RecoveryOperation>(row);
}

RecoveryOperation RecoveryOperationRepository::create(const UUID& snapshotID, const UUID& sourceID,
                                                      RecoveryOperationKind kind,
                                                      RecoveryOperationStatus status,
                                                      const std::string& message,
                                                      const std::optional<std::string>& artifactPath) {
    RecoveryOperation operation;
    operation.id = uuidSource_.next();
    operation.snapshotID = snapshotID;
    operation.sourceID = sourceID;
    operation.kind = kind;
    operation.status = status;
    operation.message = message;
    operation.artifactPath = artifactPath;
    // The clock is read once for each field, so the update time may be slightly later than the
    // creation time.
    operation.createdAt = clock_.now();
    operation.updatedAt = clock_.now();
    save(operation);
    return operation;
}

void RecoveryOperationRepository::save(const RecoveryOperation& operation) {
    store_.execute(saveSQL, bindingsOf(operation));
}

std::optional<RecoveryOperation> RecoveryOperationRepository::operation(const UUID& id) {
    std::vector<SQLiteValue> bindings;
    appendStoredIdentifierTexts(bindings, id);
    // Both spellings of the identifier are bound, which is why one lookup has two placeholders.
    return decodeFirstRow<RecoveryOperation>(
        store_.query("SELECT * FROM recovery_operation WHERE id IN (?, ?) LIMIT 1;", bindings));
}

std::vector<RecoveryOperation> RecoveryOperationRepository::recentOperations(const UUID& snapshotID,
                                                                             std::int64_t limit) {
    // LIMIT applies before decoding: with a limit of 10 and two undecodable rows among the newest
    // ten, eight runs come back and no older ones fill the gap.
    return decodeRows<RecoveryOperation>(
        store_.query("SELECT * FROM recovery_operation\n"
                     "WHERE snapshot_id = ?\n"
                     "ORDER BY updated_at DESC, created_at DESC\n"
                     "LIMIT ?;",
                     {toSQLiteValue(snapshotID), limit}));
}

std::optional<RecoveryOperation> RecoveryOperationRepository::latestOperation(const UUID& snapshotID) {
    auto operations = recentOperations(snapshotID, 1);
    if (operations.empty()) {
        return std::nullopt;
    }
    // front() yields a reference, so without the move the run would be copied into the optional.
    return std::move(operations.front());
}

std::optional<RecoveryOperation> RecoveryOperationRepository::latestOperation(RecoveryOperationKind kind,
                                                                              const UUID& snapshotID,
                                                                              const UUID& sourceID,
                                                                              bool activeOnly) {
    std::vector<SQLiteValue> bindings{toSQLiteValue(kind), toSQLiteValue(snapshotID),
                                      toSQLiteValue(sourceID)};
    if (!activeOnly) {
        return decodeFirstRow<RecoveryOperation>(
            store_.query("SELECT * FROM recovery_operation\n"
                         "WHERE kind = ? AND snapshot_id = ? AND source_id = ?\n"
                         "ORDER BY updated_at DESC, created_at DESC\n"
                         "LIMIT 1;",
                         bindings));
    }
    using enum RecoveryOperationStatus;
    // Adds three values to the three already bound, matching the six placeholders below. Another
    // active status needs another question mark in the IN list as well.
    for (const auto status : {queued, running, copiedToRecoveryFolder}) {
        bindings.push_back(toSQLiteValue(status));
    }
    return decodeFirstRow<RecoveryOperation>(
        store_.query("SELECT * FROM recovery_operation\n"
                     "WHERE kind = ? AND snapshot_id = ? AND source_id = ? AND status IN (?, ?, ?)\n"
                     "ORDER BY updated_at DESC, created_at DESC\n"
                     "LIMIT 1;",
                     bindings));
}

std::optional<RecoveryOperation> RecoveryOperationRepository::update(
    const UUID& id, RecoveryOperationStatus status, const std::string& message,
    const std::optional<std::string>& artifactPath) {
    // Read and save in one transaction: the save replaces every column, so a change another
    // process made between the two would otherwise be lost.
    return store_.withImmediateTransaction([&]() -> std::optional<RecoveryOperation> {
        std::vector<SQLiteValue> bindings;
        appendStoredIdentifierTexts(bindings, id);
        // SELECT * does not include the implicit rowid, so it is asked for by name, under an alias
        // the final UPDATE can look up.
        const auto rows = store_.query(
            "SELECT rowid AS recovery_operation_rowid, * FROM recovery_operation WHERE id IN (?, ?) LIMIT 1;",
            bindings);
        // The raw rows stay alive beside the decoded run because the rowid is taken from them
        // later. A row that does not decode ends the update here and is left unmodified.
        auto stored = decodeFirstRow<RecoveryOperation>(rows);
        if (!stored) {
            return std::nullopt;
        }
        stored->status = status;
        stored->message = message;
        // An absent path means "keep the stored one", so a path once set cannot be cleared through
        // this method.
        if (artifactPath) {
            stored->artifactPath = artifactPath;
        }
        stored->updatedAt = clock_.now();
        // The row read is the row written (by its rowid): saving by identifier would add a second
        // row beside one whose identifier is stored in lower case.
        store_.execute(
            "UPDATE recovery_operation SET status = ?, message = ?, artifact_path = ?, updated_at = ?\n"
            "WHERE rowid = ?;",
            {toSQLiteValue(stored->status), stored->message, toSQLiteValue(stored->artifactPath),
             toSQLiteValue(stored->updatedAt), *rows.front().value("recovery_operation_rowid")});
        return stored;
    });
}

std::int64_t RecoveryOperationRepository::failAbandonedRestoreCopies(Date updatedBefore,
                                                                     const std::string& message,
                                                                     Date now) const {
    using enum RecoveryOperationStatus;
    // The first three values fill SET, the other four WHERE. The comparison is strict, so a copy
    // updated exactly at the limit stays as it is. Matched rows leave the queued and running
    // states, so a repeated call does not count them again.
    return executeCountingChangedRows(
        store_,
        "UPDATE recovery_operation\n"
        "SET status = ?, message = ?, updated_at = ?\n"
        "WHERE kind = ? AND status IN (?, ?) AND updated_at < ?\n"
        "RETURNING id;",
        {toSQLiteValue(failed), SQLiteValue(message), toSQLiteValue(now),
         toSQLiteValue(RecoveryOperationKind::restoreCopy), toSQLiteValue(queued), toSQLiteValue(running),
         toSQLiteValue(updatedBefore)});
}

std::int64_t RecoveryOperationRepository::prune(Date successfulBefore, Date failedBefore) {
    // With times as plain numbers, prune(100, 50) deletes a completed run updated at 80 but keeps
    // a failed one from the same moment, since 80 is not below 50. Queued, running and copied runs
    // match neither half of the condition.
    return countThenDelete(store_,
                           "SELECT COUNT(*) AS operation_count FROM recovery_operation\n"
                           "WHERE (status IN (?, ?) AND updated_at < ?)\n"
                           "OR (status = ? AND updated_at < ?);",
                           "operation_count",
                           "DELETE FROM recovery_operation\n"
                           "WHERE (status IN (?, ?) AND updated_at < ?)\n"
                           "OR (status = ? AND updated_at < ?);",
                           pruneBindings(successfulBefore, failedBefore));
}

}  // namespace inkvault
