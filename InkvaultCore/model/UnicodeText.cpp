#include "InkvaultCore/model/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/HexDigits.hpp"

namespace inkvault {
namespace {

constexpr std::int32_t illFormed = -1;

bool inRange(std::uint8_t byte, std::uint8_t low, std::uint8_t high) {
    return byte >= low && byte <= high;
}

bool isASCII(std::u16string_view text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

/// ASCII text (UTF-8 or UTF-16) in lower case: the full mapping of every locale but the Turkic ones'
/// capital I, which callers route to the database.
template <class Text>
Text asciiLowercased(Text text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<typename Text::value_type>(c - 'A' + 'a');
        }
    }
    return text;
}

/// The general categories of ASCII, as in the character database.
constexpr std::array<GeneralCategory, 0x80> asciiCategories = [] {
    using enum GeneralCategory;
    std::array<GeneralCategory, 0x80> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        if (c < 0x20 || c == 0x7F) {
            table[c] = control;
        } else if (c >= '0' && c <= '9') {
            table[c] = decimalDigitNumber;
        } else if (c >= 'A' && c <= 'Z') {
            table[c] = uppercaseLetter;
        } else if (c >= 'a' && c <= 'z') {
            table[c] = lowercaseLetter;
        } else {
            table[c] = otherPunctuation;
        }
    }
    // These overwrite the otherPunctuation that the loop gave them, so they must follow it. What
    // is not listed here, such as '!' or '%', keeps that category.
    table[' '] = spaceSeparator;
    table['$'] = currencySymbol;
    table['('] = table['['] = table['{'] = startPunctuation;
    table[')'] = table[']'] = table['}'] = endPunctuation;
    table['+'] = table['<'] = table['='] = table['>'] = table['|'] = table['~'] = mathSymbol;
    table['-'] = dashPunctuation;
    table['^'] = table['`'] = modifierSymbol;
    table['_'] = connectorPunctuation;
    return table;
}();

}  // namespace

DecodedScalar decodeUTF8(std::span<const std::uint8_t> bytes, std::size_t index) {
    const std::uint8_t lead = bytes[index];
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t needed = 0;
    // Only the second byte's range depends on the lead; later bytes may be anything from 0x80 to
    // 0xBF.
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    std::int32_t scalar = 0;
    if (inRange(lead, 0xC2, 0xDF)) {
        needed = 1;
        scalar = lead & 0x1F;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        needed = 2;
        scalar = lead & 0x0F;
        // After E0, a second byte below A0 would be an overlong form of a value under U+0800;
        // after ED, one above 9F would encode a surrogate.
        secondLow = lead == 0xE0 ? 0xA0 : 0x80;
        secondHigh = lead == 0xED ? 0x9F : 0xBF;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        needed = 3;
        scalar = lead & 0x07;
        // After F0, a second byte below 90 would be an overlong form of a value under U+10000;
        // after F4, one above 8F would pass U+10FFFF.
        secondLow = lead == 0xF0 ? 0x90 : 0x80;
        secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // A continuation byte, C0, C1 or anything from F5 up cannot start a scalar, so it is a run
        // of its own.
        return {illFormed, 1};
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        if (index + k >= bytes.size()) {
            return {illFormed, k};
        }
        const std::uint8_t byte = bytes[index + k];
        if (!(k == 1 ? inRange(byte, secondLow, secondHigh) : inRange(byte, 0x80, 0xBF))) {
            // The lead and k - 1 further bytes were accepted, and the failing byte is left to be
            // decoded next as a possible lead: E2 82 41 gives an ill-formed run of 2, then 'A'.
            return {illFormed, k};
        }
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        scalar = (scalar << 6) | (byte & 0x3F);
    }
    return {scalar, needed + 1};
}

