/*
 * Converts between dates and UTC date-time text through a count of whole seconds since 1970 plus a
 * fraction. Both formatters floor the time, split it into a day number and a second of the day,
 * and work out the calendar date with integer arithmetic alone, so no time zone data takes part.
 * The exact formatter then looks for the shortest fraction that restores the value. Parsing goes
 * the other way: a cursor walks the text from left to right, the calendar fields are checked once
 * all are read, and the zone offset is subtracted to reach UTC.
 */
#include "platform/ISO8601.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace inkvault {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March here, so January and February belong to the year before and a
    // leap day comes last. For 1970-01-01 this gives year 1969, era 4, year 369 of the era and day
    // 306 of the year; the sum is 584388 + 135080 - 719468 = 0.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down; yearOfEra
    // then stays within 0 to 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months counted from March: 0 is March, 10 is January. Day 306 gives (5 * 306 + 2) / 153 =
    // 10, hence January 1.
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked.
unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

std::string formatWholeSeconds(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    // The remainder takes the sign of the dividend, so times before 1970 borrow a day: -1 becomes
    // second 86399 of day -1, 1969-12-31T23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        days -= 1;
    }
    const CivilDate date = civilFromDays(days);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<long long>(secondOfDay / 3600),
                  static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
    return buffer;
}

/// The whole seconds of a time. Beyond 2^53 seconds (about 285 million years) from 1970 a double
/// holds no fraction any more; times further out are written as that limit, and a value that is not
/// a number as the earliest one, so that formatting never overflows.
std::int64_t wholeSecondsOf(double seconds) {
    constexpr double limit = 9007199254740992.0;
    // Negated so that NaN, which fails every ordered comparison, is caught here too; casting it to
    // an integer would be undefined.
    if (!(seconds >= -limit)) {
        return -static_cast<std::int64_t>(limit);
    }
    if (seconds > limit) {
        return static_cast<std::int64_t>(limit);
    }
    // Floor, not truncation: -0.5 belongs to second -1, which leaves a fraction that counts
    // forward.
    return static_cast<std::int64_t>(std::floor(seconds));
}

// A cursor over the text. A read that fails leaves the position where it was, and the position
// never passes the end. The text is only viewed, so it must outlive the scanner.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool atEnd() const { return position_ == text_.size(); }
    bool consume(char c) {
        if (!atEnd() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }
    std::optional<char> peek() const { return atEnd() ? std::nullopt : std::optional(text_[position_]); }
    // Takes exactly `count` digits or none. The callers ask for two or four, far from overflowing
    // the value.
    std::optional<unsigned> digits(std::size_t count) {
        if (text_.size() - position_ < count) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[position_ + i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        position_ += count;
        return value;
    }
    /// One or more digits read as a fraction of one, or no value when there is no digit.
    std::optional<double> fraction() {
        std::string digits = "0.";
        const std::size_t start = position_;
        while (!atEnd() && text_[position_] >= '0' && text_[position_] <= '9') {
            digits += text_[position_++];
        }
        if (position_ == start) {
            return std::nullopt;
        }
        double value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return value;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

}  // namespace

std::string formatISO8601(Date date) {
    return formatWholeSeconds(wholeSecondsOf(date.timeIntervalSince1970())) + "Z";
}

std::string formatISO8601Exact(Date date) {
    const double value = date.timeIntervalSince1970();
    const double whole = std::floor(value);
    const std::string wholeText = formatWholeSeconds(wholeSecondsOf(value));
    if (!(value > whole)) {  // whole seconds, or not a finite number
        return wholeText + "Z";
    }
    // The fewest fractional digits that read back as the same value (17 always do).
    // (to_chars and from_chars ignore the process locale, unlike printf and strtod.)
    char digits[32];
    // Tries one more digit each round until the text restores the value: 0.25 first prints as 0.2,
    // which differs, then as 0.25, which matches.
    for (int precision = 1;; ++precision) {
        const auto end = std::to_chars(digits, digits + sizeof digits - 1, value - whole,
                                       std::chars_format::fixed, precision).ptr;
        *end = '\0';
        double fraction = 0;
        std::from_chars(digits, end, fraction);
        if (whole + fraction == value || precision == 17) {
            // Happens just below a whole second: for -1e-20 the floor is -1 and the difference
            // itself rounds to 1.0. No precision restores the value, so the loop reaches 17 with a
            // leading 1.
            if (digits[0] == '1') {
                // Rounded up to the next whole second.
                return formatWholeSeconds(wholeSecondsOf(value) + 1) + "Z";
            }
            std::string text(digits + 1);  // ".ddd"
            while (text.back() == '0') {
                text.pop_back();
            }
            return wholeText + text + "Z";
        }
    }
}

std::optional<Date> parseISO8601(std::string_view text, FractionalSeconds fractionalSeconds) {
    Scanner scanner(text);
    const auto year = scanner.digits(4);
    if (!year || !scanner.consume('-')) {
        return std::nullopt;
    }
    const auto month = scanner.digits(2);
    if (!month || !scanner.consume('-')) {
        return std::nullopt;
    }
    const auto day = scanner.digits(2);
    if (!day || !scanner.consume('T')) {
        return std::nullopt;
    }
    const auto hour = scanner.digits(2);
    if (!hour || !scanner.consume(':')) {
        return std::nullopt;
    }
    const auto minute = scanner.digits(2);
    if (!minute || !scanner.consume(':')) {
        return std::nullopt;
    }
    const auto second = scanner.digits(2);
    if (!second) {
        return std::nullopt;
    }
    double fraction = 0;
    if (scanner.consume('.')) {
        const auto digits = scanner.fraction();
        // A "." without digits is refused in every mode, even where a fraction is allowed.
        if (!digits || fractionalSeconds == FractionalSeconds::forbidden) {
            return std::nullopt;
        }
        fraction = *digits;
    } else if (fractionalSeconds == FractionalSeconds::required) {
        return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    if (!scanner.consume('Z')) {
        const auto sign = scanner.peek();
        // At the end of the text `sign` is empty and differs from both characters, so the
        // dereferences below always have a value.
        if (sign != '+' && sign != '-') {
            return std::nullopt;
        }
        scanner.consume(*sign);
        const auto offsetHours = scanner.digits(2);
        if (!offsetHours || !scanner.consume(':')) {
            return std::nullopt;
        }
        const auto offsetMinutes = scanner.digits(2);
        if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) {
            return std::nullopt;
        }
        // Cast to signed before the sign is applied, since negating the unsigned sum would wrap.
        // "-02:30" gives -9000.
        offsetSeconds = static_cast<std::int64_t>(*offsetHours * 3600 + *offsetMinutes * 60) * (sign == '-' ? -1 : 1);
    }
    // The month is checked before daysInMonth uses it as an index, so this order must stay.
    // Trailing text, hour 24 and a leap second written as 60 are all refused.
    if (!scanner.atEnd() || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // Local time minus offset is UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600.
    const std::int64_t whole = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                               *second - offsetSeconds;
    return Date(static_cast<double>(whole) + fraction);
}

}  // namespace inkvault
