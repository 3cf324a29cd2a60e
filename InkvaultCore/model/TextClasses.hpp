#pragma once

#include <string>
#include <string_view>

namespace inkvault {

/// White space and line breaks: general category Z (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c);

/// The UTF-8 text without white space and line breaks at either end. Bytes that are not valid
/// UTF-8 are kept as they are (file names need not be valid UTF-8).
std::string trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace inkvault
