#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/service/OpenOfficeFile.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

class ProtectedActionRequestProcessor;

/// Recovery operations, the protected-action requests that carry them out and the staging queue.
class RecoveryWork {
  public:
    virtual ~RecoveryWork() = default;

    /// The snapshot's operations, most recently updated first, at most `limit`.
    virtual std::vector<RecoveryOperation> recentOperations(const UUID& snapshotID, std::int64_t limit) = 0;
    virtual std::optional<RecoveryOperation> operation(const UUID& id) = 0;
    /// The most recent operation of the kind for the snapshot and source (only active ones when
    /// `activeOnly`).
    virtual std::optional<RecoveryOperation> latestOperation(RecoveryOperationKind kind,
                                                             const UUID& snapshotID, const UUID& sourceID,
                                                             bool activeOnly) = 0;
    /// The snapshot's newest operation of any kind; nothing when that row does not decode.
    virtual std::optional<RecoveryOperation> latestSnapshotOperation(const UUID& snapshotID) = 0;
    virtual RecoveryOperation createOperation(const UUID& snapshotID, const UUID& sourceID,
                                              RecoveryOperationKind kind, RecoveryOperationStatus status,
                                              const std::string& message) = 0;
    /// Sets the operation's status and message (and its artifact path when one is given); the
    /// updated operation, or none when there is no such operation.
    virtual std::optional<RecoveryOperation> updateOperation(
        const UUID& id, RecoveryOperationStatus status, const std::string& message,
        const std::optional<std::string>& artifactPath) = 0;

    /// Queues a request (an outstanding one for the same work is returned unchanged).
    virtual ProtectedActionRequest enqueueRequest(ProtectedActionKind kind,
                                                  const std::optional<UUID>& sourceID,
                                                  const std::optional<UUID>& snapshotID,
                                                  const std::optional<UUID>& recoveryOperationID,
                                                  const std::optional<UUID>& cleanupRecordID) = 0;
    /// Fails the operation's queued and running protected-action requests with the message.
    virtual void failOutstandingRequests(const UUID& recoveryOperationID, const std::string& message,
                                         Date now) = 0;
    /// Oldest created first; the status and the limit apply only when given.
    virtual std::vector<ProtectedActionRequest> protectedActionRequests(
        std::optional<ProtectedActionStatus> status, std::optional<std::int64_t> limit) = 0;
    /// Puts the request back in the queue when it has been `running` since before `runningBefore`
    /// (the process that took it ended without settling it); whether it did. One conditional
    /// update: a request settled or put back by another process meanwhile is left alone.
    virtual bool requeueStaleRunningRequest(const UUID& id, Date runningBefore, Date now) = 0;
    /// A new protected-action processor that hands placed recovery files to `openOfficeFile`. It
    /// only builds objects, so a caller may make it where it decides to (the main thread).
    virtual std::shared_ptr<ProtectedActionRequestProcessor> makeProtectedActionRequestProcessor(
        OpenOfficeFile openOfficeFile) = 0;
    virtual void processQueuedRequests(ProtectedActionRequestProcessor& processor, Date now) = 0;

    /// Oldest staged first.
    virtual std::vector<StagedCandidate> stagedCandidates(StagedCandidateStatus status) = 0;
};

}  // namespace inkvault
