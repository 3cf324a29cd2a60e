/*
 * Sends values through SELECT statements and checks what the row accessors give back: which texts,
 * integers, reals, blobs and NULLs an accessor reads, and which it answers with an empty result.
 * Each test opens a MetadataStore on a database in its own temporary folder, runs a query and
 * reads the returned rows by column name. The last two tests also build, copy and change SQLiteRow
 * objects directly, to pin down that rows compare by what they hold and that changing one leaves
 * the others alone.
 */
#include <limits>

#include <gtest/gtest.h>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::TemporaryDirectory;

using OptionalText = std::optional<std::string>;
using OptionalInteger = std::optional<std::int64_t>;
using OptionalDouble = std::optional<double>;

/// What each accessor gives for one value that went into SQLite and came back from a SELECT.
struct AccessorCase {
    SQLiteValue stored;
    // Empty where the value has no text form: reals, blobs and NULL give none, while an integer
    // gives its decimal digits.
    OptionalText string;
    // Text counts as an integer only when all of it is decimal digits after at most one sign and
    // the number fits 64 bits. A real gives none even when it is whole, like 3.0.
    OptionalInteger int64;
    // True just for a value whose int64 is 1, so "01" is true while 42, -1 and the real 1.0 are
    // false.
    bool boolValue;
    // Accepts more than int64: "1e3" gives 1000.0, and 9223372036854775808, one past the largest
    // int64, still gives a real. Surrounding blanks are refused here too.
    OptionalDouble doubleValue;
};

TEST(SQLiteRowTest, AccessorsReadValuesBackFromSelects) {
    TemporaryDirectory folder;
    MetadataStore store(folder / "inkvault.sqlite", nullptr);
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::nullopt_t none = std::nullopt;
    const AccessorCase cases[] = {
        {SQLiteValue("42"), "42", 42, false, 42.0},
        {SQLiteValue(" 42"), " 42", none, false, none},
        {SQLiteValue("42 "), "42 ", none, false, none},
        {SQLiteValue("4 2"), "4 2", none, false, none},
        {SQLiteValue("+"), "+", none, false, none},
        {SQLiteValue("-"), "-", none, false, none},
        {SQLiteValue("+7"), "+7", 7, false, 7.0},
        {SQLiteValue("+-7"), "+-7", none, false, none},
        {SQLiteValue("-12"), "-12", -12, false, -12.0},
        {SQLiteValue("9223372036854775807"), "9223372036854775807", max, false, 9223372036854775807.0},
        {SQLiteValue("9223372036854775808"), "9223372036854775808", none, false, 9223372036854775808.0},
        {SQLiteValue("-9223372036854775808"), "-9223372036854775808", min, false, -9223372036854775808.0},
        {SQLiteValue("1"), "1", 1, true, 1.0},
        {SQLiteValue("01"), "01", 1, true, 1.0},
        {SQLiteValue("1.0"), "1.0", none, false, 1.0},
        {SQLiteValue("1e3"), "1e3", none, false, 1000.0},
        {SQLiteValue(" 1"), " 1", none, false, none},
        {SQLiteValue("1 "), "1 ", none, false, none},
        {SQLiteValue("\t1"), "\t1", none, false, none},
        {SQLiteValue(""), "", none, false, none},
        {SQLiteValue("abc"), "abc", none, false, none},
        {SQLiteValue(std::int64_t{2}), "2", 2, false, 2.0},
        {SQLiteValue(std::int64_t{1}), "1", 1, true, 1.0},
        {SQLiteValue(std::int64_t{0}), "0", 0, false, 0.0},
        {SQLiteValue(std::int64_t{-1}), "-1", -1, false, -1.0},
        {SQLiteValue(std::int64_t{-12}), "-12", -12, false, -12.0},
        {SQLiteValue(3.0), none, none, false, 3.0},
        {SQLiteValue(1.0), none, none, false, 1.0},
        {SQLiteValue(-0.5), none, none, false, -0.5},
        {SQLiteValue(Bytes{'1'}), none, none, false, none},
        {SQLiteValue(), none, none, false, none},
    };
    for (const auto& c : cases) {
        // A bare `?` has no column affinity, so SQLite converts nothing and the text "42" comes
        // back as text, not as an integer.
        const auto rows = store.query("SELECT ? AS v;", {c.stored});
        ASSERT_EQ(rows.size(), 1u);
        const auto& row = rows[0];
        EXPECT_EQ(*row.value("v"), c.stored);
        const std::string label = c.string.value_or("(not text)");
        EXPECT_EQ(row.string("v"), c.string) << label;
        EXPECT_EQ(row.int64("v"), c.int64) << label;
        EXPECT_EQ(row.boolValue("v"), c.boolValue) << label;
        EXPECT_EQ(row.doubleValue("v"), c.doubleValue) << label;
        // A date is read from the same number as the double, so a value without a double has no
        // date either.
        EXPECT_EQ(row.date("v"), c.doubleValue ? std::optional(Date(*c.doubleValue)) : std::nullopt) << label;
        EXPECT_EQ(row.data("v"),
                  c.stored.getIf<Bytes>() ? std::optional(*c.stored.getIf<Bytes>()) : std::nullopt);
    }
}

