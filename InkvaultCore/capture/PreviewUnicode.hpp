#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

// UTF-8 and character-class helpers of the text preview. Text is held as UTF-8 throughout; the
// classes follow the Unicode General Category as the preview's rules name them.
namespace inkvault::preview_unicode {

/// Decodes UTF-8, replacing each maximal ill-formed subpart by U+FFFD (the Unicode practice).
std::string decodeUTF8Lossy(std::span<const std::uint8_t> bytes);

/// `decodeUTF8Lossy` of bytes that come in pieces: the pieces' text joined is that of all the
/// bytes, and each piece's text ends at a whole character (one cut short waits for the next piece).
class LossyUTF8Decoder {
  public:
    /// Appends the text of `bytes` to `out`.
    void decode(std::span<const std::uint8_t> bytes, std::string& out);
    /// Appends the text of bytes still held (a character the bytes ended in).
    void finish(std::string& out);

  private:
    std::uint8_t held_[4] = {};
    std::size_t heldCount_ = 0;
};

char32_t nextNonASCIIScalar(std::string_view text, std::size_t& index);

/// The scalar that starts at `index`, advancing `index` past it. A byte that does not start a
/// well-formed sequence yields U+FFFD and advances by one, so any input is read safely.
inline char32_t nextScalar(std::string_view text, std::size_t& index) {
    const auto byte = static_cast<std::uint8_t>(text[index]);
    if (byte < 0x80) {
        ++index;
        return byte;
    }
    return nextNonASCIIScalar(text, index);
}

using inkvault::appendUTF8;

bool isNonASCIIWhiteSpace(char32_t c);
bool isNonASCIIPatternWhiteSpace(char32_t c);
bool isNonASCIILetter(char32_t c);
bool isNonASCIIDecimalDigit(char32_t c);

/// Category Zs and U+0009.
inline bool isWhiteSpace(char32_t c) {
    return c < 0x80 ? c == 0x20 || c == 0x09 : isNonASCIIWhiteSpace(c);
}
/// U+000A to U+000D, U+0085, U+2028 and U+2029.
inline bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
/// What "\s" matches in the preview's patterns: U+0009, U+000A, U+000C, U+000D and category Z.
inline bool isPatternWhiteSpace(char32_t c) {
    return c < 0x80 ? c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D
                    : isNonASCIIPatternWhiteSpace(c);
}
/// Categories L and M.
inline bool isLetter(char32_t c) {
    return c < 0x80 ? (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') : isNonASCIILetter(c);
}
/// Category Nd ("\d" in the preview's patterns).
inline bool isDecimalDigit(char32_t c) {
    return c < 0x80 ? c >= '0' && c <= '9' : isNonASCIIDecimalDigit(c);
}

/// The byte length of the newline scalar that starts at `index`, or 0 when none starts there.
std::size_t newlineLengthAt(std::string_view text, std::size_t index);

/// The text without `isWhitespaceOrNewline` characters (model/TextClasses.hpp) at either end.
std::string_view trimWhiteSpaceAndNewlines(std::string_view text);
std::string_view trimWhiteSpace(std::string_view text);

/// Replaces every run of pattern white space by one space.
std::string collapsePatternWhiteSpace(std::string_view text);

/// The number of Unicode scalars of valid UTF-8 text.
std::size_t scalarCount(std::string_view text);

/// When `text` holds more than `limit` extended grapheme clusters, the byte offset at which its
/// first `limit` clusters end; otherwise none.
std::optional<std::size_t> graphemeClusterPrefixEnd(std::string_view text, std::size_t limit);

}  // namespace inkvault::preview_unicode
