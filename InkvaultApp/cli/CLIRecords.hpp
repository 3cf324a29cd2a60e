#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "InkvaultCore/model/CaptureAttempt.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

// Command-line records of stored state. The command line never prints the framework's records as
// they are: each result carries flat records of its own, with enumerations as their raw value text,
// identifiers as upper-case UUID text and absent optional fields left out.

/// One watched recovery folder. The bookmark itself is never printed, only whether there is one.
struct CLIRecoverySourceSummary {
    UUID id;
    std::string displayPath;
    std::string sourceType;
    bool isUserConfirmedDefault = false;
    /// Every kind but the suggested Word folder counts at once; that one once the user confirmed it.
    bool isConfirmed = false;
    bool enabled = false;
    std::string status;
    /// True for bookmark data of any length, also zero.
    bool bookmarkPresent = false;
    std::optional<Date> lastSuccessfulAccessAt;
    std::optional<Date> lastActivityAt;
    std::optional<Date> lastSnapshotAt;
    std::optional<std::string> lastErrorCode;
    std::optional<std::string> lastErrorMessage;
    Date createdAt;
    Date updatedAt;

    static CLIRecoverySourceSummary fromRecoverySource(const RecoverySource& source);

    bool operator==(const CLIRecoverySourceSummary&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIRecoverySourceSummary>) {
    using R = CLIRecoverySourceSummary;
    return std::tuple{
        field("id", &R::id),
        field("displayPath", &R::displayPath),
        field("sourceType", &R::sourceType),
        field("isUserConfirmedDefault", &R::isUserConfirmedDefault),
        field("isConfirmed", &R::isConfirmed),
        field("enabled", &R::enabled),
        field("status", &R::status),
        field("bookmarkPresent", &R::bookmarkPresent),
        field("lastSuccessfulAccessAt", &R::lastSuccessfulAccessAt),
        field("lastActivityAt", &R::lastActivityAt),
        field("lastSnapshotAt", &R::lastSnapshotAt),
        field("lastErrorCode", &R::lastErrorCode),
        field("lastErrorMessage", &R::lastErrorMessage),
        field("createdAt", &R::createdAt),
        field("updatedAt", &R::updatedAt),
    };
}

/// One document history with its list figures; the first snapshot's preview text is left out.
struct CLIHistorySummaryRecord {
    UUID id;
    std::string title;
    std::string bindingState;
    std::optional<std::string> lineageKey;
    std::optional<std::string> canonicalDocumentPath;
    bool canonicalDocumentBookmarkPresent = false;
    std::optional<Date> lastSnapshotAt;
    std::int64_t snapshotCount = 0;
    std::vector<std::string> sourceKinds;

    static CLIHistorySummaryRecord fromHistorySummary(const HistorySummary& summary);

    bool operator==(const CLIHistorySummaryRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHistorySummaryRecord>) {
    using R = CLIHistorySummaryRecord;
    return std::tuple{
        field("id", &R::id),
        field("title", &R::title),
        field("bindingState", &R::bindingState),
        field("lineageKey", &R::lineageKey),
        field("canonicalDocumentPath", &R::canonicalDocumentPath),
        field("canonicalDocumentBookmarkPresent", &R::canonicalDocumentBookmarkPresent),
        field("lastSnapshotAt", &R::lastSnapshotAt),
        field("snapshotCount", &R::snapshotCount),
        field("sourceKinds", &R::sourceKinds),
    };
}

/// One snapshot, every field as stored.
struct CLISnapshotRecordSummary {
    UUID id;
    UUID historyID;
    std::string blobSHA256;
    UUID sourceID;
    std::string sourceKind;
    std::string fileName;
    Date acceptedAt;
    std::optional<Date> observedSourceModificationAt;
    std::int64_t byteSize = 0;
    std::string ingestVersion;

    static CLISnapshotRecordSummary fromSnapshot(const SnapshotRecord& snapshot);

    bool operator==(const CLISnapshotRecordSummary&) const = default;
};

constexpr auto recordFields(std::type_identity<CLISnapshotRecordSummary>) {
    using R = CLISnapshotRecordSummary;
    return std::tuple{
        field("id", &R::id),
        field("historyID", &R::historyID),
        field("blobSHA256", &R::blobSHA256),
        field("sourceID", &R::sourceID),
        field("sourceKind", &R::sourceKind),
        field("fileName", &R::fileName),
        field("acceptedAt", &R::acceptedAt),
        field("observedSourceModificationAt", &R::observedSourceModificationAt),
        field("byteSize", &R::byteSize),
        field("ingestVersion", &R::ingestVersion),
    };
}

/// One recovery operation (a restored copy or a hand-off to an Office application).
struct CLIRecoveryOperationRecord {
    UUID id;
    UUID snapshotID;
    UUID sourceID;
    std::string kind;
    std::string status;
    std::string message;
    /// Absent until the operation has written a file.
    std::optional<std::string> artifactPath;
    Date createdAt;
    Date updatedAt;