TEST(SQLiteRowTest, MissingColumnsAndBlobs) {
    TemporaryDirectory folder;
    MetadataStore store(folder / "inkvault.sqlite", nullptr);
    // x'' is a blob of length zero, which data() must keep apart from NULL: the first gives empty
    // Bytes, the second gives nothing.
    const auto row = store.query("SELECT x'0001' AS blob, x'' AS empty, 0 AS zero, NULL AS absent;").at(0);
    EXPECT_EQ(row.data("blob"), (Bytes{0, 1}));
    EXPECT_EQ(row.data("empty"), Bytes{});
    EXPECT_EQ(row.data("absent"), std::nullopt);
    EXPECT_EQ(row.data("zero"), std::nullopt);
    EXPECT_EQ(row.date("zero"), Date(0));
    EXPECT_EQ(row.date("absent"), std::nullopt);
    EXPECT_EQ(row.string("blob"), std::nullopt);

    // A name the row lacks is no error: value() gives a null pointer, and the typed accessors
    // answer as they do for NULL.
    EXPECT_EQ(row.value("missing"), nullptr);
    EXPECT_EQ(row.string("missing"), std::nullopt);
    EXPECT_EQ(row.int64("missing"), std::nullopt);
    EXPECT_FALSE(row.boolValue("missing"));
    EXPECT_EQ(row.doubleValue("missing"), std::nullopt);
    EXPECT_EQ(row.data("missing"), std::nullopt);
    EXPECT_EQ(row.date("missing"), std::nullopt);
}

TEST(SQLiteRowTest, OfTwoColumnsOfOneNameTheLaterIsRead) {
    TemporaryDirectory folder;
    MetadataStore store(folder / "inkvault.sqlite", nullptr);
    const auto rows = store.query("SELECT 1 AS id, 'a' AS label, 2 AS id UNION ALL SELECT 3, 'b', 4;");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].int64("id"), 2);
    EXPECT_EQ(rows[1].int64("id"), 4);
    // Three columns were selected, but the repeated name takes one place.
    EXPECT_EQ(rows[0].size(), 2u);

    SQLiteRow same;
    same.set("label", "a");
    same.set("id", 2);
    EXPECT_EQ(rows[0], same);
    same.set("id", 1);
    EXPECT_NE(rows[0], same);
}

TEST(SQLiteRowTest, ChangingOneRowOfAResultLeavesTheOthersAsTheyWere) {
    TemporaryDirectory folder;
    MetadataStore store(folder / "inkvault.sqlite", nullptr);
    const auto rows = store.query("SELECT 1 AS id, 'a' AS label UNION ALL SELECT 2, 'b';");
    ASSERT_EQ(rows.size(), 2u);
    // Rows can be built on a shared list of column names, as the constructor call below shows, so
    // adding or erasing a name in a copy must not reach the other rows of the result.
    SQLiteRow changed = rows[0];
    changed.set("extra", "x");
    changed.erase("label");
    SQLiteRow copy = changed;
    copy.set("more", 5);

    EXPECT_EQ(changed.string("extra"), "x");
    EXPECT_EQ(changed.value("label"), nullptr);
    EXPECT_EQ(changed.value("more"), nullptr);
    EXPECT_EQ(copy.int64("more"), 5);
    for (const auto& row : rows) {
        EXPECT_EQ(row.size(), 2u);
        EXPECT_EQ(row.value("extra"), nullptr);
        EXPECT_TRUE(row.string("label").has_value());
    }
    // One column name with no values: the constructor refuses counts that differ.
    EXPECT_THROW(SQLiteRow(std::make_shared<const SQLiteRow::Columns>(SQLiteRow::Columns{"id"}), {}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace inkvault
