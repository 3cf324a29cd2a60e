#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace inkvault {

/// Throws for a failed ICU call: `std::bad_alloc` when ICU ran out of memory, otherwise a
/// `std::runtime_error` naming the operation and ICU's error.
void checkICUStatus(UErrorCode status, const char* operation);

/// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::span<const std::uint8_t> bytes);
inline bool isValidUTF8(std::string_view text) {
    return isValidUTF8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

/// UTF-8 to ICU text; ill-formed sequences become U+FFFD.
icu::UnicodeString unicodeString(std::string_view utf8);
std::string utf8String(const icu::UnicodeString& text);

/// The full Unicode lower-case mapping of the root locale, so the result does not depend on the
/// user's locale.
icu::UnicodeString lowercasedInRootLocale(icu::UnicodeString text);
/// The same for UTF-8 text (ill-formed sequences become U+FFFD).
std::string lowercasedInRootLocale(std::string_view utf8);

/// ICU's NFD normalizer, loaded once (thread-safe static initialisation, so threads that first meet
/// it together never race on ICU's own lazy loading). Throws when ICU cannot load it.
const icu::Normalizer2& nfdNormalizer();
/// The text in Unicode normalization form C, so that canonically equivalent texts compare equal.
/// Ill-formed UTF-8 is kept byte for byte; the text as given when ICU fails.
std::string nfcNormalized(std::string_view utf8);

/// Decodes "%XX" escapes. Nothing when a "%" does not start a two-digit hexadecimal escape or the
/// decoded bytes are not valid UTF-8 (callers then use the text as it stands).
std::optional<std::string> percentDecoded(std::string_view text);

/// A regular expression compiled once with ICU and shared by every thread: the compiled pattern
/// is immutable and every use makes its own matcher, without ICU's backtracking stack limit (long
/// file names must not fail on it).
class UnicodeRegex {
  public:
    /// `flags` are ICU's `URegexpFlag` values; throws when the pattern does not compile.
    explicit UnicodeRegex(const char16_t* pattern, std::uint32_t flags = 0);

    /// The text with the first match, if any, removed.
    icu::UnicodeString removingFirstMatch(const icu::UnicodeString& text) const;
    icu::UnicodeString replacingAllMatches(const icu::UnicodeString& text,
                                           const icu::UnicodeString& replacement) const;
    /// True when the expression matches somewhere in the text (anchors in the pattern tie it to
    /// the ends).
    bool hasMatch(const icu::UnicodeString& text) const;

  private:
    std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::UnicodeString& text) const;

    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace inkvault
