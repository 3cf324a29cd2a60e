#pragma once
// TEMPORARY stand-in until the preview line comparison lands on main; replaced by the merge.

#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

enum class SnapshotPreviewLineKind { plain, added, removed };
struct SnapshotPreviewLine {
    UUID id;
    std::string text;
    SnapshotPreviewLineKind kind = SnapshotPreviewLineKind::plain;
    bool operator==(const SnapshotPreviewLine&) const = default;
};
enum class SnapshotPreviewDisplayMode { fullDocument, textChanges };
struct SnapshotPreviewContent {
    SnapshotPreviewDisplayMode mode = SnapshotPreviewDisplayMode::fullDocument;
    std::vector<SnapshotPreviewLine> lines;
    std::optional<std::string> notice;
};
SnapshotPreviewContent makeSnapshotPreviewContent(const SnapshotPreview& current,
                                                  const std::optional<SnapshotRecord>& previousSnapshot,
                                                  const std::optional<SnapshotPreview>& previousPreview);

enum class SourceStatusTone { green, blue, gray, orange, red };
struct SourceStatusPresentation {
    std::string label;
    SourceStatusTone tone = SourceStatusTone::gray;
    std::optional<std::string> explanation;
    bool operator==(const SourceStatusPresentation&) const = default;
};
SourceStatusPresentation defaultSourceStatusPresentation(RecoverySourceStatus status);

}  // namespace inkvault
