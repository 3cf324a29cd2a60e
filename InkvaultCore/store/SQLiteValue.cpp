/*
 * Gives typed access to one result row. A lookup goes through `indexOf` to `value`, whose cell the
 * typed accessors then convert, giving nothing when its kind or text does not fit. `boolValue`
 * rests on `int64` and `date` on `doubleValue`, so a change to either conversion reaches both.
 * Names and values are parallel lists; a method that adds or removes a column swaps in its own
 * copy of the names, because other rows may hold the same list.
 */
#include "InkvaultCore/store/SQLiteValue.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <stdexcept>

#include <locale.h>

namespace inkvault {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// `from_chars` takes a minus sign but no plus, so a leading plus is removed first: "+42" gives 42
// and "-7" gives -7.
std::optional<std::int64_t> parseWholeInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this test "+-1" would lose its plus and be read as -1.
        if (text.empty() || !isDigit(text.front())) {  // "+" alone, "+-1"
            return std::nullopt;
        }
    }
    std::int64_t result = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, result);
    // `from_chars` also succeeds on a prefix: for "12a" it gives 12 and stops at the "a", so the
    // end must be reached. A number beyond 64 bits sets `error`.
    if (error != std::errc() || stop != end || text.empty()) {
        return std::nullopt;
    }
    return result;
}

// Made once and kept for the life of the process. Plain `strtod` follows the process locale, where
// the decimal separator may be a comma and "1.5" would stop at the point.
locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

std::optional<double> parseWholeDouble(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // `strtod_l` skips leading white space by itself, so " 1.5" has to be turned away here.
    switch (text.front()) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return std::nullopt;
        default:
            break;
    }
    char* stop = nullptr;
    const double result = ::strtod_l(text.c_str(), &stop, cLocale());
    // Measured against the string's size, so trailing text ("1.5kg") and a NUL inside the text
    // both fail.
    if (stop != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return result;
}

}  // namespace

SQLiteRow::SQLiteRow(std::shared_ptr<const Columns> columns, std::vector<SQLiteValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {
    // The other methods use one index for both lists, so unequal lengths would read out of bounds.
    // Without a name list there may be no values.
    if (!columns_ ? !values_.empty() : columns_->size() != values_.size()) {
        throw std::invalid_argument("A row needs one value for each column name");
    }
}

std::optional<std::size_t> SQLiteRow::indexOf(std::string_view column) const {
    if (!columns_) {
        return std::nullopt;
    }
    // From the end: of two columns of one name the later one counts.
    for (std::size_t index = columns_->size(); index-- > 0;) {
        if ((*columns_)[index] == column) {
            return index;
        }
    }
    return std::nullopt;
}

// The pointer leads into this row's values: adding or erasing a column can invalidate it.
const SQLiteValue* SQLiteRow::value(std::string_view column) const {
    const auto index = indexOf(column);
    return index ? &values_[*index] : nullptr;
}

void SQLiteRow::set(std::string_view column, SQLiteValue value) {
    if (const auto index = indexOf(column)) {
        values_[*index] = std::move(value);
        return;
    }
    // The names may be shared with other rows: this row gets a list of its own.
    auto columns = std::make_shared<Columns>(columns_ ? *columns_ : Columns{});
    columns->emplace_back(column);
    columns_ = std::move(columns);
    values_.push_back(std::move(value));
}

// Returning early spares a copy of the names and ensures that `columns_` is set before it is
// dereferenced.
void SQLiteRow::erase(std::string_view column) {
    if (!indexOf(column)) {
        return;
    }
    auto columns = std::make_shared<Columns>(*columns_);
    // Runs backwards, so a removal shifts only entries already visited.
    for (std::size_t index = columns->size(); index-- > 0;) {
        if ((*columns)[index] == column) {
            columns->erase(columns->begin() + static_cast<std::ptrdiff_t>(index));
            values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    columns_ = std::move(columns);
}

// Columns a, b, a count as 2: index 0 is not the last "a", so it adds nothing.
std::size_t SQLiteRow::size() const {
    std::size_t count = 0;
    for (std::size_t index = 0; index < values_.size(); ++index) {
        // A name counts once, at its last column.
        count += indexOf((*columns_)[index]) == index ? 1 : 0;
    }
    return count;
}

// Column order does not matter. With equal counts, finding each name of this row in the other
// proves that the names are the same.
bool SQLiteRow::operator==(const SQLiteRow& other) const {
    if (size() != other.size()) {
        return false;
    }
    for (std::size_t index = 0; index < values_.size(); ++index) {
        const std::string& column = (*columns_)[index];
        if (indexOf(column) == index) {
            const SQLiteValue* theirs = other.value(column);
            // The kind counts too: integer 1 differs from double 1.0.
            if (theirs == nullptr || *theirs != values_[index]) {
                return false;
            }
        }
    }
    return true;
}

std::optional<std::string> SQLiteRow::string(std::string_view column) const {
    const auto* found = value(column);
    if (found == nullptr) {
        return std::nullopt;
    }
    if (const auto* text = found->getIf<std::string>()) {
        return *text;
    }
    if (const auto* integer = found->getIf<std::int64_t>()) {
        return std::to_string(*integer);
    }
    return std::nullopt;
}

std::optional<std::int64_t> SQLiteRow::int64(std::string_view column) const {
    const auto* found = value(column);
    if (found == nullptr) {
        return std::nullopt;
    }
    if (const auto* integer = found->getIf<std::int64_t>()) {
        return *integer;
    }
    if (const auto* text = found->getIf<std::string>()) {
        return parseWholeInteger(*text);
    }
    return std::nullopt;
}

bool SQLiteRow::boolValue(std::string_view column) const {
    // An empty optional never equals 1, so a missing column, NULL and unreadable text are all
    // false, as is 2.
    return int64(column) == 1;
}

std::optional<double> SQLiteRow::doubleValue(std::string_view column) const {
    const auto* found = value(column);
    if (found == nullptr) {
        return std::nullopt;
    }
    if (const auto* real = found->getIf<double>()) {
        return *real;
    }
    if (const auto* integer = found->getIf<std::int64_t>()) {
        // Integers beyond 2^53 in magnitude may be rounded.
        return static_cast<double>(*integer);
    }
    if (const auto* text = found->getIf<std::string>()) {
        return parseWholeDouble(*text);
    }
    return std::nullopt;
}

std::optional<Bytes> SQLiteRow::data(std::string_view column) const {
    const auto* found = value(column);
    if (found == nullptr) {
        return std::nullopt;
    }
    if (const auto* blob = found->getIf<Bytes>()) {
        return *blob;
    }
    return std::nullopt;
}

// Text must be a plain number: for "2026-12-13" the parse stops at the first hyphen, so there is
// no date.
std::optional<Date> SQLiteRow::date(std::string_view column) const {
    if (const auto seconds = doubleValue(column)) {
        return Date(*seconds);
    }
    return std::nullopt;
}

}  // namespace inkvault
