#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.hpp"

namespace inkvault {

/// The internet date-time form, in UTC: 2026-12-13T09:30:00Z. Fractional seconds are dropped
/// (the time is rounded down to the whole second). Never overflows: a time more than 2^53 s
/// (about 285 million years) from 1970 is written as that limit, one that is not a number as the
/// earliest limit.
std::string formatISO8601(Date date);

/// The same form with the fractional seconds needed to read back the exact same date
/// (none for a whole second, at most nine digits): 2026-12-13T09:30:00.25Z.
std::string formatISO8601Exact(Date date);

enum class FractionalSeconds {
    forbidden,  ///< only whole seconds are accepted
    required,   ///< a "." and at least one digit must follow the seconds
    allowed,    ///< either form
};

/// Parses an internet date-time (full date, "T", hours, minutes and seconds, then "Z" or a signed
/// hours:minutes offset). A text without a zone designator, or in any other form, gives no value.
std::optional<Date> parseISO8601(std::string_view text,
                                 FractionalSeconds fractionalSeconds = FractionalSeconds::allowed);

}  // namespace inkvault
