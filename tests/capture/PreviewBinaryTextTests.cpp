// The binary-text scanners and the sanitizer against the plain loops they replaced
// (BinaryTextReference.hpp), on random and crafted bytes: every result must be the same, byte for
// byte. The scanners work on 64-byte blocks, so runs are placed at every offset around the block
// bounds and the end of the data.

#include <random>

#include <gtest/gtest.h>

#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "tests/capture/BinaryTextReference.hpp"

namespace inkvault {
namespace {

namespace reference = binary_text_reference;

constexpr std::size_t minimumLengths[] = {0, 1, 2, 3, 4, 5, 8, 63, 64, 65, 130};

std::string describe(const Bytes& bytes) {
    std::string text = std::to_string(bytes.size()) + " bytes:";
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 300); ++i) {
        text += ' ' + std::to_string(bytes[i]);
    }
    return text;
}

void expectSameAsReference(const Bytes& bytes) {
    SCOPED_TRACE(describe(bytes));
    for (const std::size_t minimum : minimumLengths) {
        ASSERT_EQ(PreviewExtractor::asciiTextRuns(bytes, minimum), reference::asciiTextRuns(bytes, minimum))
            << "minimum " << minimum;
        ASSERT_EQ(PreviewExtractor::utf16TextRuns(bytes, minimum), reference::utf16TextRuns(bytes, minimum))
            << "minimum " << minimum;
    }
    const std::string text = PreviewExtractor::extractBinaryText(bytes);
    ASSERT_EQ(text, reference::extractBinaryText(bytes));
    ASSERT_EQ(PreviewExtractor::sanitizeText(text), reference::sanitizeText(text));
}

/// Bytes drawn from `pick`, one at a time.
template <class Pick>
Bytes generate(std::size_t size, Pick pick) {
    Bytes bytes(size);
    for (auto& byte : bytes) {
        byte = pick();
    }
    return bytes;
}

TEST(PreviewBinaryTextDifferentialTest, RandomBytesOfEveryKind) {
    std::mt19937_64 random(20240611);
    const auto uniform = [&] { return static_cast<std::uint8_t>(random()); };
    const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    static constexpr std::string_view texty = "abcdefghij KLMNOP qrstuvwxyz 0123\t\r\n  ,.;-";
    const auto textLike = [&] {
        return chance(0.8) ? static_cast<std::uint8_t>(texty[random() % texty.size()]) : uniform();
    };
    const auto zeroHeavy = [&] { return chance(0.75) ? std::uint8_t{0} : textLike(); };

    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 200; ++size) {
        sizes.push_back(size);
    }
    for (const std::size_t size : {255, 256, 257, 511, 512, 513, 1000, 4096, 4099, 20000}) {
        sizes.push_back(size);
    }
    for (const std::size_t size : sizes) {
        expectSameAsReference(generate(size, uniform));
        expectSameAsReference(generate(size, textLike));
        expectSameAsReference(generate(size, zeroHeavy));
        // UTF-16 little-endian text with noise; a stray byte now and then shifts the alignment.
        Bytes units;
        while (units.size() < size) {
            if (chance(0.03)) {
                units.push_back(uniform());
            } else if (chance(0.85)) {
                units.push_back(textLike());
                units.push_back(chance(0.95) ? 0 : uniform());
            } else {
                units.push_back(uniform());
                units.push_back(uniform());
            }
        }
        units.resize(size);
        expectSameAsReference(units);
    }
}

