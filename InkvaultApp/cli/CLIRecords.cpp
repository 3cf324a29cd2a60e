#include "InkvaultApp/cli/CLIRecords.hpp"

#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

namespace {

std::string text(auto value) {
    return std::string(rawValue(value));
}

}  // namespace

CLIRecoverySourceSummary CLIRecoverySourceSummary::fromRecoverySource(const RecoverySource& source) {
    return CLIRecoverySourceSummary{source.id,
                                    source.displayPath,
                                    text(source.sourceType),
                                    source.isUserConfirmedDefault,
                                    source.isConfirmed(),
                                    source.enabled,
                                    text(source.status),
                                    source.bookmarkData.has_value(),
                                    source.lastSuccessfulAccessAt,
                                    source.lastActivityAt,
                                    source.lastSnapshotAt,
                                    source.lastErrorCode,
                                    source.lastErrorMessage,
                                    source.createdAt,
                                    source.updatedAt};
}

CLIHistorySummaryRecord CLIHistorySummaryRecord::fromHistorySummary(const HistorySummary& summary) {
    const DocumentHistory& history = summary.history;
    return CLIHistorySummaryRecord{history.id,
                                   history.title,
                                   text(history.bindingState),
                                   history.lineageKey,
                                   history.canonicalDocumentPath,
                                   history.canonicalDocumentBookmark.has_value(),
                                   history.lastSnapshotAt,
                                   summary.snapshotCount,
                                   summary.sourceKinds};
}

CLISnapshotRecordSummary CLISnapshotRecordSummary::fromSnapshot(const SnapshotRecord& snapshot) {
    return CLISnapshotRecordSummary{snapshot.id,         snapshot.historyID,
                                    snapshot.blobSHA256, snapshot.sourceID,
                                    snapshot.sourceKind, snapshot.fileName,
                                    snapshot.acceptedAt, snapshot.observedSourceModificationAt,
                                    snapshot.byteSize,   snapshot.ingestVersion};
}

CLIRecoveryOperationRecord CLIRecoveryOperationRecord::fromRecoveryOperation(
    const RecoveryOperation& operation) {
    return CLIRecoveryOperationRecord{operation.id,           operation.snapshotID,   operation.sourceID,
                                      text(operation.kind),   text(operation.status), operation.message,
                                      operation.artifactPath, operation.createdAt,    operation.updatedAt};
}

CLICaptureAttemptRecord CLICaptureAttemptRecord::fromCaptureAttempt(const CaptureAttempt& attempt) {
    return CLICaptureAttemptRecord{
        attempt.id,          attempt.sourceID,     attempt.candidatePath, attempt.classifierVersion,
        attempt.firstSeenAt, attempt.stabilizedAt, text(attempt.outcome), attempt.failureReason};
}

CLIProtectedActionRequestRecord CLIProtectedActionRequestRecord::fromRequest(
    const ProtectedActionRequest& request) {
    return CLIProtectedActionRequestRecord{
        request.id,           text(request.kind),          request.sourceID,
        request.snapshotID,   request.recoveryOperationID, request.cleanupRecordID,
        text(request.status), request.createdAt,           request.updatedAt,
        request.errorMessage};
}

CLIStagedCandidateRecord CLIStagedCandidateRecord::fromStagedCandidate(
    const StagedCandidate& candidate, const std::filesystem::path& stagingDirectory) {
    const auto stagedPath =
        stagingDirectory / std::filesystem::path(candidate.stagedRelativePath).relative_path();
    return CLIStagedCandidateRecord{candidate.id,
                                    candidate.sourceID,
                                    candidate.originalDisplayPath,
                                    candidate.stagedRelativePath,
                                    stagedPath.string(),
                                    candidate.observedSize,
                                    candidate.observedMtime,
                                    candidate.sha256,
                                    text(candidate.status),
                                    candidate.claimedBy,
                                    candidate.claimedAt,
                                    candidate.attemptCount,
                                    candidate.stagedAt,
                                    candidate.updatedAt,
                                    candidate.lastErrorAt,
                                    candidate.errorMessage};
}

CLIHealthEventRecord CLIHealthEventRecord::fromHealthEvent(const HealthEvent& event) {
    return CLIHealthEventRecord{event.id,      event.sourceID, event.eventType, text(event.severity),
                                event.message, event.createdAt};
}

