#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/SQLText.hpp"
#include "InkvaultCore/store/SQLiteValue.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The rows that decode as `R`, in their order; rows that do not decode are left out.
template <StoredRecord R>
std::vector<R> decodeRows(const std::vector<SQLiteRow>& rows) {
    std::vector<R> records;
    records.reserve(rows.size());
    for (const auto& row : rows) {
        if (auto record = decodeRow<R>(row)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

/// The first row decoded as `R`; nothing when there is no row or the first one does not decode
/// (a single-row lookup tries no further row).
template <StoredRecord R>
std::optional<R> decodeFirstRow(const std::vector<SQLiteRow>& rows) {
    if (rows.empty()) {
        return std::nullopt;
    }
    return decodeRow<R>(rows.front());
}

/// Pruning by age: runs `countSQL` (whose one row holds the count in `countColumn`) and, only when
/// the count is above 0, `deleteSQL` with the same bindings; returns the count (0 when there is no
/// row or the count cannot be read).
inline std::int64_t countThenDelete(MetadataStore& store, const SQLText& countSQL,
                                    std::string_view countColumn, const SQLText& deleteSQL,
                                    const std::vector<SQLiteValue>& bindings) {
    const auto rows = store.query(countSQL, bindings);
    const auto count = rows.empty() ? std::nullopt : rows.front().int64(countColumn);
    if (!count || *count <= 0) {
        return 0;
    }
    store.execute(deleteSQL, bindings);
    return *count;
}

/// Runs a statement that ends in "RETURNING …" (an UPDATE or DELETE) and returns how many rows it
/// returned: the rows it changed, counted by the statement itself, so no other writer can change
/// the count between the change and the counting.
inline std::int64_t executeCountingChangedRows(MetadataStore& store, const SQLText& sql,
                                               const std::vector<SQLiteValue>& bindings) {
    return static_cast<std::int64_t>(store.query(sql, bindings).size());
}

/// Pruning by age in batches: deletes at most `limit` of the rows of `table` whose `timeColumn` is
/// strictly before `olderThan`, oldest first, in one statement, and returns how many it deleted
/// (counted by the statement, so a pruning in another process at the same time is never counted
/// twice). `table` and `timeColumn` are literals of the caller; the column should have an index.
inline std::int64_t deleteOldestRows(MetadataStore& store, const SQLText& table, const SQLText& timeColumn,
                                     Date olderThan, std::int64_t limit) {
    return executeCountingChangedRows(
        store,
        SQLText("DELETE FROM ") + table + " WHERE rowid IN (SELECT rowid FROM " + table + " WHERE " +
            timeColumn + " < ? ORDER BY " + timeColumn + " LIMIT ?) RETURNING 1 AS pruned;",
        {toSQLiteValue(olderThan), SQLiteValue(limit)});
}

namespace detail {

consteval bool isSQLSpace(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

consteval std::string_view trimmedSQL(std::string_view text) {
    while (!text.empty() && isSQLSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSQLSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace detail

/// True when the first parenthesized column list of `statement` (the columns of an INSERT) names
/// exactly the record's columns in field order, so that `bindingsOf(record)` binds each value to
/// its own column. Meant for `static_assert` next to the statement's literal.
template <StoredRecord R>
consteval bool columnListMatches(std::string_view statement) {
    const auto open = statement.find('(');
    const auto close = statement.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
        return false;
    }
    std::string_view list = statement.substr(open + 1, close - open - 1);
    bool moreColumns = true;
    for (const auto column : columnsOf<R>()) {
        if (!moreColumns) {
            return false;
        }
        const auto comma = list.find(',');
        if (detail::trimmedSQL(list.substr(0, comma)) != column) {
            return false;
        }
        moreColumns = comma != std::string_view::npos;
        list = moreColumns ? list.substr(comma + 1) : std::string_view();
    }
    return !moreColumns;
}

/// Appends the two texts under which a row's identifier may be stored: the canonical upper-case
/// text this system writes and the lower-case text other writers use. A statement that finds a row
/// by an identifier the caller holds matches both ("id IN (?, ?)"), through the primary key's index,
/// so a row stored in lower case is updated like any other instead of being read and never changed.
/// A row the statement has just read is updated by its `rowid` instead.
void appendStoredIdentifierTexts(std::vector<SQLiteValue>& bindings, const UUID& id);

/// Most values that one statement binds for an "IN (…)" list. SQLite refuses a statement with more
/// parameters than its limit (999 before 3.32, 32766 by default since, 250000 in Debian's build, and
/// lowerable at run time), so longer lists are split into statements of this size.
inline constexpr std::size_t listParameterBatchSize = 500;

/// Runs `head` + "?, ?, …" + `tail` for consecutive slices of `listValues` of at most
/// `listParameterBatchSize` values, binding `leadingBindings` and then the slice. An empty list runs
/// nothing. A list longer than one slice runs inside one immediate transaction (joining the caller's),
/// so the statements take effect together, as one statement would.
void executeForListInBatches(MetadataStore& store, const SQLText& head, const SQLText& tail,
                             const std::vector<SQLiteValue>& leadingBindings,
                             const std::vector<SQLiteValue>& listValues);

}  // namespace inkvault
