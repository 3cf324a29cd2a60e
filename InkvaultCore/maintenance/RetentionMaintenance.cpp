#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/Cancellation.hpp"

namespace inkvault {

RetentionMaintenanceService::RetentionMaintenanceService(
    StoragePaths storagePaths, MetadataStore& metadataStore, AppSettingsRepository appSettingsRepository,
    HealthEventRepository healthEventRepository, std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
    CaptureAttemptRepository captureAttemptRepository, HistoryRepository historyRepository,
    RecoveryOperationRepository recoveryOperationRepository, const Clock& clock, UUIDSource& uuidSource,
    Sleeper& sleeper, const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)),
      metadataStore_(metadataStore),
      appSettingsRepository_(std::move(appSettingsRepository)),
      healthEventRepository_(std::move(healthEventRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      captureAttemptRepository_(std::move(captureAttemptRepository)),
      historyRepository_(std::move(historyRepository)),
      recoveryOperationRepository_(std::move(recoveryOperationRepository)),
      clock_(clock),
      uuidSource_(uuidSource),
      sleeper_(sleeper),
      fileManager_(fileManager) {}

bool RetentionMaintenanceService::intervalHasPassed(const std::optional<Date>& last, Date now) const {
    // A time stored later than `now` gives a negative interval and is never due.
    return !last || Seconds(now - *last) >= maintenanceInterval_;
}

std::optional<RetentionMaintenanceSummary> RetentionMaintenanceService::runIfNeeded(
    std::int64_t targetVersion, Date now, bool force, bool includeAutomaticBlobCompaction,
    std::stop_token stopToken) {
    std::lock_guard lock(mutex_);
    throwIfStopRequested(stopToken);
    const auto interruption = metadataStore_.interruptStatementsOnStop(stopToken);
    // The due test, the pruning of recovery runs (few) and the settings save form one transaction: an
    // overlapping pass of another thread or process waits for it and then reads this pass's
    // `lastMaintenanceAt`. Attempts, events and snapshots, which may be many, follow in short
    // transactions of their own, so that a capture never waits long for the write lock.
    std::optional<RetentionPass> pass =
        metadataStore_.withImmediateTransaction([&]() -> std::optional<RetentionPass> {
            const AppSettings settings = appSettingsRepository_.load();
            const bool compactionDue =
                includeAutomaticBlobCompaction && intervalHasPassed(settings.lastBlobCompactionAt, now);
            const bool due = force || settings.retentionPolicyVersion < targetVersion ||
                             intervalHasPassed(settings.lastMaintenanceAt, now) || compactionDue;
            if (!due) {
                return std::nullopt;
            }
            RetentionPass result{pruneExpiredRecords(now), compactionDue,
                                 retentionWindow(settings.snapshotRetentionPolicy)};
            AppSettings updated = settings;
            updated.retentionPolicyVersion = std::max(settings.retentionPolicyVersion, targetVersion);
            updated.lastMaintenanceAt = now;
            appSettingsRepository_.save(updated);
            return result;
        });
    if (!pass) {
        return std::nullopt;
    }
    pruneExpiredRecordsInBatches(now, pass->summary, stopToken);
    if (pass->snapshotRetentionWindow) {
        const SnapshotPruneSummary pruned = pruneSnapshots(now - *pass->snapshotRetentionWindow, stopToken);
        pass->summary.snapshotsPruned = pruned.snapshotsPruned;
        pass->summary.historiesDeleted = pruned.historiesDeleted;
    }
    if (pass->compactionDue) {
        compactBlobStore(now, stopToken);
    }
    if (pass->summary.didChange()) {
        appendEvent(retentionEventType, pass->summary.userFacingMessage());
    }
    return pass->summary;
}

RetentionMaintenanceSummary RetentionMaintenanceService::pruneExpiredRecords(Date now) {
    RetentionMaintenanceSummary summary;
    summary.recoveryOperationsPruned = recoveryOperationRepository_.prune(
        now - successfulRecoveryOperationRetentionWindow_, now - failedRecoveryOperationRetentionWindow_);
    return summary;
}

void RetentionMaintenanceService::pauseBetweenBatches(std::chrono::steady_clock::time_point& batchStarted,
                                                      std::stop_token stopToken) {
    // Between two batches the write lock stays free for as long as the last batch held it (at
    // most `longestPruningPause`). A process waiting for the lock polls for it with growing pauses
    // (SQLite's busy handler, up to 100 ms apart) and would rarely find the moment between a commit
    // and the next batch's begin; with the lock free half the time it gets in within a few polls.
    using std::chrono::steady_clock;
    const auto held =
        std::min<steady_clock::duration>(steady_clock::now() - batchStarted, longestPruningPause);
    sleeper_.sleep(held, stopToken);
    throwIfStopRequested(stopToken);
    batchStarted = steady_clock::now();
}

void RetentionMaintenanceService::pruneExpiredRecordsInBatches(Date now, RetentionMaintenanceSummary& summary,
                                                               std::stop_token stopToken) {
    // Each batch is one DELETE, its own transaction; the oldest rows go first, so a pass that stops
    // (or fails) leaves the newer ones for the next pass.
    const auto pruneAll = [&](std::int64_t& pruned, const auto& batch) {
        auto batchStarted = std::chrono::steady_clock::now();
        for (;;) {
            const std::int64_t deleted = batch();
            pruned += deleted;
            if (deleted < recordPruneBatchSize) {
                return;
            }
            pauseBetweenBatches(batchStarted, stopToken);
        }
    };
    pruneAll(summary.captureAttemptsPruned, [&] {
        return captureAttemptRepository_.pruneOldest(now - captureAttemptRetentionWindow_,
                                                     recordPruneBatchSize);
    });
    throwIfStopRequested(stopToken);
    pruneAll(summary.healthEventsPruned, [&] {
        return healthEventRepository_.pruneOldest(now - healthEventRetentionWindow_, recordPruneBatchSize);
    });
}

SnapshotPruneSummary RetentionMaintenanceService::pruneSnapshots(Date acceptedBefore,
                                                                 std::stop_token stopToken) {
    auto batchStarted = std::chrono::steady_clock::now();
    return historyRepository_.pruneSnapshots(acceptedBefore,
                                             [&] { pauseBetweenBatches(batchStarted, stopToken); });
}

ManualMaintenanceSummary RetentionMaintenanceService::runManualMaintenanceNow(Date now,
                                                                              std::stop_token stopToken) {
    std::lock_guard lock(mutex_);
    ManualMaintenanceSummary summary;
    // A forced pass is always due, so it always returns a summary.
    summary.retention = runIfNeeded(1, now, true, false, stopToken).value_or(RetentionMaintenanceSummary{});
    summary.blobCompaction = compactBlobStore(now, stopToken);
    return summary;
}

void RetentionMaintenanceService::appendEvent(const char* eventType, const std::string& message) {
    healthEventRepository_.append(HealthEvent{
        .id = uuidSource_.next(),
        .sourceID = std::nullopt,
        .eventType = eventType,
        .severity = HealthSeverity::info,
        .message = message,
        .createdAt = clock_.now(),
    });
}

}  // namespace inkvault
