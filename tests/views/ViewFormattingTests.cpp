/*
 * Checks the texts shown for file sizes and dates, each test first fixing the process-wide locale
 * and time zone that the formatters read.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/views/ViewFormatting.hpp"
#include "tests/views/ViewTestSupport.hpp"

namespace inkvault {
namespace {

TEST(ViewFormattingTests, FileByteCountsInDecimalUnits) {
    testing::useEnglishInUTC();
    // Rounding comes before the choice of unit: 999'499 stays at 999 KB, while 999'500 would round
    // to 1000 KB and so becomes 1 MB.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "Zero KB"},        {1, "1 byte"},         {999, "999 bytes"},         {1'000, "1 KB"},
        {1'499, "1 KB"},       {1'500, "2 KB"},       {999'499, "999 KB"},        {999'500, "1 MB"},
        {1'550'000, "1.6 MB"}, {10'000'000, "10 MB"}, {1'234'567'890, "1.23 GB"}, {-2'000, "-2 KB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(formatFileByteCount(bytes), text) << bytes;
    }
}

TEST(ViewFormattingTests, DatesFollowTheLocaleAndTimeZone) {
    testing::useEnglishInUTC();
    const Date date(1'800'000'000);  // 2027-01-15 08:00 UTC
    EXPECT_EQ(formatAbbreviatedDateTime(date), "Jan 15, 2027, 8:00\u202fAM");
    EXPECT_EQ(formatMonthDayTime(date), "Jan 15, 8:00\u202fAM");
    UErrorCode status = U_ZERO_ERROR;
    // Only the locale changes, so the hour stays in UTC.
    icu::Locale::setDefault(icu::Locale("de_DE"), status);
    EXPECT_EQ(formatAbbreviatedDateTime(date), "15. Jan. 2027, 08:00");
}

}  // namespace
}  // namespace inkvault
