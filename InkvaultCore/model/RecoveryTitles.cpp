#include "InkvaultCore/model/RecoveryTitles.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {
namespace {

using icu::UnicodeString;

bool isTrimmedCharacter(UChar32 c) {
    return isWhitespaceOrNewline(static_cast<char32_t>(c));
}

UnicodeString trimmed(const UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end) {
        const UChar32 c = text.char32At(start);
        if (!isTrimmedCharacter(c)) {
            break;
        }
        start += U16_LENGTH(c);
    }
    while (end > start) {
        const UChar32 c = text.char32At(end - 1);
        if (!isTrimmedCharacter(c)) {
            break;
        }
        end -= U16_LENGTH(c);
    }
    return UnicodeString(text, start, end - start);
}

UnicodeString caseFolded(UnicodeString text) {
    text.foldCase(U_FOLD_CASE_DEFAULT);
    return text;
}

UnicodeString lowercased(UnicodeString text) {
    return lowercasedInRootLocale(std::move(text));
}

const UnicodeRegex& trailingNumber() {
    static const UnicodeRegex expression(uR"(\s+\d+$)", 0);
    return expression;
}

const UnicodeRegex& parenthesizedAutoRecoveredSuffix() {
    static const UnicodeRegex expression(uR"(\(\(autorecovered-[^)]+\)\)$)", UREGEX_CASE_INSENSITIVE);
    return expression;
}

const UnicodeRegex& autoRecoverSuffix() {
    static const UnicodeRegex expression(uR"([\s_-]*autorecover(?:y|ed)?$)", UREGEX_CASE_INSENSITIVE);
    return expression;
}

const UnicodeRegex& nonSlugRun() {
    static const UnicodeRegex expression(uR"([^a-z0-9]+)", 0);
    return expression;
}

/// The length (in UTF-16 units) of the beginning of `text` whose case folding is `foldedPrefix`.
std::optional<int32_t> caseInsensitivePrefixLength(const UnicodeString& text,
                                                   const UnicodeString& foldedPrefix) {
    UnicodeString folded;
    int32_t offset = 0;
    while (folded.length() < foldedPrefix.length() && offset < text.length()) {
        const UChar32 c = text.char32At(offset);
        offset += U16_LENGTH(c);
        folded += caseFolded(UnicodeString(c));
        if (!foldedPrefix.startsWith(folded)) {
            return std::nullopt;
        }
    }
    if (folded != foldedPrefix) {
        return std::nullopt;
    }
    return offset;
}

const std::array<UnicodeString, recoveryTitlePrefixes.size()>& foldedRecoveryTitlePrefixes() {
    static const auto prefixes = [] {
        std::array<UnicodeString, recoveryTitlePrefixes.size()> result;
        std::transform(recoveryTitlePrefixes.begin(), recoveryTitlePrefixes.end(), result.begin(),
                       [](std::string_view prefix) { return caseFolded(unicodeString(prefix)); });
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
    const int32_t dot = title.lastIndexOf(u'.');
    if (dot < 0 || dot == title.length() - 1) {
        return false;
    }
    const std::string extension = utf8String(lowercased(UnicodeString(title, dot + 1)));
    if (!contains(recoveryScratchExtensions, extension)) {
        return false;
    }
    title = trimmed(UnicodeString(title, 0, dot));
    return true;
}

RecoveryBaseTitle baseTitle(const UnicodeString& name) {
    UnicodeString title = trimmed(name);
    if (title.isEmpty()) {
        return {};
    }
    bool hadRecoveryPrefix = false;
    for (bool removed = true; removed;) {
        removed = false;
        for (const auto& prefix : foldedRecoveryTitlePrefixes()) {
            const auto length = caseInsensitivePrefixLength(title, prefix);
            if (!length) {
                continue;
            }
            UnicodeString rest = trimmed(UnicodeString(title, *length));
            if (rest != title) {
                title = std::move(rest);
                hadRecoveryPrefix = true;
                removed = true;
            }
            break;
        }
    }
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
    return baseTitle(unicodeString(name));
}

std::optional<std::string> strippedAutoRecoverTitle(std::string_view name) {
    UnicodeString title = trimmed(unicodeString(percentDecoded(name).value_or(std::string(name))));
    if (title.isEmpty()) {
        return std::nullopt;
    }
    title = trimmed(parenthesizedAutoRecoveredSuffix().removingFirstMatch(title));
    title = trimmed(autoRecoverSuffix().removingFirstMatch(title));
    if (title.isEmpty()) {
        return std::nullopt;
    }
    return utf8String(title);
}

std::string normalizedRecoveryDisplayTitle(std::string_view name) {
    const UnicodeString text = unicodeString(name);
    auto base = baseTitle(text);
    if (!base.title.empty()) {
        return std::move(base.title);
    }
    return utf8String(trimmed(text));
}

bool isTemplateRecoveryPath(std::string_view path) {
    const std::string extension = utf8String(lowercased(unicodeString(pathExtension(path))));
    if (contains(wordTemplateExtensions, extension)) {
        return true;
    }
    const std::string name = deletingPathExtension(lastPathComponent(path));
    if (recoveryTitleSlug(normalizedRecoveryDisplayTitle(name)) != "normal") {
        return false;
    }
    return extension.empty();
}

std::string recoveryTitleSlug(std::string_view title) {
    // Default (not Turkic) case folding in every locale, so that ASCII titles give the same
    // lineage key whatever the user's locale.
    const UnicodeString folded = caseFolded(unicodeString(title));
    UErrorCode status = U_ZERO_ERROR;
    const UnicodeString decomposed = nfdNormalizer().normalize(folded, status);
    checkICUStatus(status, "decomposing a title");
    UnicodeString withoutDiacritics;
    for (int32_t offset = 0; offset < decomposed.length();) {
        const UChar32 c = decomposed.char32At(offset);
        offset += U16_LENGTH(c);
        if (u_charType(c) != U_NON_SPACING_MARK) {
            withoutDiacritics.append(c);
        }
    }
    const UnicodeString slug = nonSlugRun().replacingAllMatches(lowercased(withoutDiacritics), u"-");
    int32_t start = 0;
    int32_t end = slug.length();
    while (start < end && slug.charAt(start) == u'-') {
        ++start;
    }
    while (end > start && slug.charAt(end - 1) == u'-') {
        --end;
    }
    return utf8String(UnicodeString(slug, start, end - start));
}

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
    if (slug.empty()) {
        return std::nullopt;
    }
    return RecoveryHistoryCanonicalization(sourceID, std::string(title), std::move(slug));
}

}  // namespace inkvault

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
