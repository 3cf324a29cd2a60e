/*
 * Turns dates into display text by giving the shared text engine the seconds since 1970 and one
 * style each for date and time.
 */
#include "InkvaultApp/app/DateText.hpp"

#include "InkvaultCore/model/TextEngine.hpp"
#include "platform/ISO8601.hpp"

namespace inkvault {

namespace {

// The engine may return no text; the ISO 8601 form then stands in, so callers still get a readable
// date.
std::string formatted(Date date, DateStyle dateStyle, DateStyle timeStyle) {
    auto text = textEngine().formattedDate(date.timeIntervalSince1970(), dateStyle, timeStyle);
    return text ? std::move(*text) : formatISO8601(date);  // nothing without the locale data
}

}  // namespace

std::string abbreviatedDateAndShortTime(Date date) {
    return formatted(date, DateStyle::medium, DateStyle::shortStyle);
}

std::string shortTime(Date date) {
    return formatted(date, DateStyle::none, DateStyle::shortStyle);
}

std::string abbreviatedDateAndShortTimeOrNone(const std::optional<Date>& date) {
    return date ? abbreviatedDateAndShortTime(*date) : "None";
}

}  // namespace inkvault
