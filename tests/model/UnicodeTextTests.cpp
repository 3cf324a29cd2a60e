/*
 * Checks UTF-8 validation and percent decoding with one table each. Decoding builds on the same
 * notion of validity: its result must be well-formed UTF-8, otherwise there is no result at all.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {
namespace {

TEST(UTF8ValidityTest, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const std::string eightASCII = "abcdefgh";
    // The first ASCII row has 19 bytes, two full steps of eight and a rest of three. The
    // ill-formed rows put a bad byte first after a step and in the middle of one.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII across the eight-byte steps", eightASCII + eightASCII + "xyz", true},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"last scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation byte", "a\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"sequence cut at the end", "abc\xE2\x82", false},
        {"ill-formed byte right after eight ASCII bytes", eightASCII + "\xFF", false},
        {"ill-formed byte inside an eight-byte step",
         "abc\xFE"
         "defgh",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.name;
    }
}

TEST(PercentDecodedTest, Table) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // A percent sign needs two hexadecimal digits after it, so an incomplete or non-hexadecimal
    // escape rejects the whole text. The last row has correct escapes but spells a surrogate.
    const Case cases[] = {
        {"Budget%20Draft", "Budget Draft"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"plain", "plain"},
        {"100%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%C3", std::nullopt},  // decodes to a cut sequence
        {"%ED%A0%80", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentDecoded(c.text), c.decoded) << c.text;
    }
}

}  // namespace
}  // namespace inkvault
