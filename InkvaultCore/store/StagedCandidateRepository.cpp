/*
 * Runs a work queue of staged files in the `staged_candidate` table. `claimNext` moves a row from
 * staged to ingesting, the worker extends its claim with `renewClaim`, and `markIngested`,
 * `markFailed` or `requeue` ends the attempt. `requeue` and `resetStaleClaims` lead back to
 * staged. The attempt count, raised at each claim, sets both the pause before a retry and the
 * point where `requeue` gives up. The remaining queries tell which staged files are still named by
 * rows and how much work is waiting.
 */
#include "InkvaultCore/store/StagedCandidateRepository.hpp"

#include <algorithm>

#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {
namespace {

/// A row as a record: a missing or unreadable attempt count reads as 0.
std::optional<StagedCandidate> decodeCandidate(const SQLiteRow& row) {
    StagedCandidate fallback;
    fallback.attemptCount = 0;
    return decodeRow(row, fallback, {"attempt_count"});
}

/// Those of `stagedRelativePaths` that rows name as their staged file, grouped by it and kept by
/// `grouping` (its own bindings `groupingBindings`), in slices of `listParameterBatchSize`.
std::vector<std::string> namesInBatches(MetadataStore& store, const SQLText& grouping,
                                        const std::vector<std::string>& stagedRelativePaths,
                                        const std::vector<SQLiteValue>& groupingBindings) {
    std::vector<std::string> names;
    // SQLite limits the parameters of one statement, hence the slices: with a batch size of 500,
    // 1200 paths would run as 500, 500 and 200. An empty list runs no statement.
    for (std::size_t start = 0; start < stagedRelativePaths.size(); start += listParameterBatchSize) {
        const std::size_t count = std::min(listParameterBatchSize, stagedRelativePaths.size() - start);
        std::vector<SQLiteValue> bindings;
        for (std::size_t i = start; i < start + count; ++i) {
            bindings.emplace_back(stagedRelativePaths[i]);
        }
        // Parameters are bound by position, and the placeholders of `grouping` stand after the
        // path list, so its values must come last.
        bindings.insert(bindings.end(), groupingBindings.begin(), groupingBindings.end());
        // All rows of one path match in the same slice, so a HAVING condition in `grouping` sees
        // the path's whole group. A path given twice in one slice is returned once, but in two
        // slices twice.
        const auto rows = store.query(SQLText("SELECT staged_relative_path AS name\n"
                                              "FROM staged_candidate\n"
                                              "WHERE staged_relative_path IN (") +
                                          SQLText::placeholders(count) + ")\n" + grouping + ";",
                                      bindings);
        for (const auto& row : rows) {
            if (auto name = row.string("name")) {
                names.push_back(std::move(*name));
            }
        }
    }
    return names;
}

}  // namespace

StagedCandidateRepository::StagedCandidateRepository(MetadataStore& store) : store_(store) {}

// On a conflict with a unique key, REPLACE deletes the old row and writes a new one, so claim,
// attempt count and error all come from `candidate` and the rowid may change. The fifteen values
// of `bindingsOf` must follow the column list.
void StagedCandidateRepository::insert(const StagedCandidate& candidate) const {
    store_.execute(
        "INSERT OR REPLACE INTO staged_candidate (\n"
        "    id, source_id, original_display_path, staged_relative_path, observed_size, observed_mtime,\n"
        "    sha256, status, claimed_by, claimed_at, attempt_count, staged_at, updated_at, last_error_at,\n"
        "    error_message\n"
        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        bindingsOf(candidate));
}

// Works from any status and leaves the claim columns and the attempt count as they are. Clearing
// `last_error_at` lets `claimNext` take the row without a pause.
void StagedCandidateRepository::markStaged(const UUID& id, Date now) const {
    std::vector<SQLiteValue> bindings{toSQLiteValue(StagedCandidateStatus::staged), toSQLiteValue(now)};
    // The identifier texts fill the two placeholders of the IN list, which come last in the
    // statement, so they must be appended after the other values.
    appendStoredIdentifierTexts(bindings, id);
    store_.execute(
        "UPDATE staged_candidate\n"
        "SET status = ?, updated_at = ?, error_message = NULL, last_error_at = NULL\n"
        "WHERE id IN (?, ?);",
        bindings);
}

