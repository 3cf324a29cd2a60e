/*
 * Reduces names of recovery files to document titles, and titles to slugs that key a document's
 * history. Text is converted to UTF-16 and trimmed, then prefixes and suffixes are stripped until
 * nothing more comes off. The slug is built from the resulting title and joined with the source's
 * UUID into a lineage key. The regular expressions and folded prefixes are function-local statics,
 * built on first use and shared by later calls.
 */
#include "InkvaultCore/model/RecoveryTitles.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {
namespace {

using UnicodeString = std::u16string;

/// The code point that ends at `end` of UTF-16 text (an unpaired surrogate as itself).
char32_t codePointBefore(const UnicodeString& text, std::size_t end) {
    // Requires `end` to be at least 1. The `end >= 2` test below keeps a low surrogate at the very
    // start from reading before the text.
    const char16_t unit = text[end - 1];
    if (unit >= 0xDC00 && unit <= 0xDFFF && end >= 2 && text[end - 2] >= 0xD800 && text[end - 2] <= 0xDBFF) {
        return codePointAt(text, end - 2);
    }
    return unit;
}

// Steps by whole code points from both ends, so a surrogate pair is never cut. Text of nothing but
// white space leaves both indexes equal and gives an empty string.
UnicodeString trimmed(const UnicodeString& text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end) {
        const char32_t c = codePointAt(text, start);
        if (!isWhitespaceOrNewline(c)) {
            break;
        }
        start += utf16Length(c);
    }
    while (end > start) {
        const char32_t c = codePointBefore(text, end);
        if (!isWhitespaceOrNewline(c)) {
            break;
        }
        end -= utf16Length(c);
    }
    return text.substr(start, end - start);
}

UnicodeString lowercased(const UnicodeString& text) {
    return lowercasedInRootLocale(text);
}

// White space before the digits is required: "Report 2" loses " 2", while "Report2" and a bare
// "2024" stay whole.
const UnicodeRegex& trailingNumber() {
    static const UnicodeRegex expression(uR"(\s+\d+$)");
    return expression;
}

const UnicodeRegex& parenthesizedAutoRecoveredSuffix() {
    static const UnicodeRegex expression(uR"(\(\(autorecovered-[^)]+\)\)$)", true);
    return expression;
}

// Takes the separators along with the word, so "plan_-autorecovery" leaves "plan" and no dangling
// "_-".
const UnicodeRegex& autoRecoverSuffix() {
    static const UnicodeRegex expression(uR"([\s_-]*autorecover(?:y|ed)?$)", true);
    return expression;
}

// Expects lower-cased input, since a capital letter would count as a separator.
const UnicodeRegex& nonSlugRun() {
    static const UnicodeRegex expression(uR"([^a-z0-9]+)");
    return expression;
}

/// The length (in UTF-16 units) of the beginning of `text` whose case folding is `foldedPrefix`.
std::optional<std::size_t> caseInsensitivePrefixLength(const UnicodeString& text,
                                                       const UnicodeString& foldedPrefix) {
    UnicodeString folded;
    std::size_t offset = 0;
    // One character may fold to several, as "ß" does to "ss", so the folded text and the offset
    // into the original grow at different rates. Comparing after each character ends the search at
    // the first mismatch.
    while (folded.size() < foldedPrefix.size() && offset < text.size()) {
        const char32_t c = codePointAt(text, offset);
        offset += utf16Length(c);
        UnicodeString character;
        appendUTF16(character, c);
        folded += caseFolded(character);
        if (!foldedPrefix.starts_with(folded)) {
            return std::nullopt;
        }
    }
    // Reached with a shorter `folded` when the text ran out before the prefix was complete.
    if (folded != foldedPrefix) {
        return std::nullopt;
    }
    return offset;
}

const std::array<UnicodeString, recoveryTitlePrefixes.size()>& foldedRecoveryTitlePrefixes() {
    static const auto prefixes = [] {
        std::array<UnicodeString, recoveryTitlePrefixes.size()> result;
        std::transform(recoveryTitlePrefixes.begin(), recoveryTitlePrefixes.end(), result.begin(),
                       [](std::string_view prefix) { return caseFolded(utf16String(prefix)); });
        return result;
    }();
    return prefixes;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, const std::string& text) {
    return std::find(table.begin(), table.end(), text) != table.end();
}

/// Removes the last extension when it is a scratch extension; true when it did.
bool removeScratchExtension(UnicodeString& title) {
    const std::size_t dot = title.rfind(u'.');
    // A title ending in a dot has no extension to remove. ".asd" does pass, and leaves an empty
    // title.
    if (dot == UnicodeString::npos || dot == title.size() - 1) {
        return false;
    }
    const std::string extension = utf8String(lowercased(title.substr(dot + 1)));
    if (!contains(recoveryScratchExtensions, extension)) {
        return false;
    }
    title = trimmed(title.substr(0, dot));
    return true;
}

