#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/SQLText.hpp"
#include "InkvaultCore/store/SQLiteValue.hpp"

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

}  // namespace inkvault
