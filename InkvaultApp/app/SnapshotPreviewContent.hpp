#pragma once

#include <optional>
#include <string>
#include <vector>

#include "InkvaultApp/app/SnapshotPreviewLines.hpp"
#include "InkvaultCore/model/History.hpp"

namespace inkvault {

/// What the preview of a snapshot shows: its lines, whether they are the stored text or the
/// changes since the previous snapshot, and the notice shown above them.
struct SnapshotPreviewContent {
    SnapshotPreviewDisplayMode mode = SnapshotPreviewDisplayMode::fullDocument;
    std::vector<SnapshotPreviewLine> lines;
    std::optional<std::string> notice;

    bool operator==(const SnapshotPreviewContent&) const = default;
};

/// The preview of a snapshot whose stored text is `current`: the changes since the previous
/// snapshot of the same history (the next older one) when that snapshot has readable text,
/// otherwise the stored text with a notice that says why. The previous snapshot's acceptance time
/// appears in the notice of the changes, in ICU's medium date and short time of the default locale
/// and time zone.
SnapshotPreviewContent makeSnapshotPreviewContent(const SnapshotPreview& current,
                                                  const std::optional<SnapshotRecord>& previousSnapshot,
                                                  const std::optional<SnapshotPreview>& previousPreview);

/// Every line of the preview's text as a plain line; the notice is `notice` when given, else the
/// preview's own.
SnapshotPreviewContent makeFullDocumentPreviewContent(const SnapshotPreview& preview,
                                                      const std::optional<std::string>& notice);

}  // namespace inkvault