    static CLIRecoveryOperationRecord fromRecoveryOperation(const RecoveryOperation& operation);

    bool operator==(const CLIRecoveryOperationRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIRecoveryOperationRecord>) {
    using R = CLIRecoveryOperationRecord;
    return std::tuple{
        field("id", &R::id),
        field("snapshotID", &R::snapshotID),
        field("sourceID", &R::sourceID),
        field("kind", &R::kind),
        field("status", &R::status),
        field("message", &R::message),
        field("artifactPath", &R::artifactPath),
        field("createdAt", &R::createdAt),
        field("updatedAt", &R::updatedAt),
    };
}

/// One capture attempt.
struct CLICaptureAttemptRecord {
    UUID id;
    UUID sourceID;
    std::string candidatePath;
    std::string classifierVersion;
    Date firstSeenAt;
    std::optional<Date> stabilizedAt;
    std::string outcome;
    std::optional<std::string> failureReason;

    static CLICaptureAttemptRecord fromCaptureAttempt(const CaptureAttempt& attempt);

    bool operator==(const CLICaptureAttemptRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLICaptureAttemptRecord>) {
    using R = CLICaptureAttemptRecord;
    return std::tuple{
        field("id", &R::id),
        field("sourceID", &R::sourceID),
        field("candidatePath", &R::candidatePath),
        field("classifierVersion", &R::classifierVersion),
        field("firstSeenAt", &R::firstSeenAt),
        field("stabilizedAt", &R::stabilizedAt),
        field("outcome", &R::outcome),
        field("failureReason", &R::failureReason),
    };
}

/// One request of the broker's queue.
struct CLIProtectedActionRequestRecord {
    UUID id;
    std::string kind;
    std::optional<UUID> sourceID;
    std::optional<UUID> snapshotID;
    std::optional<UUID> recoveryOperationID;
    std::optional<UUID> cleanupRecordID;
    std::string status;
    Date createdAt;
    Date updatedAt;
    std::optional<std::string> errorMessage;

    static CLIProtectedActionRequestRecord fromRequest(const ProtectedActionRequest& request);

    bool operator==(const CLIProtectedActionRequestRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIProtectedActionRequestRecord>) {
    using R = CLIProtectedActionRequestRecord;
    return std::tuple{
        field("id", &R::id),
        field("kind", &R::kind),
        field("sourceID", &R::sourceID),
        field("snapshotID", &R::snapshotID),
        field("recoveryOperationID", &R::recoveryOperationID),
        field("cleanupRecordID", &R::cleanupRecordID),
        field("status", &R::status),
        field("createdAt", &R::createdAt),
        field("updatedAt", &R::updatedAt),
        field("errorMessage", &R::errorMessage),
    };
}

/// One row of the staging queue with the absolute path of its staged copy.
struct CLIStagedCandidateRecord {
    UUID id;
    UUID sourceID;
    std::string originalDisplayPath;
    std::string stagedRelativePath;
    std::string stagedPath;
    std::int64_t observedSize = 0;
    std::optional<Date> observedMtime;
    std::optional<std::string> sha256;
    std::string status;
    std::optional<std::string> claimedBy;
    std::optional<Date> claimedAt;
    std::int64_t attemptCount = 0;
    Date stagedAt;
    Date updatedAt;
    std::optional<Date> lastErrorAt;
    std::optional<std::string> errorMessage;

    /// `stagedPath` is `stagedRelativePath` inside `stagingDirectory`, as a file path (a leading
    /// slash of the stored path does not lead out of the folder).
    static CLIStagedCandidateRecord fromStagedCandidate(const StagedCandidate& candidate,
                                                        const std::filesystem::path& stagingDirectory);

    bool operator==(const CLIStagedCandidateRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIStagedCandidateRecord>) {
    using R = CLIStagedCandidateRecord;
    return std::tuple{
        field("id", &R::id),
        field("sourceID", &R::sourceID),
        field("originalDisplayPath", &R::originalDisplayPath),
        field("stagedRelativePath", &R::stagedRelativePath),
        field("stagedPath", &R::stagedPath),
        field("observedSize", &R::observedSize),
        field("observedMtime", &R::observedMtime),
        field("sha256", &R::sha256),
        field("status", &R::status),
        field("claimedBy", &R::claimedBy),
        field("claimedAt", &R::claimedAt),
        field("attemptCount", &R::attemptCount),
        field("stagedAt", &R::stagedAt),
        field("updatedAt", &R::updatedAt),
        field("lastErrorAt", &R::lastErrorAt),
        field("errorMessage", &R::errorMessage),
    };
}

/// One health event.
struct CLIHealthEventRecord {
    UUID id;
    std::optional<UUID> sourceID;
    std::string eventType;
    /// "info", "warning" or "error".
    std::string severity;
    std::string message;
    Date createdAt;

