#pragma once

#include <optional>
#include <string>

#include "InkvaultCore/model/History.hpp"

namespace inkvault {

/// The name under which a document history is shown.
struct HistoryDisplayName {
    /// The shown name; empty only when the stored title is empty or blank.
    std::string title;
    /// "Word temporary name: <name>" when the history's title is a name Word gives unsaved
    /// documents (Document, Document 3); otherwise absent.
    std::optional<std::string> detail;
    /// The texts a search of the history list matches against, one per line.
    std::string searchText;

    bool operator==(const HistoryDisplayName&) const = default;
};

/// The history's title without Word's and this system's recovery prefixes. A Word temporary name
/// is replaced by the name of the history's document file, else by the start of its preview text
/// (`previewText`: the first snapshot's readable preview), else by "Unsaved document".
/// The prefixes and the Word temporary-name pattern are case-insensitive ICU expressions
/// (`UnicodeRegex`).
HistoryDisplayName historyDisplayName(const DocumentHistory& history,
                                      const std::optional<std::string>& previewText);

/// The file name of a path without its extension, trimmed; absent for no path or an empty name.
std::optional<std::string> documentName(const std::optional<std::string>& path);

/// The first three non-empty lines of a text, white space condensed, joined by spaces and cut to
/// 140 characters (extended grapheme clusters, with "..." when cut); absent when nothing readable
/// remains.
std::optional<std::string> condensedPreviewLine(const std::optional<std::string>& text);

}  // namespace inkvault
