/*
 * Pins SHA-256 hashing to known digests, for a whole text at once and for a hasher fed in pieces,
 * and checks the hex forms of a digest against each other.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/Bytes.hpp"
#include "platform/SHA256.hpp"

namespace inkvault {
namespace {

TEST(SHA256Test, StandardDigestsInLowerCaseHex) {
    // The longest text has 56 bytes. With one padding byte and the 8-byte length that makes 65, so
    // its padding spills into a second 64-byte block.
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(hexDigest(SHA256::hash(bytesOf(text))), digest) << text;
    }
}

TEST(SHA256Test, StreamedPiecesGiveTheDigestOfTheWhole) {
    // One million "a", handed in as pieces of uneven sizes.
    SHA256 hasher;
    // 7,919 is 123 * 64 + 47, so pieces end inside a block and the hasher has to carry bytes over.
    // After 126 full pieces a last one of 2,206 bytes remains.
    const Bytes piece(7'919, 'a');
    std::size_t remaining = 1'000'000;
    while (remaining > 0) {
        const std::size_t size = std::min(remaining, piece.size());
        hasher.update(std::span(piece.data(), size));
        remaining -= size;
    }
    // An empty piece must leave the digest unchanged.
    hasher.update({});
    EXPECT_EQ(hexDigest(hasher.finalize()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // A finalized hasher refuses more input.
    EXPECT_THROW(hasher.update(piece), std::logic_error);
}

TEST(SHA256Test, HexByteStringsAndDigestTexts) {
    SHA256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(i * 8 + 0x0A);
    }
    const auto pieces = hexByteStrings(digest);
    ASSERT_EQ(pieces.size(), 32u);
    EXPECT_EQ(pieces.front(), "0a");
    EXPECT_EQ(pieces[1], "12");
    EXPECT_EQ(pieces.back(), "02");  // 31 * 8 + 10 = 258, wrapped to 0x02
    std::string joined;
    for (const auto& piece : pieces) {
        joined += piece;
    }
    EXPECT_EQ(hexDigest(digest), joined);
    EXPECT_TRUE(isHexDigest(joined));
    // Each text breaks one rule: 63 digits, an upper-case letter, a letter that is no hex digit.
    // The last two keep the length of 64, so length cannot be why they fail.
    EXPECT_FALSE(isHexDigest(joined.substr(1)));
    EXPECT_FALSE(isHexDigest("0A" + joined.substr(2)));
    EXPECT_FALSE(isHexDigest("g" + joined.substr(1)));
}

}  // namespace
}  // namespace inkvault