    static CLIHealthEventRecord fromHealthEvent(const HealthEvent& event);

    bool operator==(const CLIHealthEventRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHealthEventRecord>) {
    using R = CLIHealthEventRecord;
    return std::tuple{field("id", &R::id),
                      field("sourceID", &R::sourceID),
                      field("eventType", &R::eventType),
                      field("severity", &R::severity),
                      field("message", &R::message),
                      field("createdAt", &R::createdAt)};
}

/// The shared service state with the heartbeat ages and process liveness measured when the record
/// is made.
struct CLIServiceStateRecord {
    std::string aggregateStatus;
    std::string helperRegistrationState;
    std::optional<Date> lastHeartbeatAt;
    std::optional<std::int64_t> lastHeartbeatAgeSeconds;
    std::optional<std::string> lastStartupResult;
    std::optional<std::int64_t> helperPID;
    bool helperProcessAlive = false;
    std::optional<Date> brokerLastHeartbeatAt;
    std::optional<std::int64_t> brokerHeartbeatAgeSeconds;
    std::optional<std::string> brokerStartupResult;
    std::optional<std::int64_t> brokerPID;
    bool brokerProcessAlive = false;
    std::optional<std::string> brokerInstanceID;
    std::string brokerMode;

    /// Reads the clock (`heartbeatAgeSeconds`) and asks `liveness` whether the recorded processes,
    /// recorded at their heartbeats, still run.
    static CLIServiceStateRecord fromServiceState(
        const ServiceState& state, const Clock& clock = SystemClock::shared(),
        const ProcessLivenessProbe& liveness = ProcessLivenessProbe::system());

    bool operator==(const CLIServiceStateRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIServiceStateRecord>) {
    using R = CLIServiceStateRecord;
    return std::tuple{
        field("aggregateStatus", &R::aggregateStatus),
        field("helperRegistrationState", &R::helperRegistrationState),
        field("lastHeartbeatAt", &R::lastHeartbeatAt),
        field("lastHeartbeatAgeSeconds", &R::lastHeartbeatAgeSeconds),
        field("lastStartupResult", &R::lastStartupResult),
        field("helperPID", &R::helperPID),
        field("helperProcessAlive", &R::helperProcessAlive),
        field("brokerLastHeartbeatAt", &R::brokerLastHeartbeatAt),
        field("brokerHeartbeatAgeSeconds", &R::brokerHeartbeatAgeSeconds),
        field("brokerStartupResult", &R::brokerStartupResult),
        field("brokerPID", &R::brokerPID),
        field("brokerProcessAlive", &R::brokerProcessAlive),
        field("brokerInstanceID", &R::brokerInstanceID),
        field("brokerMode", &R::brokerMode),
    };
}

/// The helper's login-item registration state and the service state.
struct CLIHelperStatusResult {
    /// The raw value of a `HelperRegistrationState`.
    std::string registrationState;
    CLIServiceStateRecord serviceState;

    bool operator==(const CLIHelperStatusResult&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHelperStatusResult>) {
    using R = CLIHelperStatusResult;
    return std::tuple{field("registrationState", &R::registrationState),
                      field("serviceState", &R::serviceState)};
}

/// The tracked recovery files the system placed into Office folders.
struct CLICleanupSummaryRecord {
    std::string advisoryState;
    std::int64_t staleTrackedArtifactCount = 0;
    std::int64_t scheduledSoonCount = 0;
    std::int64_t requestedCount = 0;
    std::int64_t failedCount = 0;
    std::vector<UUID> affectedSourceIDs;
    bool hasNonReadySources = false;
    std::optional<Date> latestEligibleAt;
    /// Stale or failed artifacts; requested and soon-scheduled ones do not count.
    bool isActionable = false;

    static CLICleanupSummaryRecord fromCleanupSummary(const RecoveryArtifactCleanupSummary& summary);

