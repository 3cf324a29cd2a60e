/*
 * Hands a stored snapshot back to Word, Excel or PowerPoint by placing a file in a recovery folder
 * and asking the application to open it or just to start. An operation is resolved first and then
 * carries the progress from running through copied to its final state. The snapshot, its
 * application, the source and the folder access are checked in that order, and a failed check is
 * recorded on the operation, logged and thrown. Once access is held, one try block covers placing,
 * tracking, opening and reporting, so an error in any of them takes the same failure path.
 */
#include <exception>
#include <utility>

#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "InkvaultCore/watch/ProtectedFolderAccessLog.hpp"

namespace inkvault {
namespace {

constexpr std::string_view logCategory = "snapshot_recovered_through_office_app";
constexpr std::string_view preparedEventType = "snapshot_recovered_through_office_app_prepared";
constexpr auto accessReason = ProtectedFolderAccessReason::recoverThroughWord;

using Error = ProtectedActionRequestProcessorError;

struct Outcome {
    RecoveryOperationStatus status;
    std::string operationMessage;
    std::string eventMessage;
};

/// What the operation and the health event say after the hand-off; F is the placed file's name.
Outcome handoffOutcome(OfficeRecoveryApplication application, const std::string& fileName, bool opened) {
    const std::string folder = recoveryFolderDescription(application);
    const std::string name(shortDisplayName(application));
    // Tested first, because the mode makes no difference when the application did not open. The
    // file is already in the folder at this point, so the status is completed, not failed, and the
    // text asks the user to open the application.
    if (!opened) {
        return {
            RecoveryOperationStatus::completed,
            "Placed the recovery artifact in " + folder + ". Open or reopen " + name +
                " to continue recovery.",
            "Placed " + fileName + " into " + folder + ". Open or reopen " + name + " to continue recovery."};
    }
    // In this mode the application was only started, so the text claims no more than that it can
    // check the folder. Both opened outcomes share the status openedInWord, whichever application
    // it was.
    if (recoveryHandoffMode(application) == OfficeRecoveryHandoffMode::launchApplicationOnly) {
        return {RecoveryOperationStatus::openedInWord,
                "Placed the recovery artifact in " + folder + " and opened " + name +
                    " so it can check that folder.",
                "Placed " + fileName + " into " + folder + " and opened " + name +
                    " so it can check that folder."};
    }
    return {RecoveryOperationStatus::openedInWord,
            "Placed the recovery artifact in " + folder + " and asked " + name + " to open it.",
            "Placed " + fileName + " into " + folder + " and opened it in " + name + "."};
}

}  // namespace

RecoveryOperation ProtectedActionRequestProcessor::resolveRecoveryOperation(
    const ProtectedActionRequest& request, const UUID& snapshotID, const UUID& sourceID) {
    // An identifier that no longer finds an operation is not an error: the search falls through to
    // the lookup by snapshot and source, and a new operation is created only if that finds nothing
    // either.
    if (request.recoveryOperationID) {
        if (auto operation = recoveryOperationRepository_.operation(*request.recoveryOperationID)) {
            return *operation;
        }
    }
    if (auto operation = recoveryOperationRepository_.latestOperation(
            RecoveryOperationKind::recoverThroughWord, snapshotID, sourceID, false)) {
        return *operation;
    }
    return recoveryOperationRepository_.create(
        snapshotID, sourceID, RecoveryOperationKind::recoverThroughWord, RecoveryOperationStatus::queued,
        "Queued Office app recovery handoff.");
}

void ProtectedActionRequestProcessor::recordStep(const UUID& operationID, RecoveryOperationStatus status,
                                                 const std::string& message,
                                                 const std::optional<std::string>& artifactPath) {
    // A vanished operation is not an error: the hand-off goes on without it.
    recoveryOperationRepository_.update(operationID, status, message, artifactPath);
}

void ProtectedActionRequestProcessor::recordFailure(const UUID& operationID,
                                                    const std::string& message) noexcept {
    // The function is noexcept, so an exception that got past this try would end the program.
    try {
        recordStep(operationID, RecoveryOperationStatus::failed, message);
    } catch (...) {
        // Best effort: the failure's own error is what the request reports.
    }
}

void ProtectedActionRequestProcessor::processRecoverThroughOfficeAppRequest(
    const ProtectedActionRequest& request, Date now) {
    // Checked before an operation is resolved, because resolving needs both identifiers; this
    // failure therefore shows only on the request.
    if (!request.snapshotID || !request.sourceID) {
        throw Error(Error::recoveryRequestMissingSnapshotOrSource);
    }
    const UUID& snapshotID = *request.snapshotID;
    const UUID& sourceID = *request.sourceID;
    const std::string requestID = request.id.uuidString();

    // Resolved before the lookups below so that each of their failures has an operation to be
    // recorded on. Only the identifier is kept, as the later steps update by it.
    const UUID operationID = resolveRecoveryOperation(request, snapshotID, sourceID).id;
    recordStep(operationID, RecoveryOperationStatus::running,
               "Quillstash is preparing this snapshot for Office app recovery.");

    const auto snapshot = historyRepository_.snapshot(snapshotID);
    if (!snapshot) {
        const Error error(Error::snapshotNotFound);
        recordFailure(operationID, error.message());
        log(logCategory, HealthSeverity::error,
            "Broker could not find the requested snapshot for Office app recovery.",
            {{"request_id", requestID}, {"snapshot_id", snapshotID.uuidString()}});
        throw error;
    }

    // The application follows from the snapshot's source kind, not from the request. A kind
    // without an Office application gives an empty result and ends here, before access to the
    // folder is requested.
    const auto application = fromSnapshotSourceKind(snapshot->sourceKind);
    if (!application) {
        const Error error(Error::notOfficeRecoverySnapshot);
        recordFailure(operationID, error.message());
        log(logCategory, HealthSeverity::error,
            "Broker rejected an unsupported Office app recovery snapshot.",
            {{"request_id", requestID},
             {"snapshot_id", snapshot->id.uuidString()},
             {"source_kind", snapshot->sourceKind}});
        throw error;
    }
    const OfficeRecoveryHandoffMode handoffMode = recoveryHandoffMode(*application);

    const auto source = recoverySourceRepository_.source(sourceID);
    if (!source) {
        const Error error(Error::recoverySourceNotFound);
        recordFailure(operationID, error.message());
        log(logCategory, HealthSeverity::error,
            "Broker could not find the recovery source for Office app recovery.",
            {{"request_id", requestID}, {"source_id", sourceID.uuidString()}});
        throw error;
    }

    // Access is requested only after the lookups have succeeded. A refusal is logged as a warning,
    // while the failed lookups above are logged as errors, and the application is passed so the
    // message can name it.
    const auto access = bookmarkAccessManager_.acquireAccess(*source, accessReason);
    if (!access) {
        const Error error(Error::recoveryFolderNeedsReauthorization, *application);
        recordFailure(operationID, error.message());
        log(logCategory, HealthSeverity::warning,
            "Broker needs the recovery folder to be reauthorized before handing this snapshot back to its "
            "Office "
            "app.",
            {{"request_id", requestID},
             {"source_id", sourceID.uuidString()},
             {"source_path", source->displayPath},
             {"application", std::string(rawValue(*application))}});
        throw error;
    }
    // Declared outside the try block, so it lives through the placing, the hand-off and also the
    // catch handler.
    const ProtectedFolderAccessLease lease(*access, source->id, accessReason, diagnosticsLogger_.get());

    try {
        const auto artifactURL = restoreService_.restoreSnapshotForOfficeRecovery(*snapshot, access->url);
        const std::string artifactPath = artifactURL.native();
        const std::string fileName = artifactURL.filename().native();
        const std::string folderDescription = recoveryFolderDescription(*application);
        // The path is recorded as soon as the file is placed, so the operation names the file
        // before tracking or opening is tried.
        recordStep(operationID, RecoveryOperationStatus::copiedToRecoveryFolder,
                   "Placed " + fileName + " into " + folderDescription + ".", artifactPath);

        // Read once so that createdAt and updatedAt are equal. eligibleAt counts from the run's
        // now instead: with now at 10:00:00 and this reading at 10:00:07, the delay still starts
        // at 10:00:00.
        const Date trackedAt = clock_.now();
        recoveryArtifactCleanupRepository_.upsert(RecoveryArtifactCleanupRecord{
            .id = uuidSource_.next(),
            .recoveryOperationID = operationID,
            .snapshotID = snapshot->id,
            .sourceID = source->id,
            .artifactPath = artifactPath,
            .eligibleAt = now + RecoveryArtifactCleanupPolicy::eligibilityDelay,
            .state = RecoveryArtifactCleanupState::scheduled,
            .lastErrorMessage = std::nullopt,
            .createdAt = trackedAt,
            .updatedAt = trackedAt,
            .completedAt = std::nullopt,
        });

        // An empty callback gives false without being called, since calling an empty std::function
        // throws std::bad_function_call. False is a normal outcome here, whereas an exception from
        // the callback goes to the catch block and marks the operation failed.
        const bool opened = openOfficeFile_ && openOfficeFile_(artifactURL, *application, handoffMode);

        const Outcome outcome = handoffOutcome(*application, fileName, opened);
        recordStep(operationID, outcome.status, outcome.operationMessage, artifactPath);
        healthEventRepository_.append(HealthEvent{uuidSource_.next(), snapshot->sourceID,
                                                  std::string(preparedEventType), HealthSeverity::info,
                                                  outcome.eventMessage, clock_.now()});
        log(logCategory, HealthSeverity::info, "Broker prepared an Office-native recovery artifact.",
            {{"request_id", requestID},
             {"snapshot_id", snapshot->id.uuidString()},
             {"destination_path", artifactPath},
             {"application", std::string(rawValue(*application))},
             {"handoff_mode", std::string(rawValue(handoffMode))},
             {"opened_in_office_app", opened ? "true" : "false"}});
    } catch (...) {
        // The exception is captured because it is needed twice: for the description, and for the
        // rethrow that lets processQueuedRequests mark the request failed.
        const auto failure = std::current_exception();
        const std::string description = localizedDescription(failure);
        recordFailure(operationID, description);
        log(logCategory, HealthSeverity::error,
            "Broker could not prepare an Office-native recovery artifact.",
            {{"request_id", requestID}, {"snapshot_id", snapshot->id.uuidString()}, {"error", description}});
        std::rethrow_exception(failure);  // the folder is released as the error leaves
    }
}

}  // namespace inkvault
