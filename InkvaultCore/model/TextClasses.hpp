#pragma once

#include <string>
#include <string_view>

namespace inkvault {

/// `isWhitespaceOrNewline` of a character past ASCII.
bool isNonASCIIWhitespaceOrNewline(char32_t c);

/// White space and line breaks: general category Z (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
/// ASCII is answered here, without a table lookup, since the text preview asks for every character.
inline bool isWhitespaceOrNewline(char32_t c) {
    return c < 0x80 ? c == 0x20 || (c >= 0x09 && c <= 0x0D) : isNonASCIIWhitespaceOrNewline(c);
}

/// The UTF-8 text without white space and line breaks at either end. Bytes that are not valid
/// UTF-8 are kept as they are (file names need not be valid UTF-8).
std::string trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace inkvault
