// TEMPORARY stand-in until the preview line comparison lands on main; replaced by the merge.
#include "InkvaultApp/app/SnapshotPreviewContent.hpp"

#include "InkvaultCore/model/RecoverySource.hpp"

namespace inkvault {

SnapshotPreviewContent makeSnapshotPreviewContent(const SnapshotPreview& current,
                                                  const std::optional<SnapshotRecord>& previousSnapshot,
                                                  const std::optional<SnapshotPreview>& previousPreview) {
    SnapshotPreviewContent content;
    content.lines.push_back({UUID(), current.plainText.value_or(""), SnapshotPreviewLineKind::plain});
    if (previousSnapshot && previousPreview) {
        content.mode = SnapshotPreviewDisplayMode::textChanges;
        content.notice = "changes";
    }
    return content;
}

SourceStatusPresentation defaultSourceStatusPresentation(RecoverySourceStatus status) {
    switch (status) {
        case RecoverySourceStatus::ready:
            return {"Ready", SourceStatusTone::green, std::nullopt};
        case RecoverySourceStatus::processing:
            return {"Processing", SourceStatusTone::blue, std::nullopt};
        case RecoverySourceStatus::paused:
            return {"Paused", SourceStatusTone::gray, std::nullopt};
        case RecoverySourceStatus::needsPermission:
            return {"Needs Permission", SourceStatusTone::orange, std::nullopt};
        case RecoverySourceStatus::invalid:
            return {"Invalid", SourceStatusTone::red, std::nullopt};
        case RecoverySourceStatus::needsAttention:
            return {"Recovery Folder Needs Attention", SourceStatusTone::red, std::nullopt};
    }
    return {};
}

}  // namespace inkvault
