/*
 * Searches the raw bytes of a workbook's shared strings for a text that can name the document,
 * without parsing their record structure. utf16LittleEndianTextRuns collects the readable runs of
 * the whole buffer; excelContentIdentity then takes them in order, trims each one and returns the
 * first that passes the length, prefix and noise tests. No state is kept between calls.
 */
#include "InkvaultCore/capture/ExcelContentIdentity.hpp"

#include <array>
#include <string_view>

#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {
namespace {

constexpr std::size_t minimumRunLength = 4;
constexpr std::size_t minimumIdentityLength = 6;
constexpr std::array<std::string_view, 4> skippedPrefixes{"cycle", "seed ", "unsaved ",
                                                          "post excel-owned save unsaved "};

// Leaves out the control characters below 0x20 and from 0x7F to 0x9F, and everything above 0xFF.
// ASCII text read one byte off gives units such as 0x4200, so the wrong alignment fails here.
bool isReadableUnit(unsigned unit) {
    return (unit >= 0x20 && unit <= 0x7E) || (unit >= 0xA0 && unit <= 0xFF);
}

std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> result;
    for (std::size_t offset = 0; offset < text.size();) {
        const DecodedScalar c = decodeUTF8(text, offset);
        result.push_back(static_cast<char32_t>(c.value));
        offset += c.length;
    }
    return result;
}

bool hasSkippedPrefix(const std::vector<char32_t>& characters) {
    for (const std::string_view prefix : skippedPrefixes) {
        if (characters.size() < prefix.size()) {
            continue;
        }
        bool matches = true;
        for (std::size_t i = 0; i < prefix.size() && matches; ++i) {
            // Only the text is lowered, so the entries of skippedPrefixes must stay lower-case
            // ASCII. "Cycle12" matches "cycle"; "Seedling" misses "seed " because of the blank.
            matches = textEngine().simpleLowercase(characters[i]) == static_cast<char32_t>(prefix[i]);
        }
        if (matches) {
            return true;
        }
    }
    return false;
}

/// Digits and other numeric characters, blanks and ".", ":", "-", "/" make dates, times, counters
/// and version numbers, which name no document.
bool isNumericNoise(char32_t c) {
    const TextEngine& engine = textEngine();
    return engine.isNumeric(c) || engine.isWhiteSpace(c) || c == '.' || c == ':' || c == '-' || c == '/';
}

}  // namespace

std::vector<std::string> utf16LittleEndianTextRuns(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> runs;
    const std::size_t size = bytes.size();
    std::size_t position = 0;
    while (position + 1 < size) {
        std::string run;
        std::size_t units = 0;
        std::size_t unit = position;
        for (; unit + 1 < size; unit += 2) {
            const unsigned value = bytes[unit] | bytes[unit + 1] << 8;
            if (!isReadableUnit(value)) {
                break;
            }
            appendUTF8(run, static_cast<char32_t>(value));
            ++units;
        }
        // Moving on by a single byte is what tries the other alignment. A failed start has at most
        // three readable units, so rescanning stays cheap.
        if (units < minimumRunLength) {
            ++position;
            continue;
        }
        runs.push_back(std::move(run));
        if (unit + 1 >= size) {
            break;
        }
        // The unit at this offset was just refused, so the search resumes at its second byte:
        // after "ABCD" in bytes 0 to 7 and a refused unit at 8, it goes on at 9.
        position = unit + 1;
    }
    return runs;
}

std::optional<std::string> excelContentIdentity(std::span<const std::uint8_t> sharedStrings) {
    for (const std::string& run : utf16LittleEndianTextRuns(sharedStrings)) {
        std::string candidate = trimmingWhitespaceAndNewlines(run);
        // Runs hold only U+0020–U+007E and U+00A0–U+00FF, each of which is a character (grapheme
        // cluster) of its own, so code points count characters.
        const std::vector<char32_t> characters = codePoints(candidate);
        if (characters.size() < minimumIdentityLength || hasSkippedPrefix(characters)) {
            continue;
        }
        // One character outside the noise set is enough: "2024-01-15" is passed over, "Q1 2024" is
        // returned.
        for (const char32_t c : characters) {
            if (!isNumericNoise(c)) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

}  // namespace inkvault
