#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "InkvaultCore/capture/BlobStoreLock.hpp"
#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/Sleeper.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Keeps the shared storage from growing without bound: prunes capture attempts, health events,
/// finished recovery operations and (by the user's retention policy) snapshots, and compacts the
/// blob store. It has no timer: start-up maintenance asks it to run when a pass is due, the
/// maintenance command asks for a manual run. Every process has its own instance; instances
/// coordinate only through the database (the settings row remembers the last pass and compaction)
/// and the blob store lock.
///
/// Its public operations run one at a time (a mutex). The retention pass reads the settings, tests
/// whether it is due, prunes recovery runs and saves the settings inside one immediate transaction,
/// so of two passes that overlap (threads or processes) the later one sees the earlier one's
/// `lastMaintenanceAt` and skips. Old capture attempts, health events and snapshots follow after that
/// commit, each in batches of short transactions (each statement counting the rows it deleted, so no
/// row is counted by two passes) with pauses between them, so a capture in another process never
/// waits long for the write lock, however many rows go. Blob compaction runs after that, holding the blob
/// store lock exclusively (see `BlobStoreLock`); it must not be called while the calling thread has a
/// metadata transaction open (`std::logic_error`).
class RetentionMaintenanceService {
  public:
    static constexpr const char* retentionEventType = "retention_maintenance_completed";
    static constexpr const char* compactionEventType = "blob_compaction_completed";
    static constexpr const char* compactionDeleteFailedCategory = "blob_compaction_delete_failed";

    /// Keeps the collaborators; touches neither database nor files. `metadataStore`, `clock`,
    /// `uuidSource`, `sleeper` and `fileManager` must outlive the service; `clock` stamps the events,
    /// `uuidSource` names them, `sleeper` makes the pauses between batches of pruned snapshots,
    /// compaction reaches the blob files through `fileManager`.
    RetentionMaintenanceService(
        StoragePaths storagePaths, MetadataStore& metadataStore, AppSettingsRepository appSettingsRepository,
        HealthEventRepository healthEventRepository,
        std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
        CaptureAttemptRepository captureAttemptRepository, HistoryRepository historyRepository,
        RecoveryOperationRepository recoveryOperationRepository, const Clock& clock = SystemClock::shared(),
        UUIDSource& uuidSource = RandomUUIDSource::shared(), Sleeper& sleeper = SystemSleeper::shared(),
        const FileManager& fileManager = FileManager::defaultManager());
    RetentionMaintenanceService(const RetentionMaintenanceService&) = delete;
    RetentionMaintenanceService& operator=(const RetentionMaintenanceService&) = delete;

    /// Runs the retention pass when it is due: `force`; a stored `retentionPolicyVersion` below
    /// `targetVersion`; no `lastMaintenanceAt` or one at least `maintenanceInterval` before `now`;
    /// or compaction due (`includeAutomaticBlobCompaction` and no `lastBlobCompactionAt` or one at
    /// least `maintenanceInterval` before `now`). A due pass prunes finished recovery runs, raises
    /// the stored version to `targetVersion`, sets `lastMaintenanceAt` to `now` and commits; then it
    /// prunes in batches the capture attempts and health events older than their windows and the
    /// snapshots older than the retention policy's window, compacts when that was due, and appends
    /// "retention_maintenance_completed" when something was pruned. Returns the pass's summary (also
    /// when all its counts are 0), or nothing when the pass was not due. Store errors before the
    /// commit roll the pass back and are thrown unchanged. An error while pruning in batches, of the
    /// compaction or of the event is thrown after the pass has committed; the batches pruned before
    /// it stay pruned and the rest wait for the next pass.
    /// A stop requested through `stopToken` before the pass begins throws `CancellationError` with
    /// nothing changed; one requested later ends the pruning between two batches (those done stay
    /// done) and reaches the compaction.
    std::optional<RetentionMaintenanceSummary> runIfNeeded(std::int64_t targetVersion, Date now, bool force,
                                                           bool includeAutomaticBlobCompaction,
                                                           std::stop_token stopToken = {});

    /// A forced pass (version 1, no compaction inside it), then a compaction, whatever the times.
    /// `stopToken` as for `runIfNeeded`.
    ManualMaintenanceSummary runManualMaintenanceNow(Date now, std::stop_token stopToken = {});

    /// One bounded pass: removes at most `blobCompactionBatchLimit` orphaned references (oldest
    /// first, rows before files) and deletes at most that many files of orphaned and stray blobs
    /// together, then sets `lastBlobCompactionAt` to `now` and appends "blob_compaction_completed"
    /// when something was removed. Holds the blob store lock exclusively while it reads the
    /// references and deletes files. A failed file deletion is logged and not counted; store
    /// errors are thrown unchanged (what was done before them stays).
    ///
    /// `stopToken` is checked before each file is examined: a stop request ends the pass with
    /// `CancellationError`. What was done stays and is consistent (a deleted reference's file is a
    /// stray file for a later pass); `lastBlobCompactionAt` and the event are left as they were.
    BlobCompactionSummary compactBlobStore(Date now, std::stop_token stopToken = {});

