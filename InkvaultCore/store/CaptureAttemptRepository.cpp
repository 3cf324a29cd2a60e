/*
 * Keeps one row of `capture_attempt` per candidate and moves it through its outcomes.
 * `recordScheduled` inserts the row and hands back the identifier by which `markStabilized` and
 * `finish` later update it, while `failUnfinishedAttempts` closes leftover rows in bulk. Selection
 * by age and the choice of the latest attempt rest on `first_seen_at`, which is taken from the
 * injected clock at insertion.
 */
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"

#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {

CaptureAttemptRepository::CaptureAttemptRepository(MetadataStore& store, const Clock& clock,
                                                   UUIDSource& uuidSource)
    : store_(store), clock_(clock), uuidSource_(uuidSource) {}

CaptureAttempt CaptureAttemptRepository::recordScheduled(const UUID& sourceID,
                                                         const std::string& candidatePath,
                                                         const std::string& classifierVersion) const {
    const CaptureAttempt attempt{
        .id = uuidSource_.next(),
        .sourceID = sourceID,
        .candidatePath = candidatePath,
        .classifierVersion = classifierVersion,
        .firstSeenAt = clock_.now(),
        .stabilizedAt = std::nullopt,
        .outcome = CaptureAttemptOutcome::scheduled,
        .failureReason = std::nullopt,
    };
    // The eight placeholders are filled by position, so this column list has to follow the order
    // in which `bindingsOf` emits the fields of `CaptureAttempt`.
    store_.execute(
        "INSERT INTO capture_attempt (\n"
        "    id, source_id, candidate_path, classifier_version, first_seen_at, stabilized_at, outcome,\n"
        "    failure_reason\n"
        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
        bindingsOf(attempt));
    return attempt;
}

// The update tests the identifier alone, so the order of calls matters: run after `finish`, it
// would set the outcome back to `stabilized`. An unknown identifier changes nothing.
void CaptureAttemptRepository::markStabilized(const UUID& id) const {
    store_.execute(
        "UPDATE capture_attempt\n"
        "SET stabilized_at = ?, outcome = ?\n"
        "WHERE id = ?;",
        {toSQLiteValue(clock_.now()), toSQLiteValue(CaptureAttemptOutcome::stabilized), toSQLiteValue(id)});
}

// Does not look at the outcome already stored, so the last call wins.
void CaptureAttemptRepository::finish(const UUID& id, CaptureAttemptOutcome outcome,
                                      const std::optional<std::string>& failureReason) const {
    store_.execute(
        "UPDATE capture_attempt\n"
        "SET outcome = ?, failure_reason = ?\n"
        "WHERE id = ?;",
        {toSQLiteValue(outcome), toSQLiteValue(failureReason), toSQLiteValue(id)});
}

std::int64_t CaptureAttemptRepository::failUnfinishedAttempts(Date firstSeenBefore,
                                                              const std::string& failureReason) const {
    using enum CaptureAttemptOutcome;
    // `RETURNING id` yields one result row per updated attempt, so the count comes from the update
    // itself. With a cutoff of 12:00, a `scheduled` row first seen at 11:59 fails and one first
    // seen at exactly 12:00 stays.
    return executeCountingChangedRows(
        store_,
        "UPDATE capture_attempt\n"
        "SET outcome = ?, failure_reason = ?\n"
        "WHERE outcome IN (?, ?) AND first_seen_at < ?\n"
        "RETURNING id;",
        {toSQLiteValue(failed), SQLiteValue(failureReason), toSQLiteValue(scheduled),
         toSQLiteValue(stabilized), toSQLiteValue(firstSeenBefore)});
}

std::optional<CaptureAttempt> CaptureAttemptRepository::latestAttempt() const {
    return decodeFirstRow<CaptureAttempt>(
        store_.query("SELECT *\n"
                     "FROM capture_attempt\n"
                     "ORDER BY first_seen_at DESC\n"
                     "LIMIT 1;"));
}

std::int64_t CaptureAttemptRepository::prune(Date olderThan) const {
    // One cutoff is bound for both statements; their conditions must stay identical, or the count
    // would not describe the rows deleted.
    return countThenDelete(store_,
                           "SELECT COUNT(*) AS attempt_count\n"
                           "FROM capture_attempt\n"
                           "WHERE first_seen_at < ?;",
                           "attempt_count",
                           "DELETE FROM capture_attempt\n"
                           "WHERE first_seen_at < ?;",
                           {toSQLiteValue(olderThan)});
}

std::int64_t CaptureAttemptRepository::pruneOldest(Date olderThan, std::int64_t limit) const {
    return deleteOldestRows(store_, "capture_attempt", "first_seen_at", olderThan, limit);
}

std::int64_t CaptureAttemptRepository::count() const {
    const auto rows = store_.query(
        "SELECT COUNT(*) AS attempt_count\n"
        "FROM capture_attempt;");
    // `COUNT(*)` gives one row even for an empty table, so the fallback to 0 only covers a missing
    // row or an unreadable value.
    const auto count = rows.empty() ? std::nullopt : rows.front().int64("attempt_count");
    return count.value_or(0);
}

}  // namespace inkvault