    bool operator==(const CLICleanupSummaryRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLICleanupSummaryRecord>) {
    using R = CLICleanupSummaryRecord;
    return std::tuple{
        field("advisoryState", &R::advisoryState),
        field("staleTrackedArtifactCount", &R::staleTrackedArtifactCount),
        field("scheduledSoonCount", &R::scheduledSoonCount),
        field("requestedCount", &R::requestedCount),
        field("failedCount", &R::failedCount),
        field("affectedSourceIDs", &R::affectedSourceIDs),
        field("hasNonReadySources", &R::hasNonReadySources),
        field("latestEligibleAt", &R::latestEligibleAt),
        field("isActionable", &R::isActionable),
    };
}

struct PassedOverVersions;

/// The last account of the new versions the broker passed over, not copied, because the storage
/// volume had too little room (`PassedOverVersionsRecord`).
struct CLIStagingPassedOverRecord {
    std::int64_t count = 0;
    /// Of `count`, the versions passed over for their turn only.
    std::int64_t turnCount = 0;
    Date firstPassedOverAt;
    Date lastPassedOverAt;
    /// The recovery file of the last version passed over.
    std::string lastCandidatePath;
    /// Why: "room" (its copy would not keep the floor beside the copies under way) or "turn" (not
    /// beside the newest versions of the files waiting ahead of it, copied first).
    std::string lastPassedOverFor;
    /// The room the volume had then, and what its copy needed, more than that: the version, the
    /// copies under way, for its turn the newest versions of the files ahead of it (how many, how
    /// large), and the floor the staging keeps beside them.
    std::uint64_t availableBytes = 0;
    std::uint64_t neededBytes = 0;
    std::uint64_t copyBytes = 0;
    std::uint64_t bytesUnderWay = 0;
    std::int64_t filesAhead = 0;
    std::uint64_t bytesAhead = 0;
    std::uint64_t floorBytes = 0;
    /// The files whose newest version passed over is not copied yet.
    std::int64_t filesWaiting = 0;
    /// When copying went on again (every file passed over had its newest version copied); left out
    /// while one still waits.
    std::optional<Date> resumedAt;
    /// The account in words (`passedOverVersionsText`), as the doctor tells it.
    std::string message;

    static CLIStagingPassedOverRecord fromPassedOverVersions(const PassedOverVersions& versions);

    bool operator==(const CLIStagingPassedOverRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIStagingPassedOverRecord>) {
    using R = CLIStagingPassedOverRecord;
    return std::tuple{
        field("count", &R::count),
        field("turnCount", &R::turnCount),
        field("firstPassedOverAt", &R::firstPassedOverAt),
        field("lastPassedOverAt", &R::lastPassedOverAt),
        field("lastCandidatePath", &R::lastCandidatePath),
        field("lastPassedOverFor", &R::lastPassedOverFor),
        field("availableBytes", &R::availableBytes),
        field("neededBytes", &R::neededBytes),
        field("copyBytes", &R::copyBytes),
        field("bytesUnderWay", &R::bytesUnderWay),
        field("filesAhead", &R::filesAhead),
        field("bytesAhead", &R::bytesAhead),
        field("floorBytes", &R::floorBytes),
        field("filesWaiting", &R::filesWaiting),
        field("resumedAt", &R::resumedAt),
        field("message", &R::message),
    };
}

/// The account of the versions passed over in words: while files wait, that versions are being
/// passed over, how many (of them for their turn), the last one and why, with the numbers its copy
/// was weighed by (never "less" room than it had), and the files that wait; once copying went on,
/// when.
std::string passedOverVersionsText(const PassedOverVersions& versions);

/// Maintenance statistics.
struct CLIMaintenanceStatsRecord {
    std::int64_t estimatedMetadataDatabaseBytes = 0;
    std::int64_t blobCount = 0;
    std::int64_t blobBytes = 0;
    std::int64_t captureAttemptCount = 0;
    std::optional<Date> lastMaintenanceAt;
    std::optional<Date> lastBlobCompactionAt;

    static CLIMaintenanceStatsRecord fromMaintenanceStats(const MaintenanceStats& stats);

    bool operator==(const CLIMaintenanceStatsRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIMaintenanceStatsRecord>) {
    using R = CLIMaintenanceStatsRecord;
    return std::tuple{
        field("estimatedMetadataDatabaseBytes", &R::estimatedMetadataDatabaseBytes),
        field("blobCount", &R::blobCount),
        field("blobBytes", &R::blobBytes),
        field("captureAttemptCount", &R::captureAttemptCount),
        field("lastMaintenanceAt", &R::lastMaintenanceAt),
        field("lastBlobCompactionAt", &R::lastBlobCompactionAt),
    };
}

struct CLIRetentionMaintenanceSummaryRecord {
    std::int64_t captureAttemptsPruned = 0;
    std::int64_t healthEventsPruned = 0;
    std::int64_t recoveryOperationsPruned = 0;
    std::int64_t snapshotsPruned = 0;
    std::int64_t historiesDeleted = 0;

