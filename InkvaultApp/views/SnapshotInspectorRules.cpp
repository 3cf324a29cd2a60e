/*
 * Turns what the model holds about the selected snapshot into the content of the detail box and of
 * the recovery history. snapshotInspectorInput copies the model's state once, and the two
 * presentation functions work from that copy alone, so they can run without a model. The expanded
 * flag lives apart in SnapshotRecoveryHistoryState, whose value the caller passes to
 * snapshotRecoveryHistoryPresentation.
 */
#include "InkvaultApp/views/SnapshotInspectorRules.hpp"

#include <algorithm>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/HistoryListRowRules.hpp"
#include "InkvaultApp/views/ViewFormatting.hpp"

namespace inkvault {

SnapshotInspectorInput snapshotInspectorInput(const AppModel& model) {
    // The values are matched to the struct's fields by position, so a reordering there must be
    // repeated here.
    return {model.selectedSnapshotID(),
            model.selectedSnapshot(),
            model.recoverySources(),
            model.selectedSnapshotRecoveryOperations(),
            model.latestSelectedRecoveryOperation(),
            model.selectedSnapshotRecoveryApplication(),
            model.restoreIsRunning() || model.recoverThroughWordIsRunning()};
}

SnapshotDetailInspectorPresentation snapshotDetailInspectorPresentation(const SnapshotInspectorInput& input) {
    SnapshotDetailInspectorPresentation presentation;
    if (!input.snapshot) {
        return presentation;
    }
    const auto& snapshot = *input.snapshot;
    presentation.hasSnapshot = true;
    presentation.labels = {
        {"Snapshot Time", formatAbbreviatedDateTime(snapshot.acceptedAt)},
        {"File Name", recoveryFileDisplayName(snapshot)},
        {"Hash", snapshot.blobSHA256},
        {"Size", formatFileByteCount(snapshot.byteSize)},
        {"Source Kind", snapshot.sourceKind},
    };
    // A snapshot whose source can't be resolved keeps the five labels above; a resolved one gets
    // seven.
    if (const auto source = RecoverySourceResolver::resolve(snapshot, input.recoverySources)) {
        presentation.labels.push_back({"Recovery Source", source->displayPath});
        presentation.labels.push_back({"Source Type", std::string(sourceTypeLabel(source->sourceType))});
    }
    return presentation;
}

SnapshotRecoveryHistoryPresentation snapshotRecoveryHistoryPresentation(const SnapshotInspectorInput& input,
                                                                        bool isExpanded) {
    SnapshotRecoveryHistoryPresentation presentation;
    presentation.isExpanded = isExpanded;
    presentation.chevronSystemImage = isExpanded ? "chevron.down" : "chevron.right";
    // Set before the collapsed case returns, so the count also shows beside a closed history. It
    // counts the whole list: nine operations read "9 recent" over six rows.
    if (!input.operations.empty()) {
        presentation.countText = std::to_string(input.operations.size()) + " recent";
    }
    if (!isExpanded) {
        return presentation;
    }
    // Without a latest operation there are no buttons, even when the application is known.
    if (input.latestOperation && (input.latestOperation->artifactPath || input.application)) {
        if (input.latestOperation->artifactPath) {
            presentation.actions.push_back(
                {RecoveryHistoryAction::revealRecoveryArtifact, "Reveal Recovery Artifact", true});
        }
        if (input.application) {
            presentation.actions.push_back(
                {RecoveryHistoryAction::openRecoveryFolder, "Open AutoRecovery Folder", true});
            // The only one of the three buttons that is disabled while a recovery action runs; the
            // other two stay available.
            presentation.actions.push_back(
                {RecoveryHistoryAction::openInApplicationAgain,
                 "Open in " + std::string(shortDisplayName(*input.application)) + " Again",
                 !input.recoveryActionIsRunning});
        }
    }
    const auto rowCount =
        std::min(input.operations.size(), SnapshotRecoveryHistoryPresentation::maximumRowCount);
    for (std::size_t index = 0; index < rowCount; ++index) {
        presentation.rows.push_back(recoveryOperationActivityRow(input.operations[index], input.application));
    }
    presentation.showsEmptyText = input.operations.empty();
    return presentation;
}

bool SnapshotRecoveryHistoryState::selectedSnapshotChanged(const std::optional<UUID>& snapshotID) {
    // update must stay the first operand, so that a new selection is recorded even while
    // collapsed. Otherwise, after moving from A to B collapsed and then expanding, a repeated
    // announcement of B would be compared with A and close the history.
    if (!selection_.update(snapshotID) || !isExpanded_) {
        return false;
    }
    isExpanded_ = false;
    return true;
}

}  // namespace inkvault
