#include "InkvaultApp/app/CLISnapshotPreviewResult.hpp"

#include <utility>

#include "InkvaultApp/app/SnapshotPreviewContent.hpp"

namespace inkvault {

CLISnapshotPreviewResult makeCLISnapshotPreviewResult(const UUID& historyID, const UUID& snapshotID,
                                                      CLISnapshotPreviewMode requestedMode,
                                                      const std::optional<SnapshotPreview>& preview,
                                                      const std::optional<SnapshotRecord>& previousSnapshot,
                                                      const std::optional<SnapshotPreview>& previousPreview) {
    CLISnapshotPreviewResult result{historyID,
                                    snapshotID,
                                    requestedMode,
                                    "Stored snapshot text",
                                    "pending",
                                    "Preview is still being prepared by the background monitor.",
                                    std::nullopt,
                                    std::nullopt,
                                    {}};
    if (!preview) {
        return result;
    }
    // The stored text alone needs no comparison, so none is made for it. Content that shows the
    // stored text in place of changes already holds every stored line as a plain line, under the
    // notice that says why.
    SnapshotPreviewContent content =
        requestedMode == CLISnapshotPreviewMode::full
            ? makeFullDocumentPreviewContent(*preview, std::nullopt)
            : makeSnapshotPreviewContent(*preview, previousSnapshot, previousPreview);
    result.resolvedMode = content.mode == SnapshotPreviewDisplayMode::textChanges
                              ? "Text changes from previous snapshot"
                              : "Stored snapshot text";
    result.availability = "available";
    result.notice = std::move(content.notice);
    result.previewKind = preview->kind;
    result.sourceFormat = preview->sourceFormat;
    result.lines.reserve(content.lines.size());
    for (auto& line : content.lines) {
        result.lines.push_back({std::move(line.text), line.kind});
    }
    return result;
}

}  // namespace inkvault