    static CLIRetentionMaintenanceSummaryRecord fromRetentionSummary(
        const RetentionMaintenanceSummary& summary);

    bool operator==(const CLIRetentionMaintenanceSummaryRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIRetentionMaintenanceSummaryRecord>) {
    using R = CLIRetentionMaintenanceSummaryRecord;
    return std::tuple{
        field("captureAttemptsPruned", &R::captureAttemptsPruned),
        field("healthEventsPruned", &R::healthEventsPruned),
        field("recoveryOperationsPruned", &R::recoveryOperationsPruned),
        field("snapshotsPruned", &R::snapshotsPruned),
        field("historiesDeleted", &R::historiesDeleted),
    };
}

struct CLIBlobCompactionSummaryRecord {
    std::int64_t orphanedBlobReferencesRemoved = 0;
    std::int64_t orphanedBlobFilesDeleted = 0;
    std::int64_t strayBlobFilesDeleted = 0;

    static CLIBlobCompactionSummaryRecord fromCompactionSummary(const BlobCompactionSummary& summary);

    bool operator==(const CLIBlobCompactionSummaryRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIBlobCompactionSummaryRecord>) {
    using R = CLIBlobCompactionSummaryRecord;
    return std::tuple{
        field("orphanedBlobReferencesRemoved", &R::orphanedBlobReferencesRemoved),
        field("orphanedBlobFilesDeleted", &R::orphanedBlobFilesDeleted),
        field("strayBlobFilesDeleted", &R::strayBlobFilesDeleted),
    };
}

/// One manual maintenance run: retention, then blob compaction.
struct CLIManualMaintenanceSummaryRecord {
    CLIRetentionMaintenanceSummaryRecord retention;
    CLIBlobCompactionSummaryRecord blobCompaction;

    static CLIManualMaintenanceSummaryRecord fromManualSummary(const ManualMaintenanceSummary& summary);

    bool operator==(const CLIManualMaintenanceSummaryRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIManualMaintenanceSummaryRecord>) {
    using R = CLIManualMaintenanceSummaryRecord;
    return std::tuple{field("retention", &R::retention), field("blobCompaction", &R::blobCompaction)};
}

struct CLIBlobStoreScanRecord {
    std::int64_t blobFileCount = 0;
    std::int64_t totalBytes = 0;
    Date scannedAt;

    static CLIBlobStoreScanRecord fromScanResult(const BlobStoreScanResult& result);

    bool operator==(const CLIBlobStoreScanRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIBlobStoreScanRecord>) {
    using R = CLIBlobStoreScanRecord;
    return std::tuple{field("blobFileCount", &R::blobFileCount), field("totalBytes", &R::totalBytes),
                      field("scannedAt", &R::scannedAt)};
}

/// One run of the legacy-history cleanup with its change flag and message.
struct CLIHistoryCleanupSummaryRecord {
    std::int64_t mergedHistoryCount = 0;
    std::int64_t deletedHistoryCount = 0;
    std::int64_t canonicalizedHistoryCount = 0;
    std::int64_t deletedTemplateHistoryCount = 0;
    bool didChange = false;
    std::string message;

    static CLIHistoryCleanupSummaryRecord fromHistoryCleanupSummary(const HistoryCleanupSummary& summary);

    bool operator==(const CLIHistoryCleanupSummaryRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIHistoryCleanupSummaryRecord>) {
    using R = CLIHistoryCleanupSummaryRecord;
    return std::tuple{
        field("mergedHistoryCount", &R::mergedHistoryCount),
        field("deletedHistoryCount", &R::deletedHistoryCount),
        field("canonicalizedHistoryCount", &R::canonicalizedHistoryCount),
        field("deletedTemplateHistoryCount", &R::deletedTemplateHistoryCount),
        field("didChange", &R::didChange),
        field("message", &R::message),
    };
}

struct CLIBrokerScanResultRecord {
    std::int64_t stagedCount = 0;
    std::int64_t managedArtifactsSkippedCount = 0;

    static CLIBrokerScanResultRecord fromScanResult(const BrokerScanResult& result);

    bool operator==(const CLIBrokerScanResultRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIBrokerScanResultRecord>) {
    using R = CLIBrokerScanResultRecord;
    return std::tuple{field("stagedCount", &R::stagedCount),
                      field("managedArtifactsSkippedCount", &R::managedArtifactsSkippedCount)};
}

}  // namespace inkvault
