/*
 * Turns a stored history title into the name, optional detail and search text shown for a document
 * history. The title is trimmed and freed of a recovery prefix, then tested against the pattern
 * for never-saved documents; a title that passes is used as it is. Otherwise the file name from
 * the history's path is tried, then a condensed line of preview text, then a fixed phrase. The
 * regular expressions work on UTF-16, so titles are converted for matching and back again.
 */
#include "InkvaultApp/app/HistoryDisplayName.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/SnapshotPreviewLines.hpp"
#include "InkvaultCore/capture/PreviewUnicode.hpp"
#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {
namespace {

namespace pu = preview_unicode;

// Counts the text before the "..." is added, so a shortened line can reach 143 characters.
constexpr std::size_t condensedPreviewCharacterLimit = 140;
constexpr std::size_t condensedPreviewLineCount = 3;

/// The prefixes Word's recovery files and this system's recovered copies put before a title.
const UnicodeRegex& recoveryPrefix() {
    // Anchored at the start, so a prefix inside a title stays, and one of two stacked prefixes is
    // removed.
    static const UnicodeRegex expression(u"^(?:autorecovery save of |inkvault recovery of )", true);
    return expression;
}

/// The names Word gives documents that were never saved: Document, Document 3, document12.
const UnicodeRegex& wordTemporaryName() {
    // Anchored at both ends: "Document 3" matches, "Document 3 final" does not and is kept as a
    // real title.
    static const UnicodeRegex expression(uR"(^document(?:\s*\d+)?$)", true);
    return expression;
}

bool isWordTemporaryName(const std::string& title) {
    return wordTemporaryName().hasMatch(utf16String(title));
}

}  // namespace

std::optional<std::string> documentName(const std::optional<std::string>& path) {
    if (!path) {
        return std::nullopt;
    }
    std::string name = trimmingWhitespaceAndNewlines(lastPathComponent(deletingPathExtension(*path)));
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> condensedPreviewLine(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    // The preview's lines are already trimmed and never empty; within a line every run of white
    // space becomes one space.
    std::string joined;
    const std::vector<std::string> lines = snapshotPreviewLines(text);
    for (std::size_t k = 0; k < lines.size() && k < condensedPreviewLineCount; ++k) {
        if (k > 0) {
            joined += ' ';
        }
        joined += pu::collapsePatternWhiteSpace(lines[k]);
    }
    if (joined.empty()) {
        return std::nullopt;
    }
    // The cut is a byte offset at a cluster boundary, so substr cannot split a character; without
    // a cut the text fits and is returned whole.
    const auto cut = pu::graphemeClusterPrefixEnd(joined, condensedPreviewCharacterLimit);
    if (!cut) {
        return joined;
    }
    std::string shortened = trimmingWhitespaceAndNewlines(std::string_view(joined).substr(0, *cut));
    if (shortened.empty()) {
        return std::nullopt;
    }
    return shortened + "...";
}

HistoryDisplayName historyDisplayName(const DocumentHistory& history,
                                      const std::optional<std::string>& previewText) {
    const std::string rawTitle = trimmingWhitespaceAndNewlines(history.title);
    std::string cleanedTitle = rawTitle;
    const std::u16string raw = utf16String(rawTitle);
    const std::u16string rest = recoveryPrefix().removingFirstMatch(raw);
    // A shorter result is the sign that a prefix was removed.
    if (rest.size() != raw.size()) {
        cleanedTitle = trimmingWhitespaceAndNewlines(utf8String(rest));
    }

    HistoryDisplayName name;
    // Reached only for a blank title: trimming takes the final space from a bare "AutoRecovery
    // save of ", so the prefix no longer matches and that text stays as the title.
    if (cleanedTitle.empty()) {
        name.title = rawTitle;
    } else if (!isWordTemporaryName(cleanedTitle)) {
        name.title = cleanedTitle;
    } else {
        name.detail = "Word temporary name: " + cleanedTitle;
        const auto pathName = documentName(history.canonicalDocumentPath);
        // A file that itself carries a temporary name, such as "Document3.docx", tells the user
        // nothing more, so the preview is tried next.
        if (pathName && !isWordTemporaryName(*pathName)) {
            name.title = *pathName;
        } else if (auto previewLine = condensedPreviewLine(previewText)) {
            name.title = std::move(*previewLine);
        } else {
            name.title = "Unsaved document";
        }
    }

    // The raw title is kept here so that a search for the removed prefix still finds the history.
    name.searchText = rawTitle + "\n" + cleanedTitle + "\n" + name.title;
    if (name.detail) {
        name.searchText += "\n" + *name.detail;
    }
    if (previewText) {
        name.searchText += "\n" + *previewText;
    }
    return name;
}

}  // namespace inkvault
