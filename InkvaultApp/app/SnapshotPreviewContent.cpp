/*
 * Decides whether a snapshot's preview shows its whole text or the lines that changed since the
 * previous snapshot, and words the notice above it. The checks run from the least available data
 * to the most: no current lines, no usable previous preview, no previous lines, and finally a
 * diff. Each early return falls back to full-document mode.
 */
#include "InkvaultApp/app/SnapshotPreviewContent.hpp"

#include <string_view>
#include <utility>

#include "InkvaultApp/app/DateText.hpp"
#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {
namespace {

constexpr std::string_view firstSnapshotNotice =
    "First snapshot in this history, so Quillstash is showing the stored text preview.";
constexpr std::string_view earlierPreviewUnavailableNotice =
    "Earlier snapshot preview was unavailable, so Quillstash is showing the stored text preview.";
constexpr std::string_view noChangesLine = "No readable text changes from the previous snapshot.";

// Takes the texts by value so their strings can be moved. Each line gets a newly generated ID, so
// building the same text twice gives lines with different IDs.
std::vector<SnapshotPreviewLine> plainLines(std::vector<std::string> texts) {
    std::vector<SnapshotPreviewLine> lines;
    lines.reserve(texts.size());
    for (auto& text : texts) {
        lines.push_back(makeSnapshotPreviewLine(std::move(text), SnapshotPreviewLineKind::plain));
    }
    return lines;
}

/// The message under the preview's own notice (trimmed) when it has one, else the message alone.
std::string joinedWithOwnNotice(const SnapshotPreview& preview, std::string_view message) {
    // A notice of nothing but white space counts as none, which avoids a blank first line.
    const std::string own = trimmingWhitespaceAndNewlines(preview.notice.value_or(""));
    return own.empty() ? std::string(message) : own + "\n" + std::string(message);
}

}  // namespace

SnapshotPreviewContent makeSnapshotPreviewContent(const SnapshotPreview& current,
                                                  const std::optional<SnapshotRecord>& previousSnapshot,
                                                  const std::optional<SnapshotPreview>& previousPreview) {
    std::vector<std::string> currentLines = snapshotPreviewLines(current.plainText);
    // Without current lines there is nothing to compare or explain, so the preview's own notice is
    // passed on unchanged.
    if (currentLines.empty()) {
        return {SnapshotPreviewDisplayMode::fullDocument, {}, current.notice};
    }
    if (!previousSnapshot || !previousPreview || previousPreview->kind != SnapshotPreviewKind::text) {
        return {SnapshotPreviewDisplayMode::fullDocument, plainLines(std::move(currentLines)),
                joinedWithOwnNotice(current, firstSnapshotNotice)};
    }
    // A preview of kind text can still yield no lines, for example when it holds only white space.
    const std::vector<std::string> previousLines = snapshotPreviewLines(previousPreview->plainText);
    if (previousLines.empty()) {
        return {SnapshotPreviewDisplayMode::fullDocument, plainLines(std::move(currentLines)),
                joinedWithOwnNotice(current, earlierPreviewUnavailableNotice)};
    }
    // With previous lines A, B and current lines A, C, the shared A is left out and the result is
    // C added, then B removed.
    std::vector<SnapshotPreviewLine> changes = diffSnapshotPreviewLines(previousLines, currentLines);
    // Lines are compared by folded keys, so a change from "Total" to "total" gives no differences.
    // The mode stays textChanges, with this one plain line as its content.
    if (changes.empty()) {
        changes = plainLines({std::string(noChangesLine)});
    }
    const std::string message = "Showing readable text added or removed since " +
                                abbreviatedDateAndShortTime(previousSnapshot->acceptedAt) + ".";
    return {SnapshotPreviewDisplayMode::textChanges, std::move(changes),
            joinedWithOwnNotice(current, message)};
}

// A given notice replaces the preview's own rather than being joined to it, even when it is an
// empty string.
SnapshotPreviewContent makeFullDocumentPreviewContent(const SnapshotPreview& preview,
                                                      const std::optional<std::string>& notice) {
    return {SnapshotPreviewDisplayMode::fullDocument, plainLines(snapshotPreviewLines(preview.plainText)),
            notice ? notice : preview.notice};
}

}  // namespace inkvault
