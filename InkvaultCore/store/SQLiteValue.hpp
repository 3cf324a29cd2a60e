#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// A bound parameter or a column value, in one of SQLite's five storage classes: an integer, a
/// double, text, a blob or NULL. Text is bound up to its first NUL character.
class SQLiteValue {
  public:
    using Storage = std::variant<std::int64_t, double, std::string, Bytes, std::nullptr_t>;

    /// NULL.
    SQLiteValue() : storage_(nullptr) {}
    SQLiteValue(std::nullptr_t) : storage_(nullptr) {}
    template <class T>
    requires std::is_integral_v<T> &&
        (!std::is_same_v<T, bool>)&&(!std::is_same_v<T, char>)SQLiteValue(T integer)
        : storage_(static_cast<std::int64_t>(integer)) {}
    SQLiteValue(double value) : storage_(value) {}
    SQLiteValue(std::string text) : storage_(std::move(text)) {}
    SQLiteValue(std::string_view text) : storage_(std::string(text)) {}
    SQLiteValue(const char* text) : storage_(std::string(text)) {}
    SQLiteValue(Bytes blob) : storage_(std::move(blob)) {}
    // Booleans and characters are not numbers here: store them with `toSQLiteValue` (0/1, text).
    SQLiteValue(bool) = delete;
    SQLiteValue(char) = delete;

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }
    /// The payload when the value holds a `T` (one of the storage alternatives), else null.
    template <class T>
    const T* getIf() const {
        return std::get_if<T>(&storage_);
    }
    const Storage& storage() const { return storage_; }

    bool operator==(const SQLiteValue&) const = default;

  private:
    Storage storage_;
};

/// One result row: values by column name. When a statement yields two columns of the same name the
/// later one is read, so computed columns need unique aliases. The rows of one statement share its
/// column names: a row costs one list of values.
///
/// The accessors never fail; they give no value for a missing column or a value they cannot read:
/// - `string`: text unchanged, an integer as decimal text;
/// - `int64`: an integer, or text that is a whole decimal integer (optional sign, ASCII digits,
///   nothing else, within range); never a double;
/// - `boolValue`: true exactly when `int64` gives 1;
/// - `doubleValue`: a double, an integer converted, or text that is entirely a floating-point number
///   in the C locale (no leading white space);
/// - `data`: a blob only (a zero-length blob gives empty bytes);
/// - `date`: `doubleValue` as seconds since 1970.
class SQLiteRow {
  public:
    using Columns = std::vector<std::string>;

    /// A row without columns.
    SQLiteRow() = default;
    /// A row of a statement's result: `values[i]` is the value of `(*columns)[i]`.
    SQLiteRow(std::shared_ptr<const Columns> columns, std::vector<SQLiteValue> values);

    const SQLiteValue* value(std::string_view column) const;
    /// Gives the column this value, adding the column when the row has none of that name.
    void set(std::string_view column, SQLiteValue value);
    /// Removes the column (every column of that name).
    void erase(std::string_view column);
    /// The number of column names the row holds.
    std::size_t size() const;

    std::optional<std::string> string(std::string_view column) const;
    std::optional<std::int64_t> int64(std::string_view column) const;
    bool boolValue(std::string_view column) const;
    std::optional<double> doubleValue(std::string_view column) const;
    std::optional<Bytes> data(std::string_view column) const;
    std::optional<Date> date(std::string_view column) const;

    /// Equal when both hold the same names with the same value under each.
    bool operator==(const SQLiteRow& other) const;

  private:
    /// The index of the value `value` reads for the column; nothing when the row has no such column.
    std::optional<std::size_t> indexOf(std::string_view column) const;

    std::shared_ptr<const Columns> columns_;
    std::vector<SQLiteValue> values_;
};

}  // namespace inkvault
