/*
 * Turns the core's model values into the flat records that the command line prints. Each factory
 * copies the stored fields, turns enums into their raw text through `text`, and adds a few values
 * that are worked out at conversion time, such as heartbeat ages, process liveness or a full
 * staging path. Most records are filled by position, so the order of the values here has to follow
 * the order of the record's fields; two neighbours of the same type can be swapped without a
 * compile error. The second half builds the sentences about recovery file versions that the broker
 * passed over for want of room, and the same record carries both the numbers and that text.
 */
#include "InkvaultApp/cli/CLIRecords.hpp"

#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "platform/ISO8601.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

namespace {

// Works for any enum with a `rawValue` overload. The explicit conversion makes an owned string, so
// a record does not depend on storage behind the raw value.
std::string text(auto value) {
    return std::string(rawValue(value));
}

}  // namespace

// Of the bookmark only its presence is told, as a flag; its bytes stay out of the output.
// `isConfirmed()` is asked at conversion and stands beside the stored default flag as a separate
// answer.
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

// Flattens the history and its summary into one record: the identity and binding come from the
// nested history, the snapshot count and source kinds from the summary around it. The document
// bookmark is again reduced to whether there is one.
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

// Gives the staged file's place twice: as stored, relative to the staging folder, and joined with
// the folder the caller passes, which therefore has to be the one the candidate was staged in. The
// file itself is not looked at, so the path says nothing about whether it still exists.
CLIStagedCandidateRecord CLIStagedCandidateRecord::fromStagedCandidate(
    const StagedCandidate& candidate, const std::filesystem::path& stagingDirectory) {
    // `relative_path()` drops a leading root, because joining with an absolute path would replace
    // the staging folder altogether. With the folder /s, both "a/b" and "/a/b" give /s/a/b;
    // without this step the second would give /a/b.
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

// Reports the helper and the broker in the same way: the stored heartbeat, its age by `clock`, the
// pid, and whether that process still runs by `liveness`. Age and liveness are independent, so a
// live process can show an old heartbeat, and neither is judged here. Fields are set by name,
// unlike in the other factories.
CLIServiceStateRecord CLIServiceStateRecord::fromServiceState(const ServiceState& state, const Clock& clock,
                                                              const ProcessLivenessProbe& liveness) {
    CLIServiceStateRecord record;
    record.aggregateStatus = text(state.aggregateStatus);
    record.helperRegistrationState = text(state.helperRegistrationState);
    record.brokerMode = text(state.brokerMode);
    record.lastHeartbeatAt = state.lastHeartbeatAt;
    // Absent when there is no heartbeat or its age is out of range, and 0 for a time in the
    // future. A heartbeat 2.5 seconds old is reported as 3.
    record.lastHeartbeatAgeSeconds = heartbeatAgeSeconds(state.lastHeartbeatAt, clock);
    record.lastStartupResult = state.lastStartupResult;
    record.helperPID = state.helperPID;
    // Without a recorded pid the helper counts as not alive and the probe is not asked. The
    // heartbeat time goes along as the time the pid was recorded, so that a later process that was
    // given the same pid can be told from the helper.
    record.helperProcessAlive = state.helperPID.has_value() &&
                                liveness.isRecordedProcessAlive(*state.helperPID, state.lastHeartbeatAt);
    record.brokerLastHeartbeatAt = state.brokerLastHeartbeatAt;
    record.brokerHeartbeatAgeSeconds = heartbeatAgeSeconds(state.brokerLastHeartbeatAt, clock);
    record.brokerStartupResult = state.brokerStartupResult;
    record.brokerPID = state.brokerPID;
    // The broker is checked against its own heartbeat time, not the helper's: the two are recorded
    // separately, and mixing them would compare a pid with the wrong moment.
    record.brokerProcessAlive =
        state.brokerPID.has_value() &&
        liveness.isRecordedProcessAlive(*state.brokerPID, state.brokerLastHeartbeatAt);
    record.brokerInstanceID = state.brokerInstanceID;
    return record;
}

// The counts and times are copied as they are, while `isActionable()` is asked once here, so a
// reader of the output need not repeat the rule behind it.
CLICleanupSummaryRecord CLICleanupSummaryRecord::fromCleanupSummary(
    const RecoveryArtifactCleanupSummary& summary) {
    return CLICleanupSummaryRecord{text(summary.advisoryState), summary.staleTrackedArtifactCount,
                                   summary.scheduledSoonCount,  summary.requestedCount,
                                   summary.failedCount,         summary.affectedSourceIDs,
                                   summary.hasNonReadySources,  summary.latestEligibleAt,
                                   summary.isActionable()};
}

// Carries the raw numbers together with the finished sentence from `passedOverVersionsText`. Both
// come from the same `versions`, so the text cannot disagree with the fields. `neededBytes()` is
// computed at conversion, next to the parts that the text names: the copy, the copies under way
// and the floor.
CLIStagingPassedOverRecord CLIStagingPassedOverRecord::fromPassedOverVersions(
    const PassedOverVersions& versions) {
    return CLIStagingPassedOverRecord{versions.count,
                                      versions.turnCount,
                                      versions.firstPassedOverAt,
                                      versions.lastPassedOverAt,
                                      versions.lastCandidatePath,
                                      text(versions.lastPassedOverFor),
                                      versions.availableBytes,
                                      versions.neededBytes(),
                                      versions.copyBytes,
                                      versions.bytesUnderWay,
                                      versions.filesAhead,
                                      versions.bytesAhead,
                                      versions.floorBytes,
                                      versions.filesWaiting,
                                      versions.resumedAt,
                                      passedOverVersionsText(versions)};
}

namespace {

/// "<count> <noun>", with "s" added to the noun unless the count is 1.
std::string counted(std::int64_t count, const std::string& noun) {
    // Just appends an "s", so the noun has to form its plural that way, and its last word is the
    // one that changes: 1 gives "1 new version", 0 gives "0 new versions".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

/// Why the last version was passed over, with the numbers its copy was weighed by.
std::string passedOverCause(const PassedOverVersions& versions) {
    // The result is a clause that `passedOverVersionsText` places after a time and a comma and
    // closes with a full stop. Each branch therefore starts in lower case and ends without
    // punctuation.
    const std::string available = byteCountText(versions.availableBytes);
    switch (versions.lastPassedOverFor) {
        case PassedOverFor::room:
            // Has to come before the other two explanations, which both say that the free space
            // was less than something. With 1600 bytes free and 1500 needed, such a sentence would
            // be false; the refusal came from the file system.
            if (versions.availableBytes >= versions.neededBytes()) {
                // The room looked enough, and the file system refused the copy all the same.
                return "the file system refused its copy for want of room (it had " + available + " free)";
            }
            if (versions.copyBytes == 0 && versions.bytesUnderWay == 0) {
                // Nothing copied nor under way (an earlier version's record tells the floor alone).
                return "the storage volume had " + available + " free, less than the " +
                       byteCountText(versions.floorBytes) +
                       " kept free for your other programs and the captures under way";
            }
            // The general case names every part of the need, leaving out the copies under way when
            // they are 0. With 1200 free and a need of 1500, made of 300 for the copy, 200 under
            // way and a floor of 1000, all three parts appear in the brackets.
            return "the storage volume had " + available + " free, less than the " +
                   byteCountText(versions.neededBytes()) + " its copy needed (" +
                   byteCountText(versions.copyBytes) + " for the copy" +
                   (versions.bytesUnderWay > 0 ? ", " + byteCountText(versions.bytesUnderWay) +
                                                     " for the copies under way"
                                               : std::string()) +
                   " and the " + byteCountText(versions.floorBytes) +
                   " kept free for your other programs and the captures under way)";
        case PassedOverFor::turn:
            // No file is recorded ahead, so there is no count or size to name. The text falls back
            // to comparing the free space with the floor and says only that earlier files went
            // first.
            if (versions.filesAhead == 0) {
                return "for its turn: the storage volume had " + available + " free, more than the " +
                       byteCountText(versions.floorBytes) +
                       " kept free, and files passed over before it were copied first";
            }
            // Here the copy would have fitted by itself, but not together with the newest versions
            // of the files ahead of it. Their number and total size are given so that the reader
            // can see what the version waits behind.
            return "for its turn: the storage volume had " + available +
                   " free, room for its copy alone but not beside the newest versions of the " +
                   counted(versions.filesAhead, "file") + " passed over before it (" +
                   byteCountText(versions.bytesAhead) + "), which are copied first";
    }
    // Reached only for a value outside the two cases above; it leaves the cause empty instead of
    // running off the end of the function.
    return {};
}

}  // namespace

// Builds one of two texts. Once copying has resumed it is a closed account in the past tense, with
// the period and the time of resuming; until then it is a present warning with the last file, its
// cause and how many files still wait.
std::string passedOverVersionsText(const PassedOverVersions& versions) {
    // Shared by both texts. With a count of 3 and a turn count of 1 it reads "3 new versions of
    // recovery files (1 of them for their turn only)"; with a turn count of 0 the brackets are
    // left out.
    const std::string passed = counted(versions.count, "new version") + " of recovery files" +
                               (versions.turnCount > 0 ? " (" + std::to_string(versions.turnCount) +
                                                             " of them for their turn only)"
                                                       : std::string());
    // `resumedAt` alone decides that the episode is over. The cause and the number of waiting
    // files are left out here, because the text states that every file passed over has had its
    // newest version copied.
    if (versions.resumedAt) {
        return "The broker passed over " + passed + " from " + formatISO8601(versions.firstPassedOverAt) +
               " to " + formatISO8601(versions.lastPassedOverAt) +
               " for want of room on the storage volume; copying went on at " +
               formatISO8601(*versions.resumedAt) + ", once every file passed over had its newest version copied.";
    }
    // The single case is written out in full because the verb and the pronoun change too, not only
    // the noun that `counted` handles.
    const std::string waiting = versions.filesWaiting == 1
                                    ? "1 file waits for its newest version, copied as soon as it fits"
                                    : counted(versions.filesWaiting, "file") +
                                          " wait for their newest versions, each copied as soon as it fits";
    // Only this text names the last candidate's path and calls `passedOverCause`, so the cause
    // describes the latest version passed over and not the earlier ones in the count.
    return "New versions are being passed over, not copied: the broker has passed over " + passed + " since " +
           formatISO8601(versions.firstPassedOverAt) + "; the last, " + versions.lastCandidatePath + ", at " +
           formatISO8601(versions.lastPassedOverAt) + ", " + passedOverCause(versions) + ". " + waiting + ".";
}

// The blob count and total size are lifted out of the nested `blobReferenceStats`, so the printed
// record has a single level.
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

// Keeps the two halves of a manual run as nested records, each made by its own factory, so a
// change to the retention or compaction fields needs no change here.
CLIManualMaintenanceSummaryRecord CLIManualMaintenanceSummaryRecord::fromManualSummary(
    const ManualMaintenanceSummary& summary) {
    return CLIManualMaintenanceSummaryRecord{
        CLIRetentionMaintenanceSummaryRecord::fromRetentionSummary(summary.retention),
        CLIBlobCompactionSummaryRecord::fromCompactionSummary(summary.blobCompaction)};
}

CLIBlobStoreScanRecord CLIBlobStoreScanRecord::fromScanResult(const BlobStoreScanResult& result) {
    return CLIBlobStoreScanRecord{result.blobFileCount, result.totalBytes, result.scannedAt};
}

// `didChange()` and `userFacingMessage()` are evaluated here and stored, so the output carries the
// conclusion and its wording along with the counts.
CLIHistoryCleanupSummaryRecord CLIHistoryCleanupSummaryRecord::fromHistoryCleanupSummary(
    const HistoryCleanupSummary& summary) {
    return CLIHistoryCleanupSummaryRecord{
        summary.mergedHistoryCount,          summary.deletedHistoryCount, summary.canonicalizedHistoryCount,
        summary.deletedTemplateHistoryCount, summary.didChange(),         summary.userFacingMessage()};
}

// Passes on two counts, the staged files and the managed artifacts that were skipped; a scan that
// found neither still gives a record, with whatever zeros the result holds.
CLIBrokerScanResultRecord CLIBrokerScanResultRecord::fromScanResult(const BrokerScanResult& result) {
    return CLIBrokerScanResultRecord{result.stagedCount, result.managedArtifactsSkippedCount};
}

}  // namespace inkvault
