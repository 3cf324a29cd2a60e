#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/service/StartupMaintenanceSummary.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Start-up and manual maintenance, the store's statistics and the cleanup of placed recovery
/// files.
class MaintenanceWork {
  public:
    virtual ~MaintenanceWork() = default;

    /// Removes the folder "PreviewCache" of the storage root when something is there; failures are
    /// ignored.
    virtual void removePreviewCache() = 0;
    /// The container's start-up maintenance and what each of its steps changed.
    virtual StartupMaintenanceSummary runStartupMaintenance() = 0;
    /// Compares the database file the store has open with the one its path names, and throws
    /// `MetadataDatabaseUnavailableError` when it was removed or replaced (every read fails so from
    /// then on). Cheap; a refresh asks first.
    virtual void verifyMetadataDatabaseFile() = 0;
    /// Lets go of the store's page caches and of the memory the allocator keeps free: a process
    /// without a window asks after work that read much of the store.
    virtual void releaseCachedMemory() = 0;
    virtual MaintenanceStats loadMaintenanceStats() = 0;
    virtual BlobStoreScanResult scanBlobStore(Date now) = 0;
    virtual ManualMaintenanceSummary runManualMaintenanceNow(Date now) = 0;

    virtual RecoveryArtifactCleanupSummary recoveryArtifactCleanupSummary(Date now) = 0;
    virtual std::vector<RecoveryArtifactCleanupRecord> actionableCleanupRecords(Date now) = 0;
    virtual void markCleanupRecordsRequested(const std::vector<UUID>& ids, Date now) = 0;
    /// Removes the tracked recovery files whose cleanup was requested; a stop request is noticed
    /// before each record and ends the run with `CancellationError`, the rest staying requested.
    virtual void processRequestedCleanups(Date now, std::stop_token stopToken) = 0;
    /// Removes the tracked recovery files that are due; how many were processed.
    virtual std::int64_t processAutomaticCleanups(Date now) = 0;
};

}  // namespace inkvault
