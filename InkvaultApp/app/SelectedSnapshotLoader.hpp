#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppModelPublished.hpp"
#include "InkvaultApp/app/SnapshotPreviewContent.hpp"
#include "InkvaultApp/seam/EventLog.hpp"
#include "InkvaultApp/seam/HistoryArchive.hpp"
#include "InkvaultApp/seam/RecoveryWork.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "platform/Date.hpp"
#include "platform/MainTask.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The loading of the selected snapshot's preview and recent recovery operations, owned by the
/// model. It reads the model's selection and writes the model's preview and operation fields; it
/// runs on the main executor like its model, its reads on the background executor. A load belongs
/// to the snapshot selected when it began: after every read it publishes only while that snapshot
/// is still selected, so a newer selection's load always wins.
class SelectedSnapshotLoader {
  public:
    /// The model's published fields the loader reads (the selection) and writes (its outcome).
    struct Fields {
        const Published<std::optional<UUID>>& selectedSnapshotID;
        const Published<std::vector<SnapshotRecord>>& snapshotsForSelection;
        Published<std::vector<SnapshotPreviewLine>>& previewLines;
        Published<SnapshotPreviewDisplayMode>& previewMode;
        Published<std::optional<std::string>>& previewNotice;
        Published<bool>& previewIsLoading;
        Published<std::optional<std::string>>& previewError;
        Published<std::vector<RecoveryOperation>>& recoveryOperations;
    };
    /// The interfaces of the core it calls, each only on the background executor.
    struct Seams {
        std::shared_ptr<HistoryArchive> histories;
        std::shared_ptr<RecoveryWork> recovery;
        std::shared_ptr<EventLog> events;
    };

    /// `clock` dates the stall of a recovery operation; it outlives the loader's work.
    SelectedSnapshotLoader(Fields fields, Seams seams, const Clock& clock);

    /// The preview, then the recovery operations.
    MainTask<> loadSelectedSnapshot();
    /// Reads and publishes the selected snapshot's preview, or the line changes against the
    /// previous snapshot; keeps a final preview, reads a pending one again.
    MainTask<> loadSelectedSnapshotPreview();
    /// Reads the selected snapshot's recent recovery operations, failing the latest one first when
    /// it has stalled past its timeout.
    MainTask<> loadSelectedSnapshotRecoveryOperations();
    void clearSelectedSnapshotPreview();
    /// Empties the preview for another snapshot (loading while one is selected); the snapshot whose
    /// preview is shown changes nothing.
    void resetSelectedSnapshotPreview(std::optional<UUID> snapshotID);
    /// The selected snapshot among the selection's snapshots.
    std::optional<SnapshotRecord> selectedSnapshot() const;
    /// The next older snapshot of the selected history.
    std::optional<SnapshotRecord> previousSnapshot(const UUID& before) const;
    /// The snapshot whose preview is shown as final, if any.
    std::optional<UUID> preparedPreviewSnapshotID() const { return preparedPreviewSnapshotID_; }

    /// The text shown while the background has not written a snapshot's preview yet.
    static constexpr std::string_view previewPendingText =
        "Preview is still being prepared by the background monitor.";

  private:
    MainTask<> appendLog(std::string category, HealthSeverity severity, std::string message,
                         EventLog::LogDetails details);

    const Fields fields_;
    const Seams seams_;
    const Clock& clock_;
    std::optional<UUID> preparedPreviewSnapshotID_;
};

}  // namespace inkvault
