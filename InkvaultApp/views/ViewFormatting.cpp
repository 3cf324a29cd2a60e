#include "InkvaultApp/views/ViewFormatting.hpp"

#include <array>
#include <cmath>
#include <map>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace inkvault {
namespace {

std::string toUTF8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

/// The formatter of an ICU skeleton in the default locale and time zone. Making one (its pattern
/// generator above all) costs far more than formatting, and a list formats a date per row, so each
/// thread keeps the formatters it made, one per locale, time zone and skeleton.
icu::SimpleDateFormat* skeletonFormat(const char* skeleton) {
    const icu::Locale locale = icu::Locale::getDefault();
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString zoneID;
    zone->getID(zoneID);
    const std::string key = std::string(locale.getName()) + '|' + toUTF8(zoneID) + '|' + skeleton;
    thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formats;
    if (const auto found = formats.find(key); found != formats.end()) {
        return found->second.get();
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) {
        return nullptr;
    }
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    if (U_FAILURE(status)) {
        return nullptr;
    }
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) {
        return nullptr;
    }
    return formats.emplace(key, std::move(format)).first->second.get();
}

/// The date by an ICU skeleton: the fields it names, ordered and separated as the locale does.
std::string formatWithSkeleton(Date date, const char* skeleton) {
    icu::SimpleDateFormat* format = skeletonFormat(skeleton);
    if (!format) {
        return {};
    }
    icu::UnicodeString text;
    format->format(static_cast<UDate>(date.timeIntervalSince1970() * 1000.0), text);
    return toUTF8(text);
}

std::string formatDecimal(double value, int maximumFractionDigits) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
    if (U_FAILURE(status)) {
        return std::to_string(static_cast<long long>(std::llround(value)));
    }
    format->setMinimumFractionDigits(0);
    format->setMaximumFractionDigits(maximumFractionDigits);
    format->setGroupingUsed(true);
    icu::UnicodeString text;
    format->format(value, text);
    return toUTF8(text);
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
