/*
 * Pins down the exact text and byte forms that the value helpers accept and produce: UUID parsing,
 * printing and generation, Base64 in both directions, byte prefixes, and the mapping of errno
 * numbers to errors. Parsing returns an empty optional on bad input, so the rejection tests only
 * ask whether a value came back.
 */
#include <cerrno>
#include <unordered_set>

#include <gtest/gtest.h>

#include "platform/Base64.hpp"
#include "platform/Bytes.hpp"
#include "platform/Errors.hpp"
#include "platform/UUID.hpp"

namespace inkvault {
namespace {

TEST(UUIDTest, TextIsCanonicalUpperCaseAndParsesIgnoringCase) {
    const auto id = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), id);
}

TEST(UUIDTest, RejectsEveryOtherForm) {
    // Several entries keep the full 36 characters, so a length check alone would let them through:
    // the moved hyphen, the underscore, the G, and the leading space that makes up for a dropped
    // last digit.
    for (const char* text : {
             "",
             "E621E1F8C36C495A93FC0C247A3E6E5F",
             "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
             "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
             "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
             "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
             " E621E1F8-C36C-495A-93FC-0C247A3E6E5",
         }) {
        EXPECT_FALSE(UUID::fromString(text)) << text;
    }
}

TEST(UUIDTest, RandomIdentifiersAreVersionFourOfTheStandardVariantAndDistinct) {
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = UUID::random();
        // The version sits in the high four bits of byte 6 and the variant in the top two bits of
        // byte 8, so the third group of the text starts with 4 and the fourth with 8, 9, A or B.
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] >> 6, 0b10);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(UUIDTest, SequentialSourceCountsUp) {
    SequentialUUIDSource source;
    EXPECT_EQ(source.next().uuidString(), "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(source.next().uuidString(), "00000000-0000-0000-0000-000000000002");
}

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
    }
    // Encodes to "AP/+Pj8=", which uses both symbols outside letters and digits, and starts with a
    // zero byte that no C string vector could carry.
    const Bytes binary{0x00, 0xFF, 0xFE, 0x3E, 0x3F};
    EXPECT_EQ(base64Decode(base64Encode(binary)), binary);
}

TEST(Base64Test, RejectsMalformedText) {
    for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zm=v", "Zg==Zg==", "Zm 9v"}) {
        EXPECT_FALSE(base64Decode(text)) << text;
    }
}

TEST(BytesTest, StartsWithComparesTheLeadingBytes) {
    struct Case {
        const char* data;
        const char* prefix;
        bool expected;
    };
    for (const Case& c :
         {Case{"PK\x03\x04rest", "PK\x03\x04", true}, Case{"PK\x03", "PK\x03\x04", false}, Case{"", "", true},
          Case{"abc", "", true}, Case{"abc", "abd", false}, Case{"abc", "abc", true}}) {
        EXPECT_EQ(startsWith(bytesOf(c.data), bytesOf(c.prefix)), c.expected) << c.data << " / " << c.prefix;
    }
}

TEST(ErrorsTest, UnknownErrnoValuesBecomeEIO) {
    EXPECT_EQ(posixError(ENOENT).code(), std::error_code(ENOENT, std::generic_category()));
    // An error_code of value 0 means success, so passing the number through would yield an error
    // that tests as none.
    EXPECT_EQ(posixError(0).code().value(), EIO);
    EXPECT_EQ(posixError(99999).code().value(), EIO);
}

TEST(ErrorsTest, DomainErrorCarriesDomainCodeAndMessage) {
    const DomainError error("Inkvault.Restore", 3, "The snapshot is gone.");
    EXPECT_EQ(error.domain(), "Inkvault.Restore");
    EXPECT_EQ(error.code(), 3);
    EXPECT_STREQ(error.what(), "The snapshot is gone.");
}

}  // namespace
}  // namespace inkvault
