#include "InkvaultApp/app/DateText.hpp"

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/ISO8601.hpp"

namespace inkvault {

namespace {

std::string formatted(Date date, icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle) {
    const std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, icu::Locale::getDefault()));
    if (!format) {
        return formatISO8601(date);  // ICU without its locale data
    }
    icu::UnicodeString text;
    format->format(date.timeIntervalSince1970() * 1000.0, text);
    return utf8String(text);
}

}  // namespace

std::string abbreviatedDateAndShortTime(Date date) {
    return formatted(date, icu::DateFormat::kMedium, icu::DateFormat::kShort);
}

std::string shortTime(Date date) {
    return formatted(date, icu::DateFormat::kNone, icu::DateFormat::kShort);
}

std::string abbreviatedDateAndShortTimeOrNone(const std::optional<Date>& date) {
    return date ? abbreviatedDateAndShortTime(*date) : "None";
}

}  // namespace inkvault
