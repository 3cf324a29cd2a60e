/*
 * Turns dates and byte counts into display text. Dates go to the shared text engine as seconds
 * since 1970 with a field skeleton; sizes are scaled and rounded here, and the engine only writes
 * their digits.
 */
#include "InkvaultApp/views/ViewFormatting.hpp"

#include <array>
#include <cmath>
#include <string>

#include "InkvaultCore/model/TextEngine.hpp"

namespace inkvault {
namespace {

/// The date by an ICU skeleton: the fields it names, ordered and separated as the locale does.
std::string formatWithSkeleton(Date date, const char* skeleton) {
    return textEngine().formattedDateBySkeleton(date.timeIntervalSince1970(), skeleton);
}

// When the engine gives no text, the value falls back to a whole number, so 1.5 becomes "2".
std::string formatDecimal(double value, int maximumFractionDigits) {
    return textEngine()
        .formattedDecimal(value, maximumFractionDigits)
        .value_or(std::to_string(static_cast<long long>(std::llround(value))));
}

}  // namespace

std::string formatAbbreviatedDateTime(Date date) {
    return formatWithSkeleton(date, "yMMMdjmm");
}

std::string formatMonthDayTime(Date date) {
    return formatWithSkeleton(date, "MMMdjmm");
}

std::string formatFileByteCount(std::int64_t byteCount) {
    if (byteCount == 0) {
        return "Zero KB";
    }
    // Converting to double before taking the magnitude keeps the smallest 64-bit value from
    // overflowing. Only comparisons use the magnitude, so a negative count keeps its sign.
    const double magnitude = std::fabs(static_cast<double>(byteCount));
    if (magnitude < 1000) {
        return formatDecimal(static_cast<double>(byteCount), 0) + (magnitude == 1 ? " byte" : " bytes");
    }
    struct Unit {
        const char* name;
        int fractionDigits;
    };
    constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    double scaled = static_cast<double>(byteCount) / 1000;
    // Each step divides the unrounded value: 999,999 bytes round to 1000 KB, which is refused,
    // then 0.999999 rounds to 1 MB. The last unit takes whatever is left, so the loop always
    // returns.
    for (std::size_t index = 0; index < units.size(); ++index) {
        const double factor = std::pow(10.0, units[index].fractionDigits);
        const double rounded = std::round(scaled * factor) / factor;
        if (std::fabs(rounded) < 1000 || index + 1 == units.size()) {
            return formatDecimal(rounded, units[index].fractionDigits) + " " + units[index].name;
        }
        scaled /= 1000;
    }
    return {};
}

}  // namespace inkvault
