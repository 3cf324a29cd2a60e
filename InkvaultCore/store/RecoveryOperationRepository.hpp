#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The SQL of `recovery_operation`: one row per restore or recover-through run. It keeps no state;
/// copies share the one store. Lists come newest first: by `updated_at`, then `created_at`, both
/// descending. Store errors pass through unchanged.
class RecoveryOperationRepository {
  public:
    explicit RecoveryOperationRepository(MetadataStore& store, const Clock& clock = SystemClock::shared(),
                                         UUIDSource& uuidSource = RandomUUIDSource::shared())
        : store_(store), clock_(clock), uuidSource_(uuidSource) {}

    /// A row of `recovery_operation`; nothing when a required column is missing or unusable.
    static std::optional<RecoveryOperation> decodeOperation(const SQLiteRow& row);

    /// Stores and returns a new run with a new identifier, created and updated now.
    RecoveryOperation create(const UUID& snapshotID, const UUID& sourceID, RecoveryOperationKind kind,
                             RecoveryOperationStatus status, const std::string& message,
                             const std::optional<std::string>& artifactPath = std::nullopt);
    /// Inserts the run, or replaces every column of the row with its identifier.
    void save(const RecoveryOperation& operation);
    std::optional<RecoveryOperation> operation(const UUID& id);
    /// The snapshot's newest runs; rows that do not decode are left out of the `limit` rows read.
    std::vector<RecoveryOperation> recentOperations(const UUID& snapshotID, std::int64_t limit);
    /// The snapshot's newest run; nothing when that row does not decode.
    std::optional<RecoveryOperation> latestOperation(const UUID& snapshotID);
    /// The newest run of that kind for the snapshot and source; with `activeOnly`, only a queued,
    /// running or copied one.
    std::optional<RecoveryOperation> latestOperation(RecoveryOperationKind kind, const UUID& snapshotID,
                                                     const UUID& sourceID, bool activeOnly);
    /// Sets the run's status and message (and its artifact path when one is given) and updates it
    /// now; nothing when no run with that identifier can be read. Reads and writes in one immediate
    /// transaction (the caller's when it holds one), so a change another process makes to the row
    /// meanwhile is never overwritten.
    std::optional<RecoveryOperation> update(const UUID& id, RecoveryOperationStatus status,
                                            const std::string& message,
                                            const std::optional<std::string>& artifactPath = std::nullopt);
    /// Fails, with `message`, every restore copy still queued or running that was last updated
    /// before `updatedBefore`, updating it `now`; returns how many. One statement, so a run that its
    /// process settles meanwhile is not matched.
    std::int64_t failAbandonedRestoreCopies(Date updatedBefore, const std::string& message, Date now) const;
    /// Deletes the successful runs last updated before `successfulBefore` and the failed ones last
    /// updated before `failedBefore`; active runs stay whatever their age. Returns how many.
    std::int64_t prune(Date successfulBefore, Date failedBefore);

  private:
    MetadataStore& store_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
};

}  // namespace inkvault
