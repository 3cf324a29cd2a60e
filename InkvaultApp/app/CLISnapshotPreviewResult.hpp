#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "InkvaultApp/app/CLISnapshotPreviewMode.hpp"
#include "InkvaultApp/app/SnapshotPreviewLines.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The result of the command line's snapshot preview.
struct CLISnapshotPreviewResult {
    struct Line {
        std::string text;
        SnapshotPreviewLineKind kind = SnapshotPreviewLineKind::plain;

        bool operator==(const Line&) const = default;
    };

    UUID historyID;
    UUID snapshotID;
    CLISnapshotPreviewMode requestedMode = CLISnapshotPreviewMode::full;
    /// "Text changes from previous snapshot" or "Stored snapshot text".
    std::string resolvedMode;
    /// "available" when the snapshot has a stored preview, "pending" while it has none.
    std::string availability;
    std::optional<std::string> notice;
    std::optional<SnapshotPreviewKind> previewKind;
    std::optional<SnapshotPreviewSourceFormat> sourceFormat;
    std::vector<Line> lines;

    bool operator==(const CLISnapshotPreviewResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLISnapshotPreviewResult::Line>) {
    using R = CLISnapshotPreviewResult::Line;
    return std::tuple{field("text", &R::text), field("kind", &R::kind)};
}

constexpr auto recordFields(std::type_identity<CLISnapshotPreviewResult>) {
    using R = CLISnapshotPreviewResult;
    return std::tuple{
        field("historyID", &R::historyID),
        field("snapshotID", &R::snapshotID),
        field("requestedMode", &R::requestedMode),
        field("resolvedMode", &R::resolvedMode),
        field("availability", &R::availability),
        field("notice", &R::notice),
        field("previewKind", &R::previewKind),
        field("sourceFormat", &R::sourceFormat),
        field("lines", &R::lines),
    };
}

/// The snapshot's preview as the command line prints it. Without a stored preview the result is
/// "pending" with no lines. With one, `full` gives the stored text with only the preview's own
/// notice; `changes` gives the changes since `previousSnapshot` when there are readable texts to
/// compare, and otherwise the stored text with the notice that says why.
CLISnapshotPreviewResult makeCLISnapshotPreviewResult(const UUID& historyID, const UUID& snapshotID,
                                                      CLISnapshotPreviewMode requestedMode,
                                                      const std::optional<SnapshotPreview>& preview,
                                                      const std::optional<SnapshotRecord>& previousSnapshot,
                                                      const std::optional<SnapshotPreview>& previousPreview);

}  // namespace inkvault