RecoveryBaseTitle baseTitle(const UnicodeString& name) {
    UnicodeString title = trimmed(name);
    if (title.empty()) {
        return {};
    }
    bool hadRecoveryPrefix = false;
    // Each removal restarts the search from the first prefix, so stacked prefixes come off in
    // whatever order they appear. The title is already trimmed and each prefix ends in a blank, so
    // a bare "AutoRecovery save of" does not match and stays as the title.
    for (bool removed = true; removed;) {
        removed = false;
        for (const auto& prefix : foldedRecoveryTitlePrefixes()) {
            const auto length = caseInsensitivePrefixLength(title, prefix);
            if (!length) {
                continue;
            }
            UnicodeString rest = trimmed(title.substr(*length));
            // Only a changed title counts as a removal, which guarantees that the loop ends.
            if (rest != title) {
                title = std::move(rest);
                hadRecoveryPrefix = true;
                removed = true;
            }
            break;
        }
    }
    // Extensions and numbers can hide each other, so both are tried until a pass removes neither.
    // "Budget 12.asd 3" first loses " 3", then ".asd" and " 12" in the second pass, and the third
    // pass ends with "Budget".
    for (;;) {
        const bool removedExtension = removeScratchExtension(title);
        const UnicodeString withoutNumber = trailingNumber().removingFirstMatch(title);
        if (withoutNumber != title) {
            title = trimmed(withoutNumber);
        } else if (!removedExtension) {
            break;
        }
    }
    return {utf8String(title), hadRecoveryPrefix};
}

}  // namespace

RecoveryBaseTitle normalizedRecoveryBaseTitle(std::string_view name) {
    return baseTitle(utf16String(name));
}

std::optional<std::string> strippedAutoRecoverTitle(std::string_view name) {
    // Text that cannot be decoded is used as it stands.
    UnicodeString title = trimmed(utf16String(percentDecoded(name).value_or(std::string(name))));
    if (title.empty()) {
        return std::nullopt;
    }
    // The parenthesized suffix must go first because both expressions are anchored at the end:
    // "plan autorecover ((autorecovered-1))" becomes "plan autorecover" and only then "plan".
    title = trimmed(parenthesizedAutoRecoveredSuffix().removingFirstMatch(title));
    title = trimmed(autoRecoverSuffix().removingFirstMatch(title));
    if (title.empty()) {
        return std::nullopt;
    }
    return utf8String(title);
}

std::string normalizedRecoveryDisplayTitle(std::string_view name) {
    const UnicodeString text = utf16String(name);
    auto base = baseTitle(text);
    // A name such as ".asd" has an empty base title, so the name itself is shown.
    if (!base.title.empty()) {
        return std::move(base.title);
    }
    return utf8String(trimmed(text));
}

bool isTemplateRecoveryPath(std::string_view path) {
    const std::string extension = lowercasedInRootLocale(std::string_view(pathExtension(path)));
    if (contains(wordTemplateExtensions, extension)) {
        return true;
    }
    const std::string name = deletingPathExtension(lastPathComponent(path));
    // "AutoRecovery save of Normal" reduces to the slug "normal" and counts as a template.
    // "Normal.docx" passes this test too, but its extension makes the last line return false.
    if (recoveryTitleSlug(normalizedRecoveryDisplayTitle(name)) != "normal") {
        return false;
    }
    return extension.empty();
}

std::string recoveryTitleSlug(std::string_view title) {
    // Default (not Turkic) case folding in every locale, so that ASCII titles give the same
    // lineage key whatever the user's locale.
    const UnicodeString decomposed = nfdNormalized(caseFolded(utf16String(title)));
    // Decomposition splits "é" into "e" and a combining mark, and only the mark is dropped here.
    // Without it the whole letter would turn into "-" below. "Résumé (v2)" becomes "resume (v2)",
    // then "resume-v2-", and finally "resume-v2".
    UnicodeString withoutDiacritics;
    for (std::size_t offset = 0; offset < decomposed.size();) {
        const char32_t c = codePointAt(decomposed, offset);
        offset += utf16Length(c);
        if (generalCategory(c) != GeneralCategory::nonSpacingMark) {
            appendUTF16(withoutDiacritics, c);
        }
    }
    const UnicodeString slug = nonSlugRun().replacingAllMatches(lowercased(withoutDiacritics), u"-");
    std::size_t start = 0;
    std::size_t end = slug.size();
    while (start < end && slug[start] == u'-') {
        ++start;
    }
    while (end > start && slug[end - 1] == u'-') {
        --end;
    }
    return utf8String(slug.substr(start, end - start));
}

// Members are initialized in the order the class declares them. `title` and `slug` are each copied
// from before they are moved, so reordering the fields could make a later one read a moved-from
// string.
RecoveryHistoryCanonicalization::RecoveryHistoryCanonicalization(const UUID& sourceID, std::string title,
                                                                 std::string slug)
    : sourceID_(sourceID),
      baseTitle_(title),
      canonicalTitle_(std::move(title)),
      lineageKey_(sourceID.uuidString() + "::autorecovery-save-of-" + slug),
      normalizedBaseComponent_(std::move(slug)) {}

std::optional<RecoveryHistoryCanonicalization> RecoveryHistoryCanonicalization::canonicalize(
    const UUID& sourceID, std::string_view title) {
    std::string slug = recoveryTitleSlug(title);
    // Without this check, all titles with an empty slug in one source would share a single lineage
    // key and their histories would merge.
    if (slug.empty()) {
        return std::nullopt;
    }
    return RecoveryHistoryCanonicalization(sourceID, std::string(title), std::move(slug));
}

}  // namespace inkvault

// Mixes in the same five fields that the defaulted equality compares, so equal values hash alike.
// "Plan A" and "plan-a" share a lineage key but are unequal values, because their titles differ.
std::size_t std::hash<inkvault::RecoveryHistoryCanonicalization>::operator()(
    const inkvault::RecoveryHistoryCanonicalization& value) const noexcept {
    std::size_t seed = std::hash<inkvault::UUID>{}(value.sourceID());
    const auto combine = [&seed](const std::string& text) {
        seed ^= std::hash<std::string>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    combine(value.baseTitle());
    combine(value.canonicalTitle());
    combine(value.lineageKey());
    combine(value.normalizedBaseComponent());
    return seed;
}
