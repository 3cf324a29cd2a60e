/*
 * Checks dates as seconds since 1970, a clock that moves only when told to, and the writing and
 * reading of ISO 8601 text. One written form drops fractions of a second and the other keeps as
 * many digits as reading the same number back requires. The reader is tested with a table of
 * accepted and refused texts under three rules for fractions.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/Date.hpp"
#include "platform/ISO8601.hpp"

namespace inkvault {
namespace {

TEST(DateTest, ArithmeticMeasuresSecondsBetweenDates) {
    // The values here are whole or end in .5, which a double holds exactly, so they can be
    // compared for equality.
    const Date start(1000.5);
    EXPECT_EQ((start + 20).timeIntervalSince1970(), 1020.5);
    EXPECT_EQ((start - 0.5).timeIntervalSince1970(), 1000.0);
    EXPECT_EQ(Date(1030) - start, 29.5);
    EXPECT_LT(start, start + 0.001);
}

TEST(ManualClockTest, StandsStillUntilMoved) {
    ManualClock clock(Date(100));
    EXPECT_EQ(clock.now(), Date(100));
    clock.advance(Seconds(2.5));
    EXPECT_EQ(clock.now(), Date(102.5));
    clock.set(Date(7));
    EXPECT_EQ(clock.now(), Date(7));
}

TEST(ISO8601Test, FormatsWholeSecondsInUTC) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions are rounded down, not towards zero: 0.999 stays in second 0, while -0.5 belongs to
    // the second before it, 23:59:59 of the previous day.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {0.999, "1970-01-01T00:00:00Z"},
        {-0.5, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1797109799.75, "2026-12-12T21:09:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatISO8601(Date(c.seconds)), c.text) << c.seconds;
    }
}

TEST(ISO8601Test, TimesBeyondTwoToTheFiftyThirdSecondsAreWrittenAsThatLimit) {
    // This is 2 to the power of 53, up to which a double can hold each whole number of seconds.
    // Larger and infinite times are written as the limit on their side.
    const double limit = 9007199254740992.0;
    const std::string latest = formatISO8601(Date(limit));
    const std::string earliest = formatISO8601(Date(-limit));
    EXPECT_EQ(latest.front(), '2') << latest;  // year 285428751
    EXPECT_EQ(earliest.front(), '-') << earliest;
    for (double far : {1e300, HUGE_VAL}) {
        EXPECT_EQ(formatISO8601(Date(far)), latest) << far;
        EXPECT_EQ(formatISO8601Exact(Date(far)), latest) << far;
        EXPECT_EQ(formatISO8601(Date(-far)), earliest) << far;
        EXPECT_EQ(formatISO8601Exact(Date(-far)), earliest) << far;
    }
    // NaN is neither below nor above a limit in any comparison, so its result has to be settled
    // separately: it is written as the earliest time.
    EXPECT_EQ(formatISO8601Exact(Date(NAN)), earliest);
}

TEST(ISO8601Test, ExactFormWritesOnlyTheFractionNeeded) {
    EXPECT_EQ(formatISO8601Exact(Date(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatISO8601Exact(Date(0.25)), "1970-01-01T00:00:00.25Z");
    // The fraction counts forward from the second below: -0.25 is second -1 plus 0.75.
    EXPECT_EQ(formatISO8601Exact(Date(-0.25)), "1969-12-31T23:59:59.75Z");
}

TEST(ISO8601Test, ExactFormReadsBackTheSameDate) {
    // A third has no finite decimal form, and the comparison below allows no tolerance, so the
    // text needs enough digits to lead back to the very same double.
    for (double seconds : {1797109799.123456789, 1.0 / 3.0, 1765632328.999999999, 1e9 + 0.1, -12345.678}) {
        const auto text = formatISO8601Exact(Date(seconds));
        const auto parsed = parseISO8601(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->timeIntervalSince1970(), seconds) << text;
    }
}

TEST(ISO8601Test, ParsesInternetDateTimes) {
    struct Case {
        const char* text;
        FractionalSeconds mode;
        std::optional<double> seconds;
    };
    using enum FractionalSeconds;
    // An offset is subtracted to reach UTC: 01:00 at +01:00 is 0, and 00:00 at -00:30 is 30 * 60 =
    // 1800. Hour 24, second 60, an offset without its colon and text after the end are refused.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", allowed, 0},
        {"2000-02-29T00:00:00Z", forbidden, 951782400},
        {"1970-01-01T01:00:00+01:00", allowed, 0},
        {"1970-01-01T00:00:00-00:30", allowed, 1800},
        {"1970-01-01T00:00:00.5Z", allowed, 0.5},
        {"1970-01-01T00:00:00.5Z", required, 0.5},
        {"1970-01-01T00:00:00.5Z", forbidden, std::nullopt},
        {"1970-01-01T00:00:00Z", required, std::nullopt},
        {"1970-01-01T00:00:00", allowed, std::nullopt},
        {"1970-01-01 00:00:00Z", allowed, std::nullopt},
        {"1970-01-01T00:00:00.Z", allowed, std::nullopt},
        {"2001-02-29T00:00:00Z", allowed, std::nullopt},
        {"1970-13-01T00:00:00Z", allowed, std::nullopt},
        {"1970-01-01T24:00:00Z", allowed, std::nullopt},
        {"1970-01-01T00:00:60Z", allowed, std::nullopt},
        {"1970-01-01T00:00:00Zjunk", allowed, std::nullopt},
        {"1970-01-01T00:00:00+0100", allowed, std::nullopt},
        {"", allowed, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseISO8601(c.text, c.mode);
        // Compared before the value is used, because 0 is a valid result and must not be confused
        // with a refused text.
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->timeIntervalSince1970(), *c.seconds) << c.text;
        }
    }
}

}  // namespace
}  // namespace inkvault