CLIServiceStateRecord CLIServiceStateRecord::fromServiceState(const ServiceState& state, const Clock& clock,
                                                              const ProcessLivenessProbe& liveness) {
    CLIServiceStateRecord record;
    record.aggregateStatus = text(state.aggregateStatus);
    record.helperRegistrationState = text(state.helperRegistrationState);
    record.brokerMode = text(state.brokerMode);
    record.lastHeartbeatAt = state.lastHeartbeatAt;
    record.lastHeartbeatAgeSeconds = heartbeatAgeSeconds(state.lastHeartbeatAt, clock);
    record.lastStartupResult = state.lastStartupResult;
    record.helperPID = state.helperPID;
    record.helperProcessAlive = state.helperPID.has_value() &&
                                liveness.isRecordedProcessAlive(*state.helperPID, state.lastHeartbeatAt);
    record.brokerLastHeartbeatAt = state.brokerLastHeartbeatAt;
    record.brokerHeartbeatAgeSeconds = heartbeatAgeSeconds(state.brokerLastHeartbeatAt, clock);
    record.brokerStartupResult = state.brokerStartupResult;
    record.brokerPID = state.brokerPID;
    record.brokerProcessAlive =
        state.brokerPID.has_value() &&
        liveness.isRecordedProcessAlive(*state.brokerPID, state.brokerLastHeartbeatAt);
    record.brokerInstanceID = state.brokerInstanceID;
    return record;
}

CLICleanupSummaryRecord CLICleanupSummaryRecord::fromCleanupSummary(
    const RecoveryArtifactCleanupSummary& summary) {
    return CLICleanupSummaryRecord{text(summary.advisoryState), summary.staleTrackedArtifactCount,
                                   summary.scheduledSoonCount,  summary.requestedCount,
                                   summary.failedCount,         summary.affectedSourceIDs,
                                   summary.hasNonReadySources,  summary.latestEligibleAt,
                                   summary.isActionable()};
}

CLIStagingPassedOverRecord CLIStagingPassedOverRecord::fromPassedOverVersions(
    const PassedOverVersions& versions) {
    return CLIStagingPassedOverRecord{versions.count,
                                      versions.firstPassedOverAt,
                                      versions.lastPassedOverAt,
                                      versions.lastCandidatePath,
                                      versions.availableBytes,
                                      versions.floorBytes,
                                      versions.filesWaiting,
                                      versions.resumedAt};
}

CLIMaintenanceStatsRecord CLIMaintenanceStatsRecord::fromMaintenanceStats(const MaintenanceStats& stats) {
    return CLIMaintenanceStatsRecord{stats.estimatedMetadataDatabaseBytes,
                                     stats.blobReferenceStats.blobCount,
                                     stats.blobReferenceStats.totalBytes,
                                     stats.captureAttemptCount,
                                     stats.lastMaintenanceAt,
                                     stats.lastBlobCompactionAt};
}

CLIRetentionMaintenanceSummaryRecord CLIRetentionMaintenanceSummaryRecord::fromRetentionSummary(
    const RetentionMaintenanceSummary& summary) {
    return CLIRetentionMaintenanceSummaryRecord{summary.captureAttemptsPruned, summary.healthEventsPruned,
                                                summary.recoveryOperationsPruned, summary.snapshotsPruned,
                                                summary.historiesDeleted};
}

CLIBlobCompactionSummaryRecord CLIBlobCompactionSummaryRecord::fromCompactionSummary(
    const BlobCompactionSummary& summary) {
    return CLIBlobCompactionSummaryRecord{summary.orphanedBlobReferencesRemoved,
                                          summary.orphanedBlobFilesDeleted, summary.strayBlobFilesDeleted};
}

CLIManualMaintenanceSummaryRecord CLIManualMaintenanceSummaryRecord::fromManualSummary(
    const ManualMaintenanceSummary& summary) {
    return CLIManualMaintenanceSummaryRecord{
        CLIRetentionMaintenanceSummaryRecord::fromRetentionSummary(summary.retention),
        CLIBlobCompactionSummaryRecord::fromCompactionSummary(summary.blobCompaction)};
}

CLIBlobStoreScanRecord CLIBlobStoreScanRecord::fromScanResult(const BlobStoreScanResult& result) {
    return CLIBlobStoreScanRecord{result.blobFileCount, result.totalBytes, result.scannedAt};
}

CLIHistoryCleanupSummaryRecord CLIHistoryCleanupSummaryRecord::fromHistoryCleanupSummary(
    const HistoryCleanupSummary& summary) {
    return CLIHistoryCleanupSummaryRecord{
        summary.mergedHistoryCount,          summary.deletedHistoryCount, summary.canonicalizedHistoryCount,
        summary.deletedTemplateHistoryCount, summary.didChange(),         summary.userFacingMessage()};
}

CLIBrokerScanResultRecord CLIBrokerScanResultRecord::fromScanResult(const BrokerScanResult& result) {
    return CLIBrokerScanResultRecord{result.stagedCount, result.managedArtifactsSkippedCount};
}

}  // namespace inkvault
