#pragma once

#include <cstdint>
#include <string>

#include "platform/Date.hpp"

// The window's formatting of times and sizes, in the user's locale and time zone (ICU's defaults).
namespace inkvault {

/// A date with its abbreviated month and year and a shortened time ("Dec 14, 2026, 6:18 AM" in
/// English): how the window shows capture, operation and maintenance times.
std::string formatAbbreviatedDateTime(Date date);

/// Abbreviated month, day, hour and minute, without the year ("Dec 14, 6:18 AM" in English): the
/// capture time of the preview toolbar.
std::string formatMonthDayTime(Date date);

/// A file size in decimal units (1 KB = 1000 bytes): "Zero KB", "1 byte", "512 bytes", "2 KB",
/// "1.5 MB", "1.23 GB". Kilobytes show no fraction, megabytes one digit, larger units two, trailing
/// zeros dropped; a value that rounds up to 1000 of a unit is shown in the next one.
std::string formatFileByteCount(std::int64_t byteCount);

}  // namespace inkvault