std::optional<StagedCandidate> StagedCandidateRepository::claimNext(const std::string& claimedBy,
                                                                    Date now) const {
    // Choosing and marking happen under one write lock, so two workers cannot claim the same row.
    // Each pass of the loop either returns or moves an unreadable row out of the staged status, so
    // the loop ends.
    return store_.withImmediateTransaction([&]() -> std::optional<StagedCandidate> {
        for (;;) {
            // The pause doubles with each attempt. With a first pause of 10 seconds, a row with 3
            // attempts that failed at second 1000 waits 10 * (1 << 2) = 40 seconds and can be
            // claimed from second 1040. The lower bound 1 keeps the shift from going negative, and
            // the upper bound 30 caps the factor at 2^29. `rowid` is named explicitly because `*`
            // does not include it.
            const auto rows = store_.query(
                "SELECT rowid AS staged_candidate_rowid, *\n"
                "FROM staged_candidate\n"
                "WHERE status = ?\n"
                "    AND (last_error_at IS NULL\n"
                "         OR last_error_at\n"
                "            + ? * (1 << (MIN(MAX(CAST(attempt_count AS INTEGER), 1), 30) - 1)) <= ?)\n"
                "ORDER BY staged_at ASC\n"
                "LIMIT 1;",
                {toSQLiteValue(StagedCandidateStatus::staged),
                 SQLiteValue(static_cast<double>(firstRequeuePause.count())), toSQLiteValue(now)});
            if (rows.empty()) {
                return std::nullopt;
            }
            // The row is updated by its rowid: its identifier may be unreadable, or stored in a
            // form other than the canonical text a statement would bind.
            const SQLiteValue* rowID = rows.front().value("staged_candidate_rowid");
            if (rowID == nullptr || rowID->isNull()) {
                return std::nullopt;  // unreachable: every row of the table has a rowid
            }
            auto candidate = decodeCandidate(rows.front());
            if (!candidate) {
                // Left as staged, this row would be selected again on each pass and block the rows
                // behind it. Marking it failed takes it out of the queue.
                store_.execute(
                    "UPDATE staged_candidate\n"
                    "SET status = ?, updated_at = ?, last_error_at = ?, error_message = ?\n"
                    "WHERE rowid = ?;",
                    {toSQLiteValue(StagedCandidateStatus::failed), toSQLiteValue(now), toSQLiteValue(now),
                     SQLiteValue(unreadableCandidateMessage), *rowID});
                continue;
            }
            // The attempt is counted when it starts, so a worker that dies before reporting has
            // still used one. `rowID` points into `rows`, which must stay alive until this
            // statement has its bindings.
            store_.execute(
                "UPDATE staged_candidate\n"
                "SET status = ?, claimed_by = ?, claimed_at = ?, attempt_count = attempt_count + 1, "
                "updated_at = ?\n"
                "WHERE rowid = ?;",
                {toSQLiteValue(StagedCandidateStatus::ingesting), SQLiteValue(claimedBy), toSQLiteValue(now),
                 toSQLiteValue(now), *rowID});
            // Repeats the UPDATE on the decoded copy instead of reading the row again. A column
            // added to the statement has to be set here too.
            candidate->status = StagedCandidateStatus::ingesting;
            candidate->claimedBy = claimedBy;
            candidate->claimedAt = now;
            candidate->attemptCount += 1;
            candidate->updatedAt = now;
            return candidate;
        }
    });
}

// False means that the claim is gone, for example because it was reset or another worker took the
// row; the caller should then no longer count on holding it. Moving `claimed_at` forward keeps the
// row from `resetStaleClaims`: a claim made at 100 and renewed at 400 survives a reset of claims
// older than 300.
bool StagedCandidateRepository::renewClaim(const UUID& id, const std::string& claimedBy, Date now) const {
    return executeCountingChangedRows(
               store_,
               "UPDATE staged_candidate\n"
               "SET claimed_at = ?, updated_at = ?\n"
               "WHERE rowid = (\n"
               "    SELECT rowid FROM staged_candidate\n"
               "    WHERE status = ? AND claimed_by = ? AND id = ? COLLATE NOCASE LIMIT 1\n"
               ")\n"
               "RETURNING id;",
               {toSQLiteValue(now), toSQLiteValue(now), toSQLiteValue(StagedCandidateStatus::ingesting),
                SQLiteValue(claimedBy), toSQLiteValue(id)}) > 0;
}