    /// Deletes the blob files at the first `limit` of `relativePaths` (relative to `Blobs`);
    /// returns how many it deleted. A missing file is passed over silently; a path that is not of
    /// the form "ab/ab…" of a SHA-256 digest names no blob file and is logged, never followed; a
    /// failed deletion is logged. `heldLock` is the blob store lock held exclusively (anything else
    /// deletes nothing), because a capture may be storing or reusing any of these files. Throws
    /// only `CancellationError`, when a stop is requested before a file is examined.
    std::int64_t deleteOrphanedBlobFiles(const std::vector<std::string>& relativePaths, std::int64_t limit,
                                         const BlobStoreLock& heldLock, std::stop_token stopToken = {});

    /// Walks `Blobs` (hidden items and everything below hidden folders left out, links never
    /// followed) and deletes each regular file whose path relative to `Blobs` is not in
    /// `liveRelativePaths`, at most `limit` of them; returns how many it deleted. A file last
    /// modified before the database was created is left (the database cannot know it; logged
    /// once per walk). A limit below 1 touches nothing. A failed deletion is logged. `heldLock` as
    /// for `deleteOrphanedBlobFiles`: the live set must have been read under it. Throws only
    /// `CancellationError`, when a stop is requested before an item is examined.
    std::int64_t deleteStrayBlobFiles(const std::unordered_set<std::string>& liveRelativePaths,
                                      std::int64_t limit, const BlobStoreLock& heldLock,
                                      std::stop_token stopToken = {});

    std::chrono::hours maintenanceInterval() const { return maintenanceInterval_; }
    std::chrono::days captureAttemptRetentionWindow() const { return captureAttemptRetentionWindow_; }
    std::chrono::days healthEventRetentionWindow() const { return healthEventRetentionWindow_; }
    std::chrono::days successfulRecoveryOperationRetentionWindow() const {
        return successfulRecoveryOperationRetentionWindow_;
    }
    std::chrono::days failedRecoveryOperationRetentionWindow() const {
        return failedRecoveryOperationRetentionWindow_;
    }
    std::int64_t blobCompactionBatchLimit() const { return blobCompactionBatchLimit_; }

    /// Most capture attempts or health events that one statement of the pass deletes: few enough
    /// that it holds the write lock for a few milliseconds.
    static constexpr std::int64_t recordPruneBatchSize = 2000;

  private:
    /// The pass's own result inside its transaction.
    struct RetentionPass {
        RetentionMaintenanceSummary summary;
        bool compactionDue = false;
        /// The snapshot policy's window; nothing keeps every snapshot.
        std::optional<std::chrono::days> snapshotRetentionWindow;
    };

    /// Longest pause between two batches of pruned rows.
    static constexpr std::chrono::milliseconds longestPruningPause{100};

    /// Prunes recovery runs; runs inside the retention transaction and leaves the other counts at 0.
    RetentionMaintenanceSummary pruneExpiredRecords(Date now);
    /// Prunes capture attempts and health events older than their windows, in batches.
    void pruneExpiredRecordsInBatches(Date now, RetentionMaintenanceSummary& summary,
                                      std::stop_token stopToken);
    /// Prunes the snapshots accepted before the cut-off in batches, pausing between them.
    SnapshotPruneSummary pruneSnapshots(Date acceptedBefore, std::stop_token stopToken);
    /// The pause between two batches: as long as the last one held the write lock (from
    /// `batchStarted`), at most `longestPruningPause`; then the stop is checked and the next batch's
    /// start noted.
    void pauseBetweenBatches(std::chrono::steady_clock::time_point& batchStarted, std::stop_token stopToken);
    /// Due when there is no earlier time or `now` is at least `maintenanceInterval` after it.
    bool intervalHasPassed(const std::optional<Date>& last, Date now) const;
    void appendEvent(const char* eventType, const std::string& message);
    void logFailedDeletion(const char* blobKind, const std::string& filePath, const std::string& relativePath,
                           const std::string& error);

    StoragePaths storagePaths_;
    MetadataStore& metadataStore_;
    AppSettingsRepository appSettingsRepository_;
    HealthEventRepository healthEventRepository_;
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    CaptureAttemptRepository captureAttemptRepository_;
    HistoryRepository historyRepository_;
    RecoveryOperationRepository recoveryOperationRepository_;
    const std::chrono::hours maintenanceInterval_{6};
    const std::chrono::days captureAttemptRetentionWindow_{14};
    const std::chrono::days healthEventRetentionWindow_{30};
    const std::chrono::days successfulRecoveryOperationRetentionWindow_{30};
    const std::chrono::days failedRecoveryOperationRetentionWindow_{90};
    const std::int64_t blobCompactionBatchLimit_ = 50;

    const Clock& clock_;
    UUIDSource& uuidSource_;
    Sleeper& sleeper_;
    const FileManager& fileManager_;
    std::recursive_mutex mutex_;
};

}  // namespace inkvault