TEST(PreviewBinaryTextDifferentialTest, RunsAtEveryOffsetAroundTheBlockBounds) {
    for (const std::uint8_t filler : {std::uint8_t{0x01}, std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
        for (std::size_t offset = 0; offset <= 131; ++offset) {
            for (const std::size_t length :
                 {1, 2, 3, 4, 5, 6, 7, 8, 60, 63, 64, 65, 66, 127, 128, 129, 200}) {
                // An ASCII run, and a UTF-16 run of the same length, ending inside the data or at its end.
                for (const std::size_t tail : {std::size_t{0}, std::size_t{1}, std::size_t{70}}) {
                    Bytes ascii(offset + length + tail, filler);
                    for (std::size_t k = 0; k < length; ++k) {
                        ascii[offset + k] = static_cast<std::uint8_t>('a' + k % 26);
                    }
                    expectSameAsReference(ascii);
                    Bytes utf16(offset + 2 * length + tail, filler);
                    for (std::size_t k = 0; k < length; ++k) {
                        utf16[offset + 2 * k] = static_cast<std::uint8_t>('A' + k % 26);
                        utf16[offset + 2 * k + 1] = 0;
                    }
                    expectSameAsReference(utf16);
                }
            }
        }
    }
    for (const std::size_t size : {1, 2, 3, 4, 63, 64, 65, 128, 129, 1000}) {
        expectSameAsReference(Bytes(size, 'x'));
        expectSameAsReference(Bytes(size, ' '));
        expectSameAsReference(Bytes(size, 0));
        expectSameAsReference(Bytes(size, 0x7F));
    }
}

TEST(PreviewBinaryTextDifferentialTest, RepeatedTextsAreTakenOnceAcrossTheSetsGrowth) {
    // The set of texts taken is sized for one text in 64 bytes; short distinct texts packed
    // closely make it grow several times. Each text comes back later, with other white space
    // around it, as ASCII and as UTF-16, and texts differ only in their last bytes.
    std::mt19937_64 random(7);
    Bytes bytes;
    const auto append = [&](std::string_view text, bool asUTF16) {
        for (const char c : text) {
            bytes.push_back(static_cast<std::uint8_t>(c));
            if (asUTF16) {
                bytes.push_back(0);
            }
        }
        bytes.push_back(0x02);
    };
    constexpr int distinct = 20000;
    for (int word = 0; word < distinct; ++word) {
        append("w" + std::to_string(word), false);
    }
    static constexpr std::string_view padding[] = {"", " ", "\t", "\r\n", "  \n "};
    for (int round = 0; round < 2; ++round) {
        for (int word = 0; word < distinct; ++word) {
            const std::string text = "w" + std::to_string(word * 7919 % distinct);
            append(std::string(padding[random() % 5]) + text + std::string(padding[random() % 5]),
                   random() % 4 == 0);
        }
    }
    append("    ", false);
    append(" \t\r\n", true);
    const std::string text = PreviewExtractor::extractBinaryText(bytes);
    EXPECT_EQ(text, reference::extractBinaryText(bytes));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), distinct - 1);
}

TEST(PreviewBinaryTextDifferentialTest, SanitizerLinesAroundTheProseThresholds) {
    // Lines of printable ASCII take a shortcut; the others go through the segment rules.
    const std::string lines[] = {
        "ab cd ef gh",
        "ab cd efg",
        "abcdef ghijkl",
        "abcde fghijkl",
        "abcdefghijklmnopqrst",
        "abcdefghijklmnopqrs",
        "a  b   cdefgh",
        "  spaced   words  here ",
        "x#4;q",
        "1234 5678 9012 3456",
        "tab\tseparated words here",
        "caf\xC3\xA9 au lait and more",
        "\xE2\x80\x83wide space words here",
        "control\x01 inside a line of words",
        "ab cd ef gh\x7F",
        "",
        "   ",
        "\xFF broken utf8 words in here",
    };
    std::string text;
    for (const auto& first : lines) {
        for (const auto& second : lines) {
            for (const std::string_view separator : {"\n", "\r\n", "\n\n", "\xE2\x80\xA8"}) {
                text = first + std::string(separator) + second;
                ASSERT_EQ(PreviewExtractor::sanitizeText(text), reference::sanitizeText(text)) << text;
            }
        }
    }
}

}  // namespace
}  // namespace inkvault
