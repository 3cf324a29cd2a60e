#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The SQL of `recovery_artifact_cleanup`: one row per recovery file the system placed into an
/// Office folder (at most one per path). It keeps no state; copies share the one store. Rows that
/// do not decode are left out of lists and give nothing from lookups. A record is found and marked
/// by its identifier whether that is stored in upper or lower case. Store errors pass through
/// unchanged.
class RecoveryArtifactCleanupRepository {
  public:
    explicit RecoveryArtifactCleanupRepository(MetadataStore& store,
                                               UUIDSource& uuidSource = RandomUUIDSource::shared())
        : store_(store), uuidSource_(uuidSource) {}

    /// Inserts the record, or updates the row with the same path: that row keeps its `id`, path and
    /// `createdAt` and takes every other value of the record.
    void upsert(const RecoveryArtifactCleanupRecord& record);
    std::optional<RecoveryArtifactCleanupRecord> record(const UUID& id);
    /// The record of exactly that path text (letter case counts).
    std::optional<RecoveryArtifactCleanupRecord> record(std::string_view artifactPath);
    /// Scheduled, requested and failed records, most recently changed first.
    std::vector<RecoveryArtifactCleanupRecord> nonCompletedRecords();
    /// Requested records, longest waiting first.
    std::vector<RecoveryArtifactCleanupRecord> requestedRecords();
    /// Scheduled records due at `now` (eligible at or before it) and every failed record, longest
    /// waiting first.
    std::vector<RecoveryArtifactCleanupRecord> actionableRecords(Date now);
    /// Moves the listed records to `requested`, clearing their error and completion time, whatever
    /// their state; identifiers without a row are ignored.
    void markRequested(const std::vector<UUID>& ids, Date now);
    /// Completed at `completedAt`; the record's message becomes `note` (cleared without one), which
    /// tells how a cleanup that removed nothing ended (the item now at the path is not the file the
    /// system placed and was left in place).
    void markCompleted(const UUID& id, Date completedAt,
                       const std::optional<std::string>& note = std::nullopt);
    void markFailed(const UUID& id, const std::string& message, Date failedAt);
    /// Tracks, as `scheduled`, the file of every recover-through run whose path no record holds
    /// (the most recently updated run of a path wins), eligible `eligibilityDelay` after the
    /// run's last update. Returns how many records it added. Runs in one immediate transaction (the
    /// caller's when it holds one), so a path another process tracks meanwhile is never reset.
    std::int64_t backfillFromRecoveryOperations(Seconds eligibilityDelay);
    /// Removes the completed records of the listed snapshots, as those snapshots are removed. A
    /// record that is not completed stays whatever becomes of its snapshot: it tracks a file still
    /// placed in an Office folder, and its cleanup needs only the record's path and source.
    void deleteCompletedRecords(const std::vector<UUID>& snapshotIDs);

    /// Runs `operation` in one immediate transaction of the store (joining the one the calling
    /// thread holds), so that the records it reads cannot change before its own writes.
    template <class Operation>
    std::invoke_result_t<Operation&> withImmediateTransaction(Operation&& operation) {
        return store_.withImmediateTransaction(std::forward<Operation>(operation));
    }

    /// Until the result is destroyed, a stop requested through `stopToken` interrupts the statement
    /// of this repository's store that the calling thread runs at that moment.
    [[nodiscard]] MetadataStore::StatementInterruption interruptStatementsOnStop(
        std::stop_token stopToken) const {
        return store_.interruptStatementsOnStop(std::move(stopToken));
    }

  private:
    MetadataStore& store_;
    UUIDSource& uuidSource_;
};

}  // namespace inkvault
