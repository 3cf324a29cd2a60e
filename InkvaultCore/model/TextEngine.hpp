#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace inkvault {

/// The Unicode and locale work that needs the character database and locale data (ICU). It lives in
/// a module of its own, `InkvaultText.so` beside the core library, which the core loads the first
/// time text work needs it, so a process that only reads rows and prints them never loads ICU.
/// Plain standard types only: UTF-8 in `std::string`, UTF-16 in `std::u16string`.

/// Unicode general categories, numbered as the character database's `General_Category` values are
/// in ICU (the module checks the numbering when it is built).
enum class GeneralCategory : std::uint8_t {
    unassigned = 0,
    uppercaseLetter,
    lowercaseLetter,
    titlecaseLetter,
    modifierLetter,
    otherLetter,
    nonSpacingMark,
    enclosingMark,
    combiningSpacingMark,
    decimalDigitNumber,
    letterNumber,
    otherNumber,
    spaceSeparator,
    lineSeparator,
    paragraphSeparator,
    control,
    format,
    privateUse,
    surrogate,
    dashPunctuation,
    startPunctuation,
    endPunctuation,
    connectorPunctuation,
    otherPunctuation,
    mathSymbol,
    currencySymbol,
    modifierSymbol,
    otherSymbol,
    initialPunctuation,
    finalPunctuation,
};

/// Bit sets of general categories, for `inCategories`.
using CategoryMask = std::uint32_t;
constexpr CategoryMask categoryMask(GeneralCategory category) {
    return CategoryMask{1} << static_cast<unsigned>(category);
}
constexpr CategoryMask categoryMask(GeneralCategory first, GeneralCategory last) {
    CategoryMask mask = 0;
    for (auto c = static_cast<unsigned>(first); c <= static_cast<unsigned>(last); ++c) {
        mask |= CategoryMask{1} << c;
    }
    return mask;
}
namespace categories {
inline constexpr CategoryMask letter =
    categoryMask(GeneralCategory::uppercaseLetter, GeneralCategory::otherLetter);
inline constexpr CategoryMask mark =
    categoryMask(GeneralCategory::nonSpacingMark, GeneralCategory::combiningSpacingMark);
inline constexpr CategoryMask number =
    categoryMask(GeneralCategory::decimalDigitNumber, GeneralCategory::otherNumber);
inline constexpr CategoryMask separator =
    categoryMask(GeneralCategory::spaceSeparator, GeneralCategory::paragraphSeparator);
inline constexpr CategoryMask punctuation =
    categoryMask(GeneralCategory::dashPunctuation, GeneralCategory::otherPunctuation) |
    categoryMask(GeneralCategory::initialPunctuation, GeneralCategory::finalPunctuation);
inline constexpr CategoryMask symbol =
    categoryMask(GeneralCategory::mathSymbol, GeneralCategory::otherSymbol);
}  // namespace categories

/// Which locale a locale-sensitive operation follows.
enum class TextLocale { root, userDefault };

/// Date and time lengths of the user's locale (ICU's `DateFormat` styles).
enum class DateStyle { none, medium, shortStyle };

/// A regular expression (ICU syntax) compiled once; immutable, so threads share it. Every match
/// runs without a backtracking stack limit (long file names must not fail on it).
class CompiledRegex {
  public:
    virtual ~CompiledRegex() = default;
    /// The text with the first match (`all` false) or every match replaced.
    virtual std::u16string replacing(std::u16string_view text, std::u16string_view replacement,
                                     bool all) const = 0;
    virtual bool hasMatch(std::u16string_view text) const = 0;
};

class TextEngine {
  public:
    virtual ~TextEngine() = default;

    /// Full lower-case mapping in the given locale.
    virtual std::u16string lowercased(std::u16string_view text, TextLocale locale) const = 0;
    /// Full case folding; `turkic` excludes the special dotted and dotless i mappings.
    virtual std::u16string caseFolded(std::u16string_view text, bool turkic) const = 0;
    /// Canonical decomposition (NFD).
    virtual std::u16string decomposed(std::u16string_view text) const = 0;
    /// Canonical composition (NFC) of UTF-8 text; nothing when the normalizer fails.
    virtual std::optional<std::string> composedUTF8(std::string_view utf8) const = 0;

    virtual GeneralCategory generalCategory(char32_t c) const = 0;
    virtual std::uint8_t combiningClass(char32_t c) const = 0;
    /// True when the character has a numeric type (decimal, digit or numeric).
    virtual bool isNumeric(char32_t c) const = 0;
    /// The White_Space property.
    virtual bool isWhiteSpace(char32_t c) const = 0;
    /// The simple (one-to-one) lower-case mapping.
    virtual char32_t simpleLowercase(char32_t c) const = 0;

    /// Throws `std::runtime_error` when the pattern does not compile.
    virtual std::unique_ptr<CompiledRegex> compiledRegex(std::u16string_view pattern,
                                                         bool caseInsensitive) const = 0;

    /// The number of extended grapheme clusters of UTF-8 text; nothing when the break iterator fails.
    virtual std::optional<std::size_t> graphemeClusterCount(std::string_view utf8) const = 0;
    /// The byte offset where the first `limit` clusters end, or `noLimit` when the text has no more
    /// than `limit` clusters; nothing when the break iterator fails.
    static constexpr std::size_t noLimit = static_cast<std::size_t>(-1);
    virtual std::optional<std::size_t> graphemeClusterPrefixEnd(std::string_view utf8,
                                                                std::size_t limit) const = 0;

    /// The user's default locale's language code ("en", "tr", ...).
    virtual std::string defaultLanguage() const = 0;
    /// The time (seconds since 1970) by a date-field skeleton ("yMMMdjmm") in the user's locale and
    /// time zone; empty when the locale data cannot make it.
    virtual std::string formattedDateBySkeleton(double secondsSince1970, const char* skeleton) const = 0;
    /// The time in the user's locale's styles and time zone; nothing when the locale data is missing.
    virtual std::optional<std::string> formattedDate(double secondsSince1970, DateStyle date,
                                                     DateStyle time) const = 0;
    /// A decimal number with grouping and up to the given fraction digits in the user's locale;
    /// nothing when the locale data is missing.
    virtual std::optional<std::string> formattedDecimal(double value, int maximumFractionDigits) const = 0;
};

/// The module's file name and its one entry (a name without C++ decoration) that returns the
/// engine, which lives as long as the process.
inline constexpr const char* textModuleFileName = "InkvaultText.so";
inline constexpr const char* textModuleEntryName = "inkvaultTextEngine";
using TextModuleEntry = const TextEngine* (*)();

/// Where the core looks for the module: beside the core library itself.
std::filesystem::path textModulePath();
/// Loads the module at `module` and returns its engine; throws `std::runtime_error` naming the
/// loader's error when it cannot be loaded. Loading the same module again returns the same engine.
const TextEngine& loadTextEngine(const std::filesystem::path& module);
/// The engine of the module beside the core, loaded once per process on first use (thread-safe).
/// Throws when it cannot be loaded, every time it is asked.
const TextEngine& textEngine();

}  // namespace inkvault
