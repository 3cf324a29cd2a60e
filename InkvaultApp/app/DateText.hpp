#pragma once

#include <optional>
#include <string>

#include "platform/Date.hpp"

// Dates as the screens and the preview's notices show them.
namespace inkvault {

/// An abbreviated date with a short time ("Jan 5, 2026, 3:04 PM") in the user's locale and time zone.
std::string abbreviatedDateAndShortTime(Date date);
/// A short time without a date ("3:04 PM") in the user's locale and time zone.
std::string shortTime(Date date);
/// `abbreviatedDateAndShortTime`, or "None" without a time.
std::string abbreviatedDateAndShortTimeOrNone(const std::optional<Date>& date);

}  // namespace inkvault
