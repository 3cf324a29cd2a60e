/*
 * Works through the queued protected actions one at a time: each request is claimed with a status
 * write, dispatched by its kind, and closed with a second status write. Handlers report failure
 * only by throwing, so one that returns normally counts as completed. The scan and cleanup
 * handlers check the optional identifier on the request and then delegate to the staging service
 * or the cleanup processor. The error class supplies the texts for the failures raised here.
 */
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"

#include <exception>
#include <utility>

namespace inkvault {

ProtectedActionRequestProcessorError::ProtectedActionRequestProcessorError(
    Code code, std::optional<OfficeRecoveryApplication> application)
    : DomainError(errorDomain, code, messageFor(code, application)) {}

std::string ProtectedActionRequestProcessorError::messageFor(
    Code code, std::optional<OfficeRecoveryApplication> application) {
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added code without a text. A value outside the enumerators falls through to the empty string
    // at the end.
    switch (code) {
        case scanRequestMissingSource:
            return "Scan request is missing its recovery source.";
        case recoveryRequestMissingSnapshotOrSource:
            return "Recover Through Office app request is missing its snapshot or recovery source.";
        case snapshotNotFound:
            return "Quillstash could not find the requested snapshot for Office app recovery.";
        case recoverySourceNotFound:
            return "Quillstash could not find the recovery folder for this snapshot.";
        case recoveryFolderNeedsReauthorization:
            // The only text built at run time: the adjacent literals join first, and the
            // std::string in the middle is what makes + concatenate. Called with std::nullopt,
            // value_or puts in Word's short name.
            return "Quillstash needs the recovery folder to be reauthorized before handing this snapshot "
                   "back to " +
                   std::string(shortDisplayName(application.value_or(OfficeRecoveryApplication::word))) + ".";
        case cleanupRequestMissingRecord:
            return "Cleanup request is missing its tracked artifact record.";
        case cleanupRecordNotFound:
            return "Quillstash could not find the tracked cleanup record.";
        case notOfficeRecoverySnapshot:
            return "Only Word, Excel, and PowerPoint recovery snapshots can be recovered through their "
                   "Office app.";
    }
    return {};
}

// The clock and the UUID source are kept as references, so both must outlive the processor. The
// staging service and the cleanup processor are dereferenced directly by the handlers, so they
// must not be null.
ProtectedActionRequestProcessor::ProtectedActionRequestProcessor(
    ProtectedActionRequestRepository protectedActionRequestRepository,
    RecoverySourceRepository recoverySourceRepository, HistoryRepository historyRepository,
    RecoveryOperationRepository recoveryOperationRepository,
    RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository,
    std::shared_ptr<RecoveryArtifactCleanupProcessor> recoveryArtifactCleanupProcessor,
    BookmarkAccessManager bookmarkAccessManager, RestoreService restoreService,
    std::shared_ptr<BrokerStagingService> brokerStagingService, HealthEventRepository healthEventRepository,
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger, OpenOfficeFile openOfficeFile,
    const Clock& clock, UUIDSource& uuidSource)
    : protectedActionRequestRepository_(std::move(protectedActionRequestRepository)),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      historyRepository_(std::move(historyRepository)),
      recoveryOperationRepository_(std::move(recoveryOperationRepository)),
      recoveryArtifactCleanupRepository_(std::move(recoveryArtifactCleanupRepository)),
      recoveryArtifactCleanupProcessor_(std::move(recoveryArtifactCleanupProcessor)),
      bookmarkAccessManager_(std::move(bookmarkAccessManager)),
      restoreService_(std::move(restoreService)),
      brokerStagingService_(std::move(brokerStagingService)),
      healthEventRepository_(std::move(healthEventRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      openOfficeFile_(std::move(openOfficeFile)),
      clock_(clock),
      uuidSource_(uuidSource) {}

void ProtectedActionRequestProcessor::processQueuedRequests(Date now) {
    // The queue is read once, so a request added during the loop waits for a later run.
    const auto requests = protectedActionRequestRepository_.list(ProtectedActionStatus::queued, std::nullopt);
    for (const auto& request : requests) {
        // Only a request that is still queued is taken: one that another run (here or in another
        // process) marked running since the queue was read is that run's.
        if (!protectedActionRequestRepository_.markStatus(request.id, ProtectedActionStatus::running,
                                                          std::nullopt, now)) {
            continue;
        }
        // Holds the error of either the handler or the completed write, so that one place below
        // writes the failed status. For example, a cleanup request without a record identifier
        // throws, failure is set, the completed write is skipped, and the request ends as failed
        // with that error's description.
        std::exception_ptr failure;
        try {
            switch (request.kind) {
                case ProtectedActionKind::scanSource:
                    processScanSourceRequest(request);
                    break;
                // This kind covers Word, Excel and PowerPoint; the handler picks the application
                // from the snapshot.
                case ProtectedActionKind::recoverThroughWord:
                    processRecoverThroughOfficeAppRequest(request, now);
                    break;
                case ProtectedActionKind::cleanupArtifact:
                    processCleanupArtifactRequest(request, now);
                    break;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            try {
                protectedActionRequestRepository_.markStatus(request.id, ProtectedActionStatus::completed,
                                                             std::nullopt, clock_.now());
            } catch (...) {
                // An error from the completed write is handled like a handler error, which keeps
                // it from leaving the loop and holding back the remaining requests.
                failure = std::current_exception();
            }
        }
        if (failure) {
            try {
                protectedActionRequestRepository_.markStatus(request.id, ProtectedActionStatus::failed,
                                                             localizedDescription(failure), clock_.now());
            } catch (...) {
                // The request stays running; the run goes on with the next one.
            }
        }
    }
}

// The check must come before the dereference, since sourceID is optional. Errors thrown by the
// staging service pass through and make the request fail.
void ProtectedActionRequestProcessor::processScanSourceRequest(const ProtectedActionRequest& request) {
    if (!request.sourceID) {
        throw ProtectedActionRequestProcessorError(
            ProtectedActionRequestProcessorError::scanRequestMissingSource);
    }
    // The counts do not matter: a source with nothing to stage (disabled, unconfirmed, or whose
    // folder cannot be opened, which the staging service records on it) still completes.
    brokerStagingService_->scanSourceNow(*request.sourceID);
}

void ProtectedActionRequestProcessor::processCleanupArtifactRequest(const ProtectedActionRequest& request,
                                                                    Date now) {
    if (!request.cleanupRecordID) {
        throw ProtectedActionRequestProcessorError(
            ProtectedActionRequestProcessorError::cleanupRequestMissingRecord);
    }
    const auto record = recoveryArtifactCleanupRepository_.record(*request.cleanupRecordID);
    if (!record) {
        throw ProtectedActionRequestProcessorError(
            ProtectedActionRequestProcessorError::cleanupRecordNotFound);
    }
    // No result is read from processRecord, so only an exception from it makes the request fail.
    recoveryArtifactCleanupProcessor_->processRecord(*record, std::nullopt, now);
}

// Does nothing when no logger was supplied, so callers need no check of their own.
void ProtectedActionRequestProcessor::log(std::string_view category, HealthSeverity severity,
                                          std::string_view message,
                                          const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(category, severity, message, details);
    }
}

}  // namespace inkvault
