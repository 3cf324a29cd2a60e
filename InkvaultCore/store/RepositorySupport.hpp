#pragma once

#include <optional>
#include <vector>

#include "InkvaultCore/store/RecordRow.hpp"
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

}  // namespace inkvault
