/*
 * Stores recovery folders and guards changes to them against concurrent writers. Changes to an
 * existing source go through one private template, which reads the row, applies the caller's
 * function, stamps the time and saves the whole record inside an immediate transaction. Creating
 * and saving write directly, and settling interrupted work is a single UPDATE that bypasses the
 * template. The filtered lists all start from the full list and select in memory, so they share
 * its order and its skipping of undecodable rows.
 */
#include "InkvaultCore/store/RecoverySourceRepository.hpp"

#include <string>

#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {
namespace {

/// The folder's path as shown to the user: as given, without a trailing slash (the root stays "/").
std::string displayPathOf(const std::filesystem::path& url) {
    std::string path = url.string();
    // "/a/b//" becomes "/a/b", while "/" and "///" both end as "/". The size test comes first, so
    // back() is not called on an empty path, which is returned empty.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

template <class T>
void replaceWhenGiven(std::optional<T>& stored, const std::optional<T>& given) {
    if (given) {
        stored = given;
    }
}

// Shared by both ways of recording a status. It leaves the update time alone, because the
// surrounding update stamps it afterwards.
void setStatus(RecoverySource& source, RecoverySourceStatus status,
               const std::optional<std::string>& errorCode, const std::optional<std::string>& errorMessage,
               std::optional<Date> lastActivityAt, std::optional<Date> lastSnapshotAt,
               std::optional<Date> lastSuccessfulAccessAt) {
    source.status = status;
    // Plain assignment, unlike the times below: an absent code or message erases the stored one,
    // so a status reported without an error also clears the previous error.
    source.lastErrorCode = errorCode;
    source.lastErrorMessage = errorMessage;
    replaceWhenGiven(source.lastActivityAt, lastActivityAt);
    replaceWhenGiven(source.lastSnapshotAt, lastSnapshotAt);
    replaceWhenGiven(source.lastSuccessfulAccessAt, lastSuccessfulAccessAt);
}

}  // namespace

RecoverySourceRepository::RecoverySourceRepository(MetadataStore& store, const Clock& clock,
                                                   UUIDSource& uuidSource)
    : store_(store), clock_(clock), uuidSource_(uuidSource) {}

std::vector<RecoverySource> RecoverySourceRepository::listSources() const {
    return decodeRows<RecoverySource>(
        store_.query("SELECT *\n"
                     "FROM recovery_source\n"
                     "ORDER BY created_at ASC;"));
}

// Matching only one spelling keeps update consistent: the record it finds is saved under the same
// text and so replaces its own row instead of adding a second.
std::optional<RecoverySource> RecoverySourceRepository::source(const UUID& id) const {
    return decodeFirstRow<RecoverySource>(
        store_.query("SELECT *\n"
                     "FROM recovery_source\n"
                     "WHERE id = ?\n"
                     "LIMIT 1;",
                     {toSQLiteValue(id)}));
}

RecoverySource RecoverySourceRepository::createSource(const std::filesystem::path& url,
                                                      const std::optional<Bytes>& bookmarkData,
                                                      RecoverySourceType sourceType,
                                                      bool isUserConfirmedDefault) const {
    // One reading serves both fields, so a new source starts with equal creation and update times.
    const Date now = clock_.now();
    RecoverySource source{
        .id = uuidSource_.next(),
        .displayPath = displayPathOf(url),
        .bookmarkData = bookmarkData,
        .sourceType = sourceType,
        .isUserConfirmedDefault = isUserConfirmedDefault,
        .enabled = true,
        .status = RecoverySourceStatus::paused,
        .lastSuccessfulAccessAt = std::nullopt,
        .lastActivityAt = std::nullopt,
        .lastSnapshotAt = std::nullopt,
        .lastErrorCode = std::nullopt,
        .lastErrorMessage = std::nullopt,
        .createdAt = now,
        .updatedAt = now,
    };
    save(source);
    return source;
}

void RecoverySourceRepository::save(const RecoverySource& source) const {
    // bindingsOf supplies the values by position, so the fourteen columns must stay in the
    // record's field order, with one question mark for each.
    store_.execute(
        "INSERT OR REPLACE INTO recovery_source (\n"
        "    id, display_path, bookmark_data, source_type, is_user_confirmed_default, enabled, status,\n"
        "    last_successful_access_at, last_activity_at, last_snapshot_at, last_error_code,\n"
        "    last_error_message, created_at, updated_at\n"
        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        bindingsOf(source));
}

// The common path for changing a stored source. The result is false when the source is missing,
// undecodable or changed too recently, and in those cases nothing is written. The template can be
// defined here because it is private and its callers are in this file.
template <class Change>
bool RecoverySourceRepository::update(const UUID& id, Change change,
                                      std::optional<Date> unchangedAfter) const {
    bool changed = false;
    store_.withImmediateTransaction([&] {
        auto stored = source(id);
        // The limit itself still passes: with a limit of 10:00, a row updated at 10:00 is changed
        // and one updated at 10:01 is left alone. Without a limit, only the lookup decides.
        if (!stored || (unchangedAfter && stored->updatedAt > *unchangedAfter)) {
            return;
        }
        change(*stored);
        // Stamped after the caller's function has run, so a value that function gave the update
        // time would be overwritten.
        stored->updatedAt = clock_.now();
        save(*stored);
        changed = true;
    });
    return changed;
}

void RecoverySourceRepository::replaceSource(const UUID& id, const std::filesystem::path& with,
                                             const std::optional<Bytes>& bookmarkData,
                                             RecoverySourceType sourceType,
                                             bool isUserConfirmedDefault) const {
    // The result is ignored, so a caller is not told when the source does not exist. Fields not
    // assigned here are written back with the values just read.
    update(id, [&](RecoverySource& source) {
        source.displayPath = displayPathOf(with);
        source.bookmarkData = bookmarkData;
        source.sourceType = sourceType;
        source.isUserConfirmedDefault = isUserConfirmedDefault;
        source.lastErrorCode = std::nullopt;
        source.lastErrorMessage = std::nullopt;
        source.status = RecoverySourceStatus::paused;
    });
}

void RecoverySourceRepository::setEnabled(bool enabled, const UUID& id) const {
    update(id, [&](RecoverySource& source) {
        source.enabled = enabled;
        // Pausing is unconditional, so enabling a source that is already enabled still resets its
        // status.
        source.status = RecoverySourceStatus::paused;
    });
}

void RecoverySourceRepository::updateStatus(const UUID& id, RecoverySourceStatus status,
                                            const std::optional<std::string>& errorCode,
                                            const std::optional<std::string>& errorMessage,
                                            std::optional<Date> lastActivityAt,
                                            std::optional<Date> lastSnapshotAt,
                                            std::optional<Date> lastSuccessfulAccessAt) const {
    update(id, [&](RecoverySource& source) {
        setStatus(source, status, errorCode, errorMessage, lastActivityAt, lastSnapshotAt,
                  lastSuccessfulAccessAt);
    });
}

bool RecoverySourceRepository::updateStatusMadeAt(Date madeAt, const UUID& id, RecoverySourceStatus status,
                                                  const std::optional<std::string>& errorCode,
                                                  const std::optional<std::string>& errorMessage,
                                                  std::optional<Date> lastActivityAt,
                                                  std::optional<Date> lastSuccessfulAccessAt) const {
    return update(
        id,
        [&](RecoverySource& source) {
            // No snapshot time can be passed to this method, and the empty value here keeps the
            // stored one.
            setStatus(source, status, errorCode, errorMessage, lastActivityAt, std::nullopt,
                      lastSuccessfulAccessAt);
        },
        madeAt);
}

void RecoverySourceRepository::removeSource(const UUID& id) const {
    store_.execute(
        "DELETE FROM recovery_source\n"
        "WHERE id = ?;",
        {toSQLiteValue(id)});
}

std::int64_t RecoverySourceRepository::settleInterruptedProcessing(Date updatedBefore, Date now) const {
    // Only the status and update time are set, so a stored error stays. A source updated exactly
    // at the limit is not touched, since the comparison is strict.
    return executeCountingChangedRows(
        store_,
        "UPDATE recovery_source\n"
        "SET status = ?, updated_at = ?\n"
        "WHERE status = ? AND updated_at < ?\n"
        "RETURNING id;",
        {toSQLiteValue(RecoverySourceStatus::ready), toSQLiteValue(now),
         toSQLiteValue(RecoverySourceStatus::processing), toSQLiteValue(updatedBefore)});
}

bool RecoverySourceRepository::hasConfirmedSource() const {
    for (const auto& source : listSources()) {
        if (source.isConfirmed()) {
            return true;
        }
    }
    return false;
}

std::vector<RecoverySource> RecoverySourceRepository::confirmedEnabledSources() const {
    std::vector<RecoverySource> sources;
    // The list is a temporary that lives until the loop ends and is then discarded, so its records
    // can be moved out. A const reference would turn the moves into copies.
    for (auto& source : listSources()) {
        if (source.enabled && source.isConfirmed()) {
            sources.push_back(std::move(source));
        }
    }
    return sources;
}

std::vector<RecoverySource> RecoverySourceRepository::enabledSources() const {
    std::vector<RecoverySource> sources;
    for (auto& source : listSources()) {
        // Confirmation is not checked here, so the result can include sources that
        // confirmedEnabledSources leaves out.
        if (source.enabled) {
            sources.push_back(std::move(source));
        }
    }
    return sources;
}

}  // namespace inkvault
