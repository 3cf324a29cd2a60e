/*
 * Turns the recovery state of the selected snapshot into plain values that a view can draw: button
 * titles, enabled flags, popover texts and the operation card. The model is read once into an
 * input, and the presentation is then built from that input alone, so the buttons and the card
 * agree on one moment and one set of running flags. The retry mapping and the history row stand
 * apart from this path and work directly on the operation handed to them.
 */
#include "InkvaultApp/views/SnapshotRecoveryActionsRules.hpp"

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/ViewFormatting.hpp"

namespace inkvault {

namespace {

constexpr double infoPopoverWidth = 280;

std::string applicationName(OfficeRecoveryApplication application) {
    return std::string(shortDisplayName(application));
}

// The title is chosen by priority: the running text first, then the retry title of the latest such
// operation, then the default. Only this action's own flag changes the title, while either flag
// disables the button, so during a restore it keeps its usual title but cannot be pressed.
RecoveryActionButton recoverButton(const SnapshotRecoveryActionsInput& input,
                                   OfficeRecoveryApplication application) {
    const auto name = applicationName(application);
    std::string title = "Recover Through " + name;
    if (input.recoverThroughWordIsRunning) {
        title = "Preparing for " + name + "\u2026";
    } else if (input.latestRecoverThroughOfficeOperation) {
        if (auto retry =
                input.latestRecoverThroughOfficeOperation->presentation(input.now, application).retryTitle) {
            // `retry` is a local copy, so moving out of it leaves the operation in the input
            // untouched.
            title = std::move(*retry);
        }
    }
    return {std::move(title), !input.recoveryActionIsRunning(), true,
            InfoPopoverButton{"Recover Through " + name,
                              "Hands the stored recovery artifact back to " + name +
                                  " using the recovery folder " + name + " is already set to use.",
                              infoPopoverWidth}};
}

RecoveryActionButton restoreButton(const SnapshotRecoveryActionsInput& input) {
    std::string title = "Restore as Copy\u2026";
    if (input.restoreIsRunning) {
        title = "Restoring\u2026";
    } else if (input.latestRestoreCopyOperation) {
        // Unlike the recover button, this asks for the retry title without an application, even
        // when the input has one.
        if (auto retry = input.latestRestoreCopyOperation->presentation(input.now, std::nullopt).retryTitle) {
            title = std::move(*retry);
        }
    }
    // Prominent only when there is no application. With one, the recover button is present and
    // prominent instead, so a selected snapshot has exactly one prominent button.
    return {std::move(title), !input.recoveryActionIsRunning(), !input.application.has_value(),
            InfoPopoverButton{
                "Restore as Copy",
                "Exports a standalone file from the stored snapshot bytes. It does not overwrite the "
                "original document.",
                infoPopoverWidth}};
}

RecoveryOperationCard operationCard(const SnapshotRecoveryActionsInput& input,
                                    const RecoveryOperation& operation) {
    const auto presentation = operation.presentation(input.now, input.application);
    RecoveryOperationCard card;
    card.badge = {displayName(operation.status, input.application),
                  recoveryOperationStatusTint(operation.status)};
    card.kindText = displayName(operation.kind, input.application);
    card.updatedAtText = formatAbbreviatedDateTime(operation.updatedAt);
    // An empty detail text counts as absent, otherwise the popover would open with nothing in it.
    // Its title reuses `kindText`, which therefore has to be filled in before this step.
    if (presentation.detailText && !presentation.detailText->empty()) {
        card.detailInfo = InfoPopoverButton{card.kindText, *presentation.detailText, infoPopoverWidth};
    }
    card.statusLine = presentation.statusLine;
    card.retryTitle = presentation.retryTitle;
    // Set whether or not there is a retry title; it matters only when `retryTitle` is present.
    card.retryIsEnabled = !input.recoveryActionIsRunning();
    if (presentation.visibleGuidance && !presentation.visibleGuidance->empty()) {
        card.guidance = presentation.visibleGuidance;
    }
    card.guidanceColor =
        operation.status == RecoveryOperationStatus::failed ? ViewColor::red : ViewColor::secondary;
    return card;
}

}  // namespace

SnapshotRecoveryActionsInput snapshotRecoveryActionsInput(const AppModel& model, Date now) {
    // The values are matched to the fields by position. Several neighbours share a type, such as
    // the operations and the two running flags, so a swapped pair would still compile; keep this
    // order in step with the struct.
    return {model.selectedSnapshot(),
            model.selectedSnapshotRecoveryApplication(),
            model.latestSelectedRecoveryOperation(),
            model.latestRecoverThroughOfficeOperation(),
            model.latestRestoreCopyOperation(),
            model.visibleRecoveryOperation(),
            model.restoreIsRunning(),
            model.recoverThroughWordIsRunning(),
            now};
}

StatusColor recoveryOperationStatusTint(RecoveryOperationStatus status) {
    switch (status) {
        case RecoveryOperationStatus::queued:
            return StatusColor::orange;
        case RecoveryOperationStatus::running:
        case RecoveryOperationStatus::copiedToRecoveryFolder:
            return StatusColor::blue;
        case RecoveryOperationStatus::openedInWord:
        case RecoveryOperationStatus::completed:
            return StatusColor::green;
        case RecoveryOperationStatus::failed:
            return StatusColor::red;
    }
    // Reached only by a value that matches no case above.
    return StatusColor::gray;
}

std::optional<RecoveryRetryAction> recoveryRetryAction(
    const std::optional<RecoveryOperation>& latestOperation) {
    if (!latestOperation) {
        return std::nullopt;
    }
    // Every kind other than `recoverThroughWord` is retried as a restore, so a newly added kind
    // would take that path unless it is handled here.
    return latestOperation->kind == RecoveryOperationKind::recoverThroughWord
               ? RecoveryRetryAction::recoverThroughOfficeApp
               : RecoveryRetryAction::restoreCopy;
}

SnapshotRecoveryActionsPresentation snapshotRecoveryActionsPresentation(
    const SnapshotRecoveryActionsInput& input) {
    SnapshotRecoveryActionsPresentation presentation;
    if (!input.snapshot) {
        // Without a snapshot the defaults are returned as they are, so no card appears even if the
        // input holds a visible operation.
        return presentation;
    }
    presentation.hasSnapshot = true;
    if (input.application) {
        presentation.recoverButton = recoverButton(input, *input.application);
    }
    presentation.restoreButton = restoreButton(input);
    // The card follows the visible operation rather than the latest one, so it goes away once the
    // model stops reporting the operation as visible.
    if (input.visibleOperation) {
        presentation.card = operationCard(input, *input.visibleOperation);
    }
    return presentation;
}

// Shows the operation's own message instead of a text from its presentation, which is why no
// current time is needed here.
RecoveryOperationActivityRow recoveryOperationActivityRow(
    const RecoveryOperation& operation, std::optional<OfficeRecoveryApplication> application) {
    return {displayName(operation.kind, application), displayName(operation.status, application),
            recoveryOperationStatusTint(operation.status), formatAbbreviatedDateTime(operation.updatedAt),
            operation.message};
}

}  // namespace inkvault
