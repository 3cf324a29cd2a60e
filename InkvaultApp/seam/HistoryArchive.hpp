#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "InkvaultCore/model/CaptureAttempt.hpp"
#include "InkvaultCore/model/History.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The document histories, their snapshots and previews, and what capture last tried.
class HistoryArchive {
  public:
    virtual ~HistoryArchive() = default;

    /// Newest last snapshot first, histories without one last, then by title.
    virtual std::vector<HistorySummary> listHistories() = 0;
    /// The entry of `listHistories` for one history; nothing when the listing has none.
    virtual std::optional<HistorySummary> historySummary(const UUID& id) = 0;
    /// The history when `listHistories` has an entry for it, without counts.
    virtual std::optional<DocumentHistory> history(const UUID& id) = 0;
    /// The history's accepted snapshots, newest first.
    virtual std::vector<SnapshotRecord> snapshots(const UUID& historyID) = 0;
    virtual std::optional<SnapshotRecord> snapshot(const UUID& id) = 0;
    virtual std::optional<SnapshotRecord> latestAcceptedSnapshot() = 0;
    virtual std::optional<SnapshotPreview> preview(const UUID& snapshotID) = 0;
    /// Deletes the history with its snapshots, previews and evidence in one transaction; the blob
    /// references no snapshot uses any more, also deleted (their files stay until compaction).
    virtual std::vector<BlobReference> deleteHistoryBundle(const UUID& historyID) = 0;
    /// Writes a standalone copy of the snapshot into the folder, never replacing a file; its path.
    /// A stop request ends the copy with `CancellationError`.
    virtual std::filesystem::path restoreSnapshotCopy(const SnapshotRecord& snapshot,
                                                      const std::filesystem::path& folder,
                                                      std::stop_token stopToken = {}) = 0;
    virtual std::optional<CaptureAttempt> latestCaptureAttempt() = 0;
};

}  // namespace inkvault
