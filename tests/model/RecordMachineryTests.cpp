/*
 * Exercises the generic enum and record code on two small local types instead of real models. The
 * overload of enumCases() supplies the texts of Fruit, and the overload of recordFields() lists
 * the members of Basket with their keys; encoding and decoding work from these lists. Basket mixes
 * required members, optionals, bytes, dates and a vector to reach the different conversions.
 * Several tests encode fullBasket(), alter single keys and decode the result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unordered_set>

#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/JSONCoding.hpp"
#include "InkvaultCore/model/Record.hpp"

namespace inkvault {
namespace {

enum class Fruit { apple, snakePear };

// The parameter has no name because its type alone selects the overload. The text snake_pear
// differs from its enumerator, which lets the tests tell the table's text from the name in the
// code.
constexpr auto enumCases(Fruit) {
    return std::to_array<EnumCase<Fruit>>({{Fruit::apple, "apple"}, {Fruit::snakePear, "snake_pear"}});
}

struct Basket {
    UUID id;
    // An initializer does not make a key optional: decoding without count fails although the
    // member has a default. Being a std::optional is what allows absence.
    Fruit fruit = Fruit::apple;
    std::int64_t count = 0;
    bool sealed = false;
    double weight = 0;
    Date packedAt;
    std::optional<std::string> label;
    std::optional<Bytes> photo;
    std::optional<Date> soldAt;
    std::vector<std::string> tags;

    bool operator==(const Basket&) const = default;
};

// std::type_identity names the record type without needing a Basket object. A new member has to be
// added to this tuple too, or it stays out of the JSON.
constexpr auto recordFields(std::type_identity<Basket>) {
    using R = Basket;
    return std::tuple{field("id", &R::id), field("fruit", &R::fruit), field("count", &R::count),
                      field("sealed", &R::sealed), field("weight", &R::weight), field("packedAt", &R::packedAt),
                      field("label", &R::label), field("photo", &R::photo), field("soldAt", &R::soldAt),
                      field("tags", &R::tags)};
}

// Members with an initializer get a different value here, so one lost on the way through JSON
// breaks the comparison. Date(0) in soldAt is a present value that must not be mistaken for an
// absent one, and the unsorted tags reveal any reordering.
Basket fullBasket() {
    return Basket{*UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                  Fruit::snakePear,
                  -3,
                  true,
                  1.5,
                  Date(1797109799.25),
                  "Label",
                  Bytes{0, 1, 2},
                  Date(0),
                  {"b", "a"}};
}

TEST(EnumTableTest, RawValuesAndCasesFollowTheTable) {
    EXPECT_EQ(rawValue(Fruit::snakePear), "snake_pear");
    EXPECT_EQ(fromRawValue<Fruit>("snake_pear"), Fruit::snakePear);
    EXPECT_FALSE(fromRawValue<Fruit>("snakePear"));
    EXPECT_FALSE(fromRawValue<Fruit>("Apple"));
    EXPECT_FALSE(fromRawValue<Fruit>(""));
    EXPECT_EQ(allCases<Fruit>(), (std::array{Fruit::apple, Fruit::snakePear}));
    // Hashing follows the raw text, not the underlying number.
    EXPECT_EQ(std::hash<Fruit>{}(Fruit::apple), std::hash<std::string_view>{}("apple"));
}

TEST(EnumTableTest, JSONIsTheRawValue) {
    EXPECT_EQ(nlohmann::json(Fruit::snakePear), "snake_pear");
    EXPECT_EQ(nlohmann::json("apple").get<Fruit>(), Fruit::apple);
    EXPECT_THROW(nlohmann::json("APPLE").get<Fruit>(), JSONDecodingError);
    // The number is refused even though 1 is the underlying value of snakePear.
    EXPECT_THROW(nlohmann::json(1).get<Fruit>(), JSONDecodingError);
}

TEST(RecordJSONTest, KeysAreFieldNamesAndValuesUseTheSharedForms) {
    const auto json = encodeJSON(fullBasket());
    // Bytes are written as Base64, so 0, 1, 2 become AAEC. Dates are UTC text that shows a
    // fraction when there is one, as in 59.25, and drops it for whole seconds.
    EXPECT_EQ(json, nlohmann::json::parse(R"({
        "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "fruit": "snake_pear", "count": -3, "sealed": true,
        "weight": 1.5, "packedAt": "2026-12-12T21:09:59.25Z", "label": "Label", "photo": "AAEC",
        "soldAt": "1970-01-01T00:00:00Z", "tags": ["b", "a"]})"));
    EXPECT_EQ(decodeJSON<Basket>(json), fullBasket());
}

TEST(RecordJSONTest, AbsentOptionalsAreLeftOutAndReadBackAbsent) {
    Basket basket = fullBasket();
    basket.label.reset();
    basket.photo.reset();
    basket.soldAt.reset();
    const auto json = encodeJSON(basket);
    EXPECT_FALSE(json.contains("label"));
    EXPECT_FALSE(json.contains("photo"));
    EXPECT_FALSE(json.contains("soldAt"));
    EXPECT_EQ(decodeJSON<Basket>(json), basket);

    auto withNulls = json;
    // An explicit null reads like a missing key, and an unknown key is skipped, so the result
    // still equals the basket without its label.
    withNulls["label"] = nullptr;
    withNulls["unknownKey"] = 5;
    EXPECT_EQ(decodeJSON<Basket>(withNulls), basket);
}

TEST(RecordJSONTest, DecodingFailsOnMissingRequiredKeysAndBadValues) {
    const auto good = encodeJSON(fullBasket());
    struct Case {
        const char* key;
        nlohmann::json value;  // null removes the key
    };
    // Values are not coerced. A plain nlohmann get<std::int64_t>() would cut 1.5 to 1 and wrap the
    // large unsigned numbers, so the decoder has to check them itself. The label row shows that an
    // optional may be absent but must have the right type when present.
    const Case cases[] = {
        {"count", nullptr},
        {"fruit", "SNAKE_PEAR"},
        {"id", "not-a-uuid"},
        {"count", 1.5},
        {"count", "3"},
        {"count", 9223372036854775808ULL},   // one above the largest 64-bit signed integer
        {"count", 18446744073709551615ULL},  // would wrap around to -1
        {"sealed", 1},
        {"packedAt", "yesterday"},
        {"photo", "%%%"},
        {"tags", "a"},
        {"label", 7},
    };
    for (const auto& c : cases) {
        auto json = good;
        if (c.value.is_null()) {
            json.erase(c.key);
        } else {
            json[c.key] = c.value;
        }
        // EXPECT_THROW would not give access to the message, which has to name the offending key.
        try {
            decodeJSON<Basket>(json);
            ADD_FAILURE() << c.key << " = " << c.value.dump() << " decoded";
        } catch (const JSONDecodingError& error) {
            EXPECT_NE(std::string(error.what()).find(c.key), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(decodeJSON<Basket>(nlohmann::json::array()), JSONDecodingError);
}

TEST(RecordJSONTest, IntegersReadOverTheirWholeRange) {
    auto json = encodeJSON(fullBasket());
    using Limits = std::numeric_limits<std::int64_t>;
    // Parsed text holds a positive number as unsigned, while the values from Limits are signed, so
    // the largest count is read from both forms.
    for (const nlohmann::json& count : {nlohmann::json(Limits::max()), nlohmann::json(Limits::min()),
                                        nlohmann::json::parse("9223372036854775807")}) {
        json["count"] = count;
        EXPECT_EQ(decodeJSON<Basket>(json).count, count.get<std::int64_t>()) << count.dump();
    }
}

TEST(RecordJSONTest, DatesAlsoReadFromSecondsSince1970) {
    auto json = encodeJSON(fullBasket());
    // A bare number is taken as seconds since 1970, fraction included, beside the text form that
    // encoding writes.
    json["packedAt"] = 12.5;
    EXPECT_EQ(decodeJSON<Basket>(json).packedAt, Date(12.5));
}

}  // namespace
}  // namespace inkvault