DecodedScalar decodeUTF8Backward(std::string_view text, std::size_t start, std::size_t end) {
    std::size_t lead = end - 1;
    // Steps back over at most three continuation bytes, the most a scalar can have, and never past
    // start.
    while (lead > start && end - lead < 4 && (static_cast<std::uint8_t>(text[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    // Cutting the text at end keeps the decoder from taking in bytes that lie after it.
    const DecodedScalar scalar = decodeUTF8(text.substr(0, end), lead);
    // The scalar must reach exactly to end. For 'A' and a stray 0x80, lead lands on 'A', which
    // decodes to length 1 and stops a byte short, so only the stray byte is reported as
    // ill-formed.
    if (scalar.value >= 0 && lead + scalar.length == end) {
        return scalar;
    }
    return {illFormed, 1};
}

// Picks the shortest form by range but does not check the value: a surrogate would be written as
// three bytes, which is why utf8String replaces it before calling.
void appendUTF8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (c >> 12)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (c >> 18)));
        text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void appendUTF16(std::u16string& text, char32_t c) {
    if (c <= 0xFFFF) {
        text.push_back(static_cast<char16_t>(c));
    } else {
        // 0xD7C0 is 0xD800 less 0x10000 >> 10, so the offset is taken off in one step: U+1F600
        // gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 = 0xDE00.
        text.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
        text.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

bool isValidUTF8(std::span<const std::uint8_t> bytes) {
    std::size_t index = 0;
    while (index < bytes.size()) {
        // Eight ASCII bytes at a time, the common case of names and markup.
        if (bytes.size() - index >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + index, sizeof word);
            // The mask tests the top bit of all eight bytes, so byte order does not matter. If one
            // is set, a single scalar is decoded below and the fast path is tried again after it.
            if ((word & 0x8080808080808080ULL) == 0) {
                index += 8;
                continue;
            }
        }
        const DecodedScalar scalar = decodeUTF8(bytes, index);
        if (scalar.value < 0) {
            return false;
        }
        index += scalar.length;
    }
    return true;
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u16string utf16String(std::string_view utf8) {
    std::u16string result;
    // Enough for any input: a scalar of up to three bytes becomes one unit, one of four bytes
    // becomes two, and an ill-formed run of at least one byte becomes one.
    result.reserve(utf8.size());
    for (std::size_t index = 0; index < utf8.size();) {
        const DecodedScalar scalar = decodeUTF8(utf8, index);
        appendUTF16(result, scalar.value < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar.value));
        index += scalar.length;
    }
    return result;
}

std::string utf8String(std::u16string_view text) {
    std::string result;
    // Only a starting size: one unit can need up to three bytes, and the string then grows.
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const char32_t c = codePointAt(text, index);
        index += utf16Length(c);
        // A value in the surrogate range can only be an unpaired one here, since codePointAt joins
        // pairs.
        appendUTF8(result, c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : c);
    }
    return result;
}

char32_t codePointAt(std::u16string_view text, std::size_t index) {
    const char16_t unit = text[index];
    if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < text.size() && text[index + 1] >= 0xDC00 &&
        text[index + 1] <= 0xDFFF) {
        // Reverses appendUTF16: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[index + 1] - 0xDC00);
    }
    return unit;
}

std::u16string lowercasedInRootLocale(std::u16string_view text) {
    return isASCII(text) ? asciiLowercased(std::u16string(text))
                         : textEngine().lowercased(text, TextLocale::root);
}

std::string lowercasedInRootLocale(std::string_view utf8) {
    if (isASCII(utf8)) {
        return asciiLowercased(std::string(utf8));
    }
    return utf8String(textEngine().lowercased(utf16String(utf8), TextLocale::root));
}

std::u16string caseFolded(std::u16string_view text, bool turkic) {
    // Past ASCII, and for the capital I in the Turkic folding (to a dotless i), the mappings are the
    // database's.
    if (isASCII(text) && !(turkic && text.find(u'I') != std::u16string_view::npos)) {
        return asciiLowercased(std::u16string(text));
    }
    return textEngine().caseFolded(text, turkic);
}

std::u16string nfdNormalized(std::u16string_view text) {
    // ASCII characters have no decomposition and do not compose with each other, so ASCII text is
    // already in both NFD and NFC.
    return isASCII(text) ? std::u16string(text) : textEngine().decomposed(text);
}

std::string nfcNormalized(std::string_view utf8) {
    if (isASCII(utf8)) {
        return std::string(utf8);
    }
    return textEngine().composedUTF8(utf8).value_or(std::string(utf8));
}

GeneralCategory generalCategory(char32_t c) {
    return c < asciiCategories.size() ? asciiCategories[c] : textEngine().generalCategory(c);
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: "a%4" has its '%' at 1 and size 3, so 1 + 2 fails,
        // while "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexDigitValue(text[i + 1]);
        const int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own increment moves past the '%'.
        i += 2;
    }
    // Checked on the whole result because one character can span several escapes: "%C3%A9" is
    // valid only once both bytes are joined.
    if (!isValidUTF8(bytes)) {
        return std::nullopt;
    }
    return bytes;
}

UnicodeRegex::UnicodeRegex(std::u16string_view pattern, bool caseInsensitive)
    : compiled_(textEngine().compiledRegex(pattern, caseInsensitive)) {}

std::u16string UnicodeRegex::removingFirstMatch(std::u16string_view text) const {
    // The empty replacement deletes the match, and false limits the work to the first one.
    return compiled_->replacing(text, {}, false);
}

std::u16string UnicodeRegex::replacingAllMatches(std::u16string_view text,
                                                 std::u16string_view replacement) const {
    return compiled_->replacing(text, replacement, true);
}

bool UnicodeRegex::hasMatch(std::u16string_view text) const {
    return compiled_->hasMatch(text);
}

}  // namespace inkvault
