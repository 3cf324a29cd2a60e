#include "InkvaultCore/store/SQLiteValue.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>

#include <locale.h>

namespace inkvault {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::int64_t> parseWholeInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || !isDigit(text.front())) {  // "+" alone, "+-1"
            return std::nullopt;
        }
    }
    std::int64_t result = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, result);
    if (error != std::errc() || stop != end || text.empty()) {
        return std::nullopt;
    }
    return result;
}

locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

std::optional<double> parseWholeDouble(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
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
    if (stop != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return result;
}

}  // namespace

const SQLiteValue* SQLiteRow::value(std::string_view column) const {
    const auto found = values.find(column);
    return found == values.end() ? nullptr : &found->second;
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

std::optional<Date> SQLiteRow::date(std::string_view column) const {
    if (const auto seconds = doubleValue(column)) {
        return Date(*seconds);
    }
    return std::nullopt;
}

}  // namespace inkvault
