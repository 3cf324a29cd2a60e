#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "InkvaultCore/store/SQLiteValue.hpp"
#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The bridge between records and table rows. A record stored in a table names a column for every
/// field in its field table (Record.hpp); from that table come its column list, its bindings and
/// its row decoder, so no repository binds or decodes a row by hand.
///
/// Stored values: identifiers as upper-case UUID text, time points as REAL seconds since 1970,
/// booleans as 0 and 1, enumerations as raw text, counts and sizes as INTEGER, bytes as BLOB, an
/// absent optional as NULL.

template <class T>
concept StorableValue = std::same_as<T, std::string> || std::same_as<T, UUID> || std::same_as<T, Date> ||
    std::same_as<T, bool> || std::same_as<T, double> || std::same_as<T, Bytes> || TabledEnum<T> ||
    (std::integral<T> && !std::same_as<T, char>);

template <class T>
concept StorableField = StorableValue<T> ||(isOptional<T>&& StorableValue<typename T::value_type>);

namespace detail {

template <Record R>
consteval bool everyFieldHasAStorableColumn() {
    return std::apply(
        [](const auto&... fields) {
            return (... && (!fields.column.empty() &&
                            StorableField<typename std::decay_t<decltype(fields)>::ValueType>));
        },
        fieldsOf<R>());
}

}  // namespace detail

/// A record whose every field names its column and holds a storable value.
template <class R>
concept StoredRecord = Record<R> && detail::everyFieldHasAStorableColumn<R>();

/// The value under which a field value is stored.
template <StorableField T>
SQLiteValue toSQLiteValue(const T& value) {
    if constexpr (isOptional<T>) {
        return value ? toSQLiteValue(*value) : SQLiteValue();
    } else if constexpr (std::same_as<T, UUID>) {
        return SQLiteValue(value.uuidString());
    } else if constexpr (std::same_as<T, Date>) {
        return SQLiteValue(value.timeIntervalSince1970());
    } else if constexpr (std::same_as<T, bool>) {
        return SQLiteValue(std::int64_t{value ? 1 : 0});
    } else if constexpr (TabledEnum<T>) {
        return SQLiteValue(rawValue(value));
    } else {
        return SQLiteValue(value);
    }
}

/// Reads one column as a field value of type `T` (not optional): no value when the column is
/// missing or its value cannot be read as a `T`. A boolean is never unreadable: anything but 1 is
/// false.
template <StorableValue T>
std::optional<T> readColumn(const SQLiteRow& row, std::string_view column) {
    if constexpr (std::same_as<T, std::string>) {
        return row.string(column);
    } else if constexpr (std::same_as<T, UUID>) {
        const auto text = row.string(column);
        return text ? UUID::fromString(*text) : std::nullopt;
    } else if constexpr (std::same_as<T, Date>) {
        return row.date(column);
    } else if constexpr (std::same_as<T, bool>) {
        return row.boolValue(column);
    } else if constexpr (std::same_as<T, double>) {
        return row.doubleValue(column);
    } else if constexpr (std::same_as<T, Bytes>) {
        return row.data(column);
    } else if constexpr (TabledEnum<T>) {
        const auto text = row.string(column);
        return text ? fromRawValue<T>(*text) : std::nullopt;
    } else {
        const auto integer = row.int64(column);
        if (!integer || !std::in_range<T>(*integer)) {
            return std::nullopt;
        }
        return static_cast<T>(*integer);
    }
}

/// The record's columns, in field order: the column list of its INSERT statement.
template <StoredRecord R>
constexpr auto columnsOf() {
    return std::apply(
        [](const auto&... fields) {
            return std::array<std::string_view, sizeof...(fields)>{fields.column...};
        },
        fieldsOf<R>());
}

/// The record's values in the order of `columnsOf<R>()`.
template <StoredRecord R>
std::vector<SQLiteValue> bindingsOf(const R& record) {
    std::vector<SQLiteValue> bindings;
    bindings.reserve(columnsOf<R>().size());
    forEachField<R>([&](const auto& field) { bindings.push_back(toSQLiteValue(record.*(field.member))); });
    return bindings;
}

namespace detail {

template <StoredRecord R, class UsesFallback>
std::optional<R> decodeRow(const SQLiteRow& row, const R& fallback, UsesFallback usesFallback) {
    R record = fallback;
    bool decodable = true;
    forEachField<R>([&](const auto& field) {
        using M = typename std::decay_t<decltype(field)>::ValueType;
        if (!decodable) {
            return;
        }
        if constexpr (isOptional<M>) {
            record.*(field.member) = readColumn<typename M::value_type>(row, field.column);
        } else if (auto value = readColumn<M>(row, field.column)) {
            record.*(field.member) = std::move(*value);
        } else if (!usesFallback(field.column)) {
            decodable = false;
        }
    });
    if (!decodable) {
        return std::nullopt;
    }
    return record;
}

}  // namespace detail

/// The record a row holds, or no record when a required column is missing or unreadable (also an
/// identifier that is not a UUID text or an enumeration value outside the enumeration). An optional
/// field is absent when its column is missing, NULL or unreadable.
template <StoredRecord R>
std::optional<R> decodeRow(const SQLiteRow& row) {
    return detail::decodeRow(row, R{}, [](std::string_view) { return false; });
}

/// As `decodeRow(row)`, except that a required field whose column is listed in `fallbackColumns`
/// takes the value of the same field of `fallback` when its column is missing or unreadable.
template <StoredRecord R>
std::optional<R> decodeRow(const SQLiteRow& row, const R& fallback,
                           std::initializer_list<std::string_view> fallbackColumns) {
    return detail::decodeRow(row, fallback, [&](std::string_view column) {
        for (const auto listed : fallbackColumns) {
            if (listed == column) {
                return true;
            }
        }
        return false;
    });
}

/// As `decodeRow(row)`, except that every required field falls back to `fallback`, so a row always
/// decodes (the single rows of settings and service state).
template <StoredRecord R>
R decodeRowOr(const SQLiteRow& row, const R& fallback) {
    return *detail::decodeRow(row, fallback, [](std::string_view) { return true; });
}

}  // namespace inkvault
