#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The broker's queue of work that needs folder access (`protected_action_request`). Rows are
/// never deleted.
class ProtectedActionRequestRepository {
  public:
    explicit ProtectedActionRequestRepository(MetadataStore& store,
                                              const Clock& clock = SystemClock::shared(),
                                              UUIDSource& uuidSource = RandomUUIDSource::shared());

    /// The outstanding (`queued` or `running`) request of this kind with exactly these identifiers
    /// (an absent identifier matches only an absent one), unchanged; otherwise a new queued request,
    /// saved and returned. Lookup and insert run in one immediate transaction, so two processes
    /// that enqueue the same work at once get one request.
    ProtectedActionRequest enqueue(ProtectedActionKind kind, const std::optional<UUID>& sourceID,
                                   const std::optional<UUID>& snapshotID,
                                   const std::optional<UUID>& recoveryOperationID,
                                   const std::optional<UUID>& cleanupRecordID) const;

    /// Inserts the record, replacing a row with the same identifier whole.
    void save(const ProtectedActionRequest& request) const;

    /// The readable requests, oldest first, of one status or all; a limit of 0 gives none and a
    /// negative one no limit.
    std::vector<ProtectedActionRequest> list(std::optional<ProtectedActionStatus> status = std::nullopt,
                                             std::optional<std::int64_t> limit = std::nullopt) const;

    /// Sets the status and the error message (NULL when absent) and tells whether the request was
    /// changed. A request is marked `running` only while it is still `queued`, so two processors
    /// never both take it; every other status is set whatever the current one. The request is
    /// found whether its identifier is stored in upper or lower case.
    bool markStatus(const UUID& id, ProtectedActionStatus status,
                    const std::optional<std::string>& errorMessage, Date now) const;

    /// Fails the queued and running requests that carry out a recovery operation.
    void failOutstandingRequests(const UUID& recoveryOperationID, const std::string& message, Date now) const;

    /// Fails, with `message`, every request still `running` whose last update is earlier than
    /// `runningBefore`: its processor ended without settling it (a request is taken only from
    /// `queued`, so it would otherwise stay running for ever and its requester wait for ever).
    /// Such a request is never queued again, so its work is never done twice. Returns how many
    /// requests it failed.
    std::int64_t failAbandonedRequests(Date runningBefore, const std::string& message, Date now) const;

    /// Puts one request back in the queue when it has been `running` since before `runningBefore`:
    /// the process that took it ended without settling it, and its requester is still waiting.
    /// Whether it did. One conditional update, so a request that its processor settles meanwhile,
    /// or that another waiter put back first, is left alone. The request is found whether its
    /// identifier is stored in upper or lower case.
    bool requeueStaleRunningRequest(const UUID& id, Date runningBefore, Date now) const;

  private:
    std::optional<ProtectedActionRequest> outstandingRequest(
        ProtectedActionKind kind, const std::optional<UUID>& sourceID, const std::optional<UUID>& snapshotID,
        const std::optional<UUID>& recoveryOperationID, const std::optional<UUID>& cleanupRecordID) const;

    MetadataStore& store_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
};

}  // namespace inkvault
