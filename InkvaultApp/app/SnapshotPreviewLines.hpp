#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/model/EnumTable.hpp"
#include "platform/UUID.hpp"

// The lines of a snapshot's text preview as the window and the command line show them, and the
// comparison of a snapshot's lines with those of the snapshot before it.
namespace inkvault {

enum class SnapshotPreviewLineKind {
    /// A line of the stored text, or a message line.
    plain,
    /// A line of the current snapshot that the previous one does not have.
    added,
    /// A line of the previous snapshot that the current one does not have.
    removed,
};

constexpr auto enumCases(SnapshotPreviewLineKind) {
    using enum SnapshotPreviewLineKind;
    return std::to_array<EnumCase<SnapshotPreviewLineKind>>({
        {plain, "plain"},
        {added, "added"},
        {removed, "removed"},
    });
}

/// One displayed line. Every build of lines draws a new random `id` per line (list views key their
/// rows by it), so two builds of the same text never give equal lines.
struct SnapshotPreviewLine {
    UUID id;
    /// The line as stored (trimmed), never its comparison key.
    std::string text;
    SnapshotPreviewLineKind kind = SnapshotPreviewLineKind::plain;

    bool operator==(const SnapshotPreviewLine&) const = default;
};

/// A line with a new random identifier. Identifiers come from a generator of each thread, seeded
/// once from the system's random source: a preview builds thousands of lines at a time, and the
/// system source costs several system calls per identifier.
SnapshotPreviewLine makeSnapshotPreviewLine(std::string text, SnapshotPreviewLineKind kind);

/// Whether preview lines are the whole stored text or the changes since the previous snapshot.
enum class SnapshotPreviewDisplayMode { fullDocument, textChanges };

/// The readable lines of a preview text: the pieces between line breaks (line feed, carriage
/// return, and the other Unicode line and paragraph separators), each trimmed of white space, the
/// empty ones left out. No text gives no lines.
std::vector<std::string> snapshotPreviewLines(const std::optional<std::string>& text);

/// The text by which two lines are compared: folded for letter case (in the user's locale) and
/// accents, lower-cased, every run of white space made one space, trimmed. Canonically equivalent
/// texts give the same key. Letter case folds in ICU's default locale (Turkish and Azerbaijani fold
/// dotted and dotless i their own way), lower-casing is in the root locale, and non-spacing marks
/// are removed after NFD. Folding goes one character at a time with a cache per comparison; a line
/// in which a mark of non-zero combining class remains is folded whole.
std::string snapshotPreviewLineComparisonKey(std::string_view line);

/// The lines of `current` that `previous` does not have (`added`) and those of `previous` that
/// `current` does not have (`removed`), along a longest common subsequence of their keys; unchanged
/// lines are left out. The walk runs from the start; where adding and removing keep an equally
/// long common subsequence, the added line comes first, so a replaced line shows as the new line
/// followed by the old one. The result is that of the whole table of suffix common-subsequence
/// lengths walked from the start; the table is held one bit per cell (bit-parallel rows, 64 cells
/// per word step), and a common beginning is left out; a common end is not, because the walk may
/// pair an end line with an earlier one. `tests/app/SnapshotPreviewLinesTests.cpp` keeps the plain
/// table as the reference.
std::vector<SnapshotPreviewLine> diffSnapshotPreviewLines(std::span<const std::string> previous,
                                                          std::span<const std::string> current);

}  // namespace inkvault