// Matches by identifier alone, without testing status or claimant, so whether a claim still holds
// has to be learned from `renewClaim`. The error of an earlier attempt is cleared.
void StagedCandidateRepository::markIngested(const UUID& id, const std::optional<std::string>& sha256,
                                             Date now) const {
    std::vector<SQLiteValue> bindings{toSQLiteValue(StagedCandidateStatus::ingested), toSQLiteValue(sha256),
                                      toSQLiteValue(now)};
    appendStoredIdentifierTexts(bindings, id);
    store_.execute(
        "UPDATE staged_candidate\n"
        "SET status = ?, sha256 = ?, updated_at = ?, error_message = NULL, last_error_at = NULL\n"
        "WHERE id IN (?, ?);",
        bindings);
}

// Ends the retries whatever the attempt count: `claimNext` selects staged rows only, so the row
// stays out of the queue until something sets it to staged again.
void StagedCandidateRepository::markFailed(const UUID& id, const std::string& message, Date now) const {
    std::vector<SQLiteValue> bindings{toSQLiteValue(StagedCandidateStatus::failed), toSQLiteValue(now),
                                      toSQLiteValue(now), SQLiteValue(message)};
    appendStoredIdentifierTexts(bindings, id);
    store_.execute(
        "UPDATE staged_candidate\n"
        "SET status = ?, updated_at = ?, last_error_at = ?, error_message = ?\n"
        "WHERE id IN (?, ?);",
        bindings);
}

std::optional<StagedCandidateStatus> StagedCandidateRepository::requeue(const UUID& id,
                                                                        const std::string& message,
                                                                        Date now) const {
    // One statement, so the attempt count it tests is the one it changes. The row is matched in any
    // letter case: its identifier was read from a row that another process wrote.
    const SQLiteValue limit(ingestAttemptLimit);
    // The current attempt is already in the count. With a limit of 5, a row at 4 goes back to
    // staged and loses its claim, since a CASE without ELSE gives NULL; a row at 5 becomes failed
    // and keeps the claim columns. The new `last_error_at` starts the pause that `claimNext`
    // applies.
    const auto rows = store_.query(
        "UPDATE staged_candidate\n"
        "SET status = CASE WHEN CAST(attempt_count AS INTEGER) >= ? THEN ? ELSE ? END,\n"
        "    claimed_by = CASE WHEN CAST(attempt_count AS INTEGER) >= ? THEN claimed_by END,\n"
        "    claimed_at = CASE WHEN CAST(attempt_count AS INTEGER) >= ? THEN claimed_at END,\n"
        "    updated_at = ?, last_error_at = ?, error_message = ?\n"
        "WHERE rowid = (\n"
        "    SELECT rowid FROM staged_candidate WHERE status = ? AND id = ? COLLATE NOCASE LIMIT 1\n"
        ")\n"
        "RETURNING status;",
        {limit, toSQLiteValue(StagedCandidateStatus::failed), toSQLiteValue(StagedCandidateStatus::staged),
         limit, limit, toSQLiteValue(now), toSQLiteValue(now), SQLiteValue(message),
         toSQLiteValue(StagedCandidateStatus::ingesting), toSQLiteValue(id)});
    // No ingesting row has this identifier: the attempt was already ended or its claim reset, and
    // nothing was changed.
    if (rows.empty()) {
        return std::nullopt;
    }
    // The returned status tells the caller which way the CASE went, staged or failed.
    const auto status = rows.front().string("status");
    return status ? fromRawValue<StagedCandidateStatus>(*status) : std::nullopt;
}

