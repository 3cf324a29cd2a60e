#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "InkvaultCore/maintenance/RecoveryArtifactCleanupProcessor.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/service/OpenOfficeFile.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "platform/Date.hpp"
#include "platform/Errors.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The failures the broker's queue raises itself; the message is the description that a failed
/// request (and, for a recovery, its operation) keeps.
class ProtectedActionRequestProcessorError : public DomainError {
  public:
    static constexpr const char* errorDomain = "Inkvault.ProtectedActionRequestProcessor";
    enum Code : int {
        scanRequestMissingSource = 1,
        recoveryRequestMissingSnapshotOrSource = 2,
        snapshotNotFound = 3,
        recoverySourceNotFound = 4,
        /// The source's folder cannot be opened; the message names the Office application.
        recoveryFolderNeedsReauthorization = 5,
        cleanupRequestMissingRecord = 6,
        cleanupRecordNotFound = 7,
        notOfficeRecoverySnapshot = 8,
    };

    /// `application` completes the message of code 5 (Word when none is given) and is ignored
    /// by the other codes.
    explicit ProtectedActionRequestProcessorError(
        Code code, std::optional<OfficeRecoveryApplication> application = std::nullopt);

    static std::string messageFor(Code code,
                                  std::optional<OfficeRecoveryApplication> application = std::nullopt);
};

/// The broker's drain of the `protected_action_request` queue: the work that needs a recovery
/// folder's access, which only the broker holds. Each run takes the queued requests oldest first,
/// marks each one `running`, carries it out by kind (scan a source into the staging queue, hand a
/// snapshot back to its Office application, remove one placed recovery file) and marks it
/// `completed`, or `failed` with the error's description, where the requester polls for it.
///
/// A request is marked `running` only while it is still `queued` (one conditional update), so of
/// several runs, in this process or another, exactly one carries a request out; the others skip
/// it. That is what lets runs overlap: the processor keeps no state beyond its collaborators, and
/// its operations may run on several threads at once. Requests left `running` are never taken up
/// again, and no request is deleted.
class ProtectedActionRequestProcessor {
  public:
    ProtectedActionRequestProcessor(
        ProtectedActionRequestRepository protectedActionRequestRepository,
        RecoverySourceRepository recoverySourceRepository, HistoryRepository historyRepository,
        RecoveryOperationRepository recoveryOperationRepository,
        RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository,
        std::shared_ptr<RecoveryArtifactCleanupProcessor> recoveryArtifactCleanupProcessor,
        BookmarkAccessManager bookmarkAccessManager, RestoreService restoreService,
        std::shared_ptr<BrokerStagingService> brokerStagingService,
        HealthEventRepository healthEventRepository,
        std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger, OpenOfficeFile openOfficeFile,
        const Clock& clock = SystemClock::shared(), UUIDSource& uuidSource = RandomUUIDSource::shared());
    virtual ~ProtectedActionRequestProcessor() = default;
    ProtectedActionRequestProcessor(const ProtectedActionRequestProcessor&) = delete;
    ProtectedActionRequestProcessor& operator=(const ProtectedActionRequestProcessor&) = delete;

    /// Drains the queue once. `now` is the caller's current time: it stamps every request's
    /// `running` state and is the time from which a placed recovery file becomes eligible for
    /// cleanup; `completed` and `failed` carry the time each request finished. A request whose
    /// handler fails is marked `failed` and the run goes on. Throws only when the queue cannot be
    /// read or a request cannot be marked `running` (that request and the later ones stay queued).
    virtual void processQueuedRequests(Date now);

  protected:
    /// Stages every current candidate of the request's source (code 1 without one).
    virtual void processScanSourceRequest(const ProtectedActionRequest& request);
    /// Writes the snapshot into its Office application's recovery folder, tracks the file for
    /// cleanup, hands it to the application and records every step on the recovery operation.
    /// The file is tracked before the application is asked, so a crash during the hand-off still
    /// leaves it to the cleanup. Returns also when the application did not open the file. Throws
    /// codes 2, 3, 4, 5 and 8 and passes every other error through.
    virtual void processRecoverThroughOfficeAppRequest(const ProtectedActionRequest& request, Date now);
    /// Removes the tracked file of the request's cleanup record (codes 6 and 7 for a missing
    /// identifier or record).
    virtual void processCleanupArtifactRequest(const ProtectedActionRequest& request, Date now);

  private:
    /// The request's operation, the newest one of its snapshot and source, or a new queued one.
    RecoveryOperation resolveRecoveryOperation(const ProtectedActionRequest& request, const UUID& snapshotID,
                                               const UUID& sourceID);
    /// Records the operation's step; its result is not needed.
    void recordStep(const UUID& operationID, RecoveryOperationStatus status, const std::string& message,
                    const std::optional<std::string>& artifactPath = std::nullopt);
    /// Records `failed` with `message`, dropping any error of that write.
    void recordFailure(const UUID& operationID, const std::string& message) noexcept;
    void log(std::string_view category, HealthSeverity severity, std::string_view message,
             const RuntimeDiagnosticsLogger::Details& details);

    ProtectedActionRequestRepository protectedActionRequestRepository_;
    RecoverySourceRepository recoverySourceRepository_;
    HistoryRepository historyRepository_;
    RecoveryOperationRepository recoveryOperationRepository_;
    RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository_;
    const std::shared_ptr<RecoveryArtifactCleanupProcessor> recoveryArtifactCleanupProcessor_;
    const BookmarkAccessManager bookmarkAccessManager_;
    RestoreService restoreService_;
    const std::shared_ptr<BrokerStagingService> brokerStagingService_;
    const HealthEventRepository healthEventRepository_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const OpenOfficeFile openOfficeFile_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
};

}  // namespace inkvault
