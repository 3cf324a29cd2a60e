#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/views/SharedSmallViewRules.hpp"
#include "InkvaultApp/views/SnapshotRecoveryActionsRules.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"

// The "Snapshot Detail" box (where the selected snapshot came from and what was stored) and the
// collapsible recovery history of the snapshot detail column.
namespace inkvault {

class AppModel;

/// What the inspector and the recovery history read of the model.
struct SnapshotInspectorInput {
    std::optional<UUID> selectedSnapshotID;
    std::optional<SnapshotRecord> snapshot;
    std::vector<RecoverySource> recoverySources;
    /// Most recent first.
    std::vector<RecoveryOperation> operations;
    std::optional<RecoveryOperation> latestOperation;
    std::optional<OfficeRecoveryApplication> application;
    /// A recover-through or a restore runs: "Open in <App> Again" would start a second one.
    bool recoveryActionIsRunning = false;
};

SnapshotInspectorInput snapshotInspectorInput(const AppModel& model);

/// The inspector's content.
struct SnapshotDetailInspectorPresentation {
    static constexpr std::string_view title = "Snapshot Detail";
    static constexpr std::string_view noSelectionText =
        "Select a snapshot to inspect provenance and restore details.";

    bool hasSnapshot = false;
    /// Time, file name, hash, size, source kind, and, when the snapshot's source is still
    /// configured, its folder and type.
    std::vector<MetadataLabel> labels;

    bool operator==(const SnapshotDetailInspectorPresentation&) const = default;
};

SnapshotDetailInspectorPresentation snapshotDetailInspectorPresentation(const SnapshotInspectorInput& input);

/// The buttons of the expanded recovery history.
enum class RecoveryHistoryAction { revealRecoveryArtifact, openRecoveryFolder, openInApplicationAgain };

struct RecoveryHistoryButton {
    RecoveryHistoryAction action = RecoveryHistoryAction::revealRecoveryArtifact;
    std::string title;
    bool isEnabled = true;

    bool operator==(const RecoveryHistoryButton&) const = default;
};

/// The recovery history box.
struct SnapshotRecoveryHistoryPresentation {
    static constexpr std::string_view title = "Recovery History";
    static constexpr std::string_view emptyText =
        "No recovery actions have been recorded for this snapshot yet.";
    static constexpr std::size_t maximumRowCount = 6;

    /// "<n> recent" beside the title; none for an empty list.
    std::optional<std::string> countText;
    /// "chevron.down" when expanded, "chevron.right" when collapsed.
    std::string chevronSystemImage;
    bool isExpanded = false;
    /// Only when expanded, and only for a latest operation with a placed file or an Office
    /// snapshot; otherwise empty.
    std::vector<RecoveryHistoryButton> actions;
    /// Only when expanded: one per operation, at most six; empty when the list is.
    std::vector<RecoveryOperationActivityRow> rows;
    /// Only when expanded and the list is empty.
    bool showsEmptyText = false;

    bool operator==(const SnapshotRecoveryHistoryPresentation&) const = default;
};

SnapshotRecoveryHistoryPresentation snapshotRecoveryHistoryPresentation(const SnapshotInspectorInput& input,
                                                                        bool isExpanded);

/// The history's expanded flag: flipped by its header, back to collapsed whenever the selected
/// snapshot changes (not when first shown).
class SnapshotRecoveryHistoryState {
  public:
    bool isExpanded() const { return isExpanded_; }
    void toggleExpanded() { isExpanded_ = !isExpanded_; }
    /// The selected snapshot as the model publishes it; true when the history collapsed.
    bool selectedSnapshotChanged(const std::optional<UUID>& snapshotID);

  private:
    bool isExpanded_ = false;
    PublishedChange<std::optional<UUID>> selection_;
};

}  // namespace inkvault
