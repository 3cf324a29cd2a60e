#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "InkvaultApp/views/SharedSmallViewRules.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "platform/Date.hpp"

// The "Recovery Actions" box of the snapshot detail column: recover the selected snapshot through
// its Office application or restore it as a copy, and the card of its latest recovery operation.
namespace inkvault {

class AppModel;

/// What the recovery actions read of the model.
struct SnapshotRecoveryActionsInput {
    std::optional<SnapshotRecord> snapshot;
    /// The snapshot's Office application; none for other source kinds.
    std::optional<OfficeRecoveryApplication> application;
    std::optional<RecoveryOperation> latestOperation;
    std::optional<RecoveryOperation> latestRecoverThroughOfficeOperation;
    std::optional<RecoveryOperation> latestRestoreCopyOperation;
    /// The latest operation unless it finished more than 45 s ago.
    std::optional<RecoveryOperation> visibleOperation;
    bool restoreIsRunning = false;
    bool recoverThroughWordIsRunning = false;
    /// The current time, at which presentations are made.
    Date now;

    /// Either recovery action runs: no other may start.
    bool recoveryActionIsRunning() const { return restoreIsRunning || recoverThroughWordIsRunning; }
};

/// The model's state, with `now` from the clock the model uses.
SnapshotRecoveryActionsInput snapshotRecoveryActionsInput(const AppModel& model, Date now);

/// The colour of a recovery operation's status.
StatusColor recoveryOperationStatusTint(RecoveryOperationStatus status);

/// What pressing a retry button starts, by the kind of the latest operation when pressed.
enum class RecoveryRetryAction { recoverThroughOfficeApp, restoreCopy };

/// A retry starts the latest operation's kind again; nothing without a latest operation.
std::optional<RecoveryRetryAction> recoveryRetryAction(
    const std::optional<RecoveryOperation>& latestOperation);

/// One of the two main buttons.
struct RecoveryActionButton {
    std::string title;
    bool isEnabled = false;
    /// Drawn as the box's prominent action.
    bool isProminent = false;
    InfoPopoverButton info;

    bool operator==(const RecoveryActionButton&) const = default;
};

/// The card of the latest operation.
struct RecoveryOperationCard {
    StatusBadge badge;
    std::string kindText;
    std::string updatedAtText;
    /// Present when the presentation has a detail text.
    std::optional<InfoPopoverButton> detailInfo;
    std::string statusLine;
    /// Present when the presentation offers a retry.
    std::optional<std::string> retryTitle;
    /// A retry is refused while either recovery action runs.
    bool retryIsEnabled = false;
    std::optional<std::string> guidance;
    /// Red for a failed operation, else secondary.
    ViewColor guidanceColor = ViewColor::secondary;

    bool operator==(const RecoveryOperationCard&) const = default;
};

/// Everything the box shows.
struct SnapshotRecoveryActionsPresentation {
    static constexpr std::string_view title = "Recovery Actions";
    static constexpr std::string_view noSelectionText = "Select a snapshot to recover or restore it.";

    /// False without a selected snapshot: only `noSelectionText` shows.
    bool hasSnapshot = false;
    /// Only for a snapshot of an Office application.
    std::optional<RecoveryActionButton> recoverButton;
    RecoveryActionButton restoreButton;
    std::optional<RecoveryOperationCard> card;

    bool operator==(const SnapshotRecoveryActionsPresentation&) const = default;
};

SnapshotRecoveryActionsPresentation snapshotRecoveryActionsPresentation(
    const SnapshotRecoveryActionsInput& input);

/// The compact row of one operation in the recovery history.
struct RecoveryOperationActivityRow {
    std::string kindText;
    std::string statusText;
    StatusColor statusTint = StatusColor::gray;
    std::string updatedAtText;
    std::string message;

    bool operator==(const RecoveryOperationActivityRow&) const = default;
};

RecoveryOperationActivityRow recoveryOperationActivityRow(
    const RecoveryOperation& operation, std::optional<OfficeRecoveryApplication> application);

}  // namespace inkvault