// A claim exactly as old as `olderThan` is kept, and so is a row whose `claimed_at` is NULL,
// because that comparison is not true. The result is the number counted before the update.
std::int64_t StagedCandidateRepository::resetStaleClaims(Date olderThan, Date now) const {
    const auto rows = store_.query(
        "SELECT COUNT(*) AS candidate_count\n"
        "FROM staged_candidate\n"
        "WHERE status = ? AND claimed_at < ?;",
        {toSQLiteValue(StagedCandidateStatus::ingesting), toSQLiteValue(olderThan)});
    const auto count = rows.empty() ? std::nullopt : rows.front().int64("candidate_count");
    // With nothing stale, the UPDATE and the write lock it needs are avoided.
    if (!count || *count <= 0) {
        return 0;
    }
    // The attempt count is not lowered, so an abandoned attempt still counts toward the limit in
    // `requeue`. An error message already stored wins over the reset text.
    store_.execute(
        "UPDATE staged_candidate\n"
        "SET status = ?, claimed_by = NULL, claimed_at = NULL, updated_at = ?,\n"
        "    error_message = COALESCE(error_message, 'Reset stale ingest claim.')\n"
        "WHERE status = ? AND claimed_at < ?;",
        {toSQLiteValue(StagedCandidateStatus::staged), toSQLiteValue(now),
         toSQLiteValue(StagedCandidateStatus::ingesting), toSQLiteValue(olderThan)});
    return *count;
}

std::vector<std::string> StagedCandidateRepository::settledStagedFileNames(
    const std::vector<std::string>& stagedRelativePaths) const {
    // `NOT IN` yields 1 for a row that is neither ingested nor failed, so the sum counts a path's
    // open rows. A path with an ingested and a staged row sums to 1 and is left out; one with an
    // ingested and a failed row sums to 0 and is returned. A path without rows forms no group and
    // is not returned either.
    return namesInBatches(
        store_, "GROUP BY staged_relative_path\nHAVING SUM(status NOT IN (?, ?)) = 0", stagedRelativePaths,
        {toSQLiteValue(StagedCandidateStatus::ingested), toSQLiteValue(StagedCandidateStatus::failed)});
}

std::vector<std::string> StagedCandidateRepository::namedStagedFiles(
    const std::vector<std::string>& stagedRelativePaths) const {
    // The grouping only folds several rows of one path into one name; unlike
    // `settledStagedFileNames`, status plays no part. A requested path missing from the result had
    // no row when its slice was queried.
    return namesInBatches(store_, "GROUP BY staged_relative_path", stagedRelativePaths, {});
}

bool StagedCandidateRepository::namesStagedFile(const std::string& stagedRelativePath) const {
    return !store_
                .query("SELECT 1 AS found FROM staged_candidate WHERE staged_relative_path = ? LIMIT 1;",
                       {SQLiteValue(stagedRelativePath)})
                .empty();
}

StagedCandidateRepository::Uncaptured StagedCandidateRepository::uncaptured() const {
    // MAX over no rows is NULL, which COALESCE turns into 0. With a staged row of size 10, an
    // ingesting one of 300 and a failed one of 900, the count is 2 and the largest size 300.
    const auto rows = store_.query(
        "SELECT COUNT(*) AS waiting_count, COALESCE(MAX(observed_size), 0) AS largest_size\n"
        "FROM staged_candidate\n"
        "WHERE status IN (?, ?);",
        {toSQLiteValue(StagedCandidateStatus::staged), toSQLiteValue(StagedCandidateStatus::ingesting)});
    Uncaptured waiting;
    if (!rows.empty()) {
        waiting.count = rows.front().int64("waiting_count").value_or(0);
        waiting.largestObservedSize = rows.front().int64("largest_size").value_or(0);
    }
    return waiting;
}

// Only reads, oldest first, and claims nothing: another worker may take a returned row at once, so
// work has to start from `claimNext`.
std::vector<StagedCandidate> StagedCandidateRepository::candidates(StagedCandidateStatus withStatus) const {
    const auto rows = store_.query(
        "SELECT *\n"
        "FROM staged_candidate\n"
        "WHERE status = ?\n"
        "ORDER BY staged_at ASC;",
        {toSQLiteValue(withStatus)});
    std::vector<StagedCandidate> result;
    result.reserve(rows.size());
    for (const auto& row : rows) {
        // Rows that cannot be decoded are skipped and stay unchanged in the table, so the list can
        // be shorter than the number of rows with this status.
        if (auto candidate = decodeCandidate(row)) {
            result.push_back(std::move(*candidate));
        }
    }
    return result;
}

}  // namespace inkvault
