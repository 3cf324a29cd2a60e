#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "InkvaultCore/model/RecoverySource.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// What one retention pass pruned.
struct RetentionMaintenanceSummary {
    std::int64_t captureAttemptsPruned = 0;
    std::int64_t healthEventsPruned = 0;
    /// Finished recovery operations.
    std::int64_t recoveryOperationsPruned = 0;
    std::int64_t snapshotsPruned = 0;
    /// Histories left without snapshots.
    std::int64_t historiesDeleted = 0;

    bool didChange() const;
    /// The full sentence with every count, also when nothing was pruned.
    std::string userFacingMessage() const;

    bool operator==(const RetentionMaintenanceSummary&) const = default;
};

/// Count and total size of the stored blob references.
struct BlobReferenceStats {
    std::int64_t blobCount = 0;
    std::int64_t totalBytes = 0;

    bool operator==(const BlobReferenceStats&) const = default;
};

/// What pruning the snapshots of the history store removed.
struct SnapshotPruneSummary {
    std::int64_t snapshotsPruned = 0;
    /// Histories that became empty.
    std::int64_t historiesDeleted = 0;

    bool operator==(const SnapshotPruneSummary&) const = default;
};

struct MaintenanceStats {
    std::int64_t estimatedMetadataDatabaseBytes = 0;
    BlobReferenceStats blobReferenceStats;
    std::int64_t captureAttemptCount = 0;
    /// Absent when retention maintenance never ran.
    std::optional<Date> lastMaintenanceAt;
    /// Absent when blob compaction never ran.
    std::optional<Date> lastBlobCompactionAt;

    bool operator==(const MaintenanceStats&) const = default;
};

/// The regular files found under the blob folder.
struct BlobStoreScanResult {
    std::int64_t blobFileCount = 0;
    std::int64_t totalBytes = 0;
    Date scannedAt;

    bool operator==(const BlobStoreScanResult&) const = default;
};

/// What one blob compaction removed.
struct BlobCompactionSummary {
    /// References that no snapshot referred to.
    std::int64_t orphanedBlobReferencesRemoved = 0;
    /// The files of those references.
    std::int64_t orphanedBlobFilesDeleted = 0;
    /// Files under the blob folder that no reference named.
    std::int64_t strayBlobFilesDeleted = 0;

    bool didChange() const;
    /// The full sentence with every count, also when nothing was removed.
    std::string userFacingMessage() const;

    bool operator==(const BlobCompactionSummary&) const = default;
};

/// A maintenance run that the user started: a forced retention pass, then a compaction.
struct ManualMaintenanceSummary {
    RetentionMaintenanceSummary retention;
    BlobCompactionSummary blobCompaction;

    bool didChange() const { return retention.didChange() || blobCompaction.didChange(); }
    /// The sentences of the parts that changed something, or a note that nothing needed work.
    std::string userFacingMessage() const;

    bool operator==(const ManualMaintenanceSummary&) const = default;
};

/// What one pass of the legacy-history cleanup changed.
struct HistoryCleanupSummary {
    /// Duplicate histories merged into a surviving history.
    std::int64_t mergedHistoryCount = 0;
    /// Histories deleted by merging (a pass reports the merged count here too).
    std::int64_t deletedHistoryCount = 0;
    /// Surviving histories whose title, binding state, lineage key or last snapshot time changed.
    std::int64_t canonicalizedHistoryCount = 0;
    /// Histories that held only captures of Word templates.
    std::int64_t deletedTemplateHistoryCount = 0;

    bool didChange() const;
    /// "Cleaned up legacy recovery histories: …" with the parts whose counts are above 0, or a note
    /// that nothing needed to change.
    std::string userFacingMessage() const;

    bool operator==(const HistoryCleanupSummary&) const = default;
};

/// Why a scan could not read its recovery folder: the status it recorded on the source for it, with
/// that status's error.
struct UnreadableRecoveryFolder {
    RecoverySourceStatus status = RecoverySourceStatus::needsAttention;
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;

    bool operator==(const UnreadableRecoveryFolder&) const = default;
};

/// What the broker's scan of a recovery source put into the staging queue.
struct BrokerScanResult {
    std::int64_t stagedCount = 0;
    /// The system's own recovery artifacts among the files listed in the folder.
    std::int64_t managedArtifactsSkippedCount = 0;
    /// What the scan found when it could not open or validate the folder (and so staged nothing);
    /// nothing when it listed it. What the scan found itself, whatever another process writes on
    /// the source meanwhile.
    std::optional<UnreadableRecoveryFolder> unreadableFolder;

    /// Whether the scan queued anything.
    bool foundCandidatesToStage() const { return stagedCount > 0; }
    bool operator==(const BrokerScanResult&) const = default;
};

}  // namespace inkvault
