#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "InkvaultCore/model/TextEngine.hpp"

namespace inkvault {

// Text work in plain standard types. What needs the character database goes to the text module
// (`textEngine()`, loaded at first use); what is exact without it (UTF-8 and UTF-16 coding, ASCII
// case and normalisation, percent escapes) is answered here without loading it.

/// One scalar decoded from UTF-8: `value` is negative for an ill-formed sequence, which then spans
/// its maximal well-formed prefix (at least one byte), so each such run becomes one U+FFFD.
struct DecodedScalar {
    std::int32_t value;
    std::size_t length;
};
/// The scalar that starts at `index` (< size).
DecodedScalar decodeUTF8(std::span<const std::uint8_t> bytes, std::size_t index);
inline DecodedScalar decodeUTF8(std::string_view text, std::size_t index) {
    return decodeUTF8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, index);
}
/// The scalar that ends at `end` (> start) and starts no earlier than `start`; negative when the bytes
/// before `end` are not a well-formed sequence that does.
DecodedScalar decodeUTF8Backward(std::string_view text, std::size_t start, std::size_t end);
void appendUTF8(std::string& text, char32_t c);
void appendUTF16(std::u16string& text, char32_t c);

/// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::span<const std::uint8_t> bytes);
inline bool isValidUTF8(std::string_view text) {
    return isValidUTF8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
bool isASCII(std::string_view text);

/// UTF-8 to UTF-16; ill-formed sequences become U+FFFD.
std::u16string utf16String(std::string_view utf8);
/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8String(std::u16string_view text);

/// The code point at `index` of UTF-16 text (an unpaired surrogate as itself) and its length in
/// code units.
char32_t codePointAt(std::u16string_view text, std::size_t index);
constexpr std::size_t utf16Length(char32_t c) {
    return c > 0xFFFF ? 2 : 1;
}

/// The full Unicode lower-case mapping of the root locale, so the result does not depend on the
/// user's locale.
std::u16string lowercasedInRootLocale(std::u16string_view text);
/// The same for UTF-8 text (ill-formed sequences become U+FFFD).
std::string lowercasedInRootLocale(std::string_view utf8);
/// Default full case folding (`turkic`: without the dotted and dotless i mappings).
std::u16string caseFolded(std::u16string_view text, bool turkic = false);
/// The canonical decomposition (NFD).
std::u16string nfdNormalized(std::u16string_view text);
/// The text in Unicode normalization form C, so that canonically equivalent texts compare equal.
/// Ill-formed UTF-8 is kept byte for byte; the text as given when the normalizer fails.
std::string nfcNormalized(std::string_view utf8);

/// The general category of a code point, and whether it is in one of a set.
GeneralCategory generalCategory(char32_t c);
inline bool inCategories(char32_t c, CategoryMask mask) {
    return (categoryMask(generalCategory(c)) & mask) != 0;
}

/// Decodes "%XX" escapes. Nothing when a "%" does not start a two-digit hexadecimal escape or the
/// decoded bytes are not valid UTF-8 (callers then use the text as it stands).
std::optional<std::string> percentDecoded(std::string_view text);

/// A regular expression (ICU syntax) compiled once by the text module and shared by every thread.
class UnicodeRegex {
  public:
    /// Throws when the pattern does not compile or the text module cannot be loaded.
    explicit UnicodeRegex(std::u16string_view pattern, bool caseInsensitive = false);

    /// The text with the first match, if any, removed.
    std::u16string removingFirstMatch(std::u16string_view text) const;
    std::u16string replacingAllMatches(std::u16string_view text, std::u16string_view replacement) const;
    /// True when the expression matches somewhere in the text (anchors in the pattern tie it to
    /// the ends).
    bool hasMatch(std::u16string_view text) const;

  private:
    std::unique_ptr<CompiledRegex> compiled_;
};

}  // namespace inkvault
