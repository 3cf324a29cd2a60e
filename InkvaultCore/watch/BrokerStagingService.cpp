#include "InkvaultCore/watch/BrokerStagingService.hpp"

#include <string>
#include <utility>
#include <vector>

#include "InkvaultCore/capture/StagingManager.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/watch/CandidateSelection.hpp"
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"
#include "InkvaultCore/watch/ProtectedFolderAccessLog.hpp"
#include "platform/Cancellation.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

bool isConfirmedAndEnabled(const RecoverySource& source) {
    return source.enabled && source.isConfirmed();
}

/// "<count> <noun>", with "s" added to the noun unless the count is 1.
std::string counted(std::int64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

BrokerStagingService::BrokerStagingService(
    StoragePaths storagePaths, RecoverySourceRepository recoverySourceRepository,
    StagedCandidateRepository stagedCandidateRepository, BookmarkAccessManager bookmarkAccessManager,
    CandidateClassifier candidateClassifier, HealthEventRepository healthEventRepository,
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger, const Clock& clock, UUIDSource& uuidSource,
    const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      stagedCandidateRepository_(std::move(stagedCandidateRepository)),
      bookmarkAccessManager_(std::move(bookmarkAccessManager)),
      candidateClassifier_(std::move(candidateClassifier)),
      healthEventRepository_(std::move(healthEventRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      clock_(clock),
      uuidSource_(uuidSource),
      fileManager_(fileManager) {}

std::filesystem::path BrokerStagingService::interruptedCopiesRecordURL() const {
    return storagePaths_.stagingDirectory() / InterruptedStagingRecord::fileName;
}

int BrokerStagingService::beginNotedCopy(const std::filesystem::path& candidateURL, const UUID& sourceID) {
    const auto status = itemStatus(candidateURL, fileManager_);
    if (!status) {
        return 0;  // the copy reports what became of the file
    }
    try {
        fileManager_.createDirectory(storagePaths_.stagingDirectory(), /*withIntermediateDirectories=*/true);
        return InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_)
            .beginCopy(candidateURL, sourceID, status->size, status->modificationDate);
    } catch (const std::exception& error) {
        // Without the note the copy still runs; only a broker ended during it goes uncounted.
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append("broker_staging_interruptions", HealthSeverity::warning,
                                       "A copy into the staging folder could not be noted as under way.",
                                       {{"candidate_path", candidateURL.native()}, {"error", error.what()}});
        }
        return 0;
    }
}

void BrokerStagingService::endNotedCopy(const std::filesystem::path& candidateURL) {
    try {
        InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_).endCopy(candidateURL);
    } catch (const std::exception& error) {
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append("broker_staging_interruptions", HealthSeverity::warning,
                                       "A finished copy into the staging folder could not be noted as ended.",
                                       {{"candidate_path", candidateURL.native()}, {"error", error.what()}});
        }
    }
}

void BrokerStagingService::recoverInterruptedCopies() {
    if (recoveredInterruptedCopies_.exchange(true)) {
        return;
    }
    try {
        for (const auto& entry :
             InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_).countInterruptedCopies()) {
            const std::string name = lastPathComponent(entry.candidatePath);
            const auto seconds = StagingInterruptionPolicy::stallLimit(entry.endings).count();
            log("broker_staging_interruptions",
                StagingInterruptionPolicy::isSetAside(entry.endings)
                    ? "A copy into the staging folder was cut short by the ending of its broker again; the "
                      "file is set aside."
                    : "A copy into the staging folder was cut short by the ending of its broker; the next "
                      "copy of the file may wait longer on the disk.",
                {{"candidate_path", entry.candidatePath},
                 {"endings", std::to_string(entry.endings)},
                 {"stall_limit_seconds", std::to_string(seconds)}});
            if (StagingInterruptionPolicy::isSetAside(entry.endings)) {
                appendHealthEvent(entry.sourceID, "staging_set_aside", HealthSeverity::warning,
                                  name + " is set aside: the broker was ended " +
                                      std::to_string(entry.endings) +
                                      " times while it copied this file into the staging folder (the disk "
                                      "may be too slow or failing). It is copied again once it changes; "
                                      "the other files go on being captured.");
            }
        }
    } catch (const std::exception& error) {
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append("broker_staging_interruptions", HealthSeverity::warning,
                                       "The copies that an ended broker left under way could not be counted.",
                                       {{"error", error.what()}});
        }
    }
    std::vector<std::string> removed;
    try {
        for (const auto& item :
             fileManager_.contentsOfDirectory(storagePaths_.stagingDirectory(), /*skipsHiddenFiles=*/true)) {
            const std::string name = lastPathComponent(item.native());
            if (!name.ends_with(".partial")) {
                continue;
            }
            try {
                fileManager_.removeFile(item);
                removed.push_back(name);
            } catch (const std::system_error& error) {
                if (diagnosticsLogger_) {
                    diagnosticsLogger_->append(
                        "broker_staging_interruptions", HealthSeverity::warning,
                        "An unfinished copy in the staging folder could not be removed.",
                        {{"path", item.native()}, {"error", error.what()}});
                }
            }
        }
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory && diagnosticsLogger_) {
            diagnosticsLogger_->append("broker_staging_interruptions", HealthSeverity::warning,
                                       "The staging folder could not be listed for unfinished copies.",
                                       {{"error", error.what()}});
        }
    }
    if (!removed.empty()) {
        std::string names;
        for (const auto& name : removed) {
            names += (names.empty() ? "" : ", ") + name;
        }
        log("broker_staging_interruptions",
            "Removed the unfinished copies that an ended broker left in the staging folder.",
            {{"removed_count", std::to_string(removed.size())}, {"removed_files", names}});
    }
}

std::optional<StagedCandidate> BrokerStagingService::copyIntoStaging(
    const std::filesystem::path& candidateURL, const UUID& sourceID, std::stop_token stopToken) {
    const int endings = beginNotedCopy(candidateURL, sourceID);
    if (StagingInterruptionPolicy::isSetAside(endings)) {
        return std::nullopt;
    }
    if (endings > 0) {
        // Its earlier copies were cut short: this one may wait longer on the disk before the
        // broker's heartbeat is withheld.
        allowCurrentWorkToStall(StagingInterruptionPolicy::stallLimit(endings));
    }
    struct NoteEnd {
        BrokerStagingService& service;
        const std::filesystem::path& candidate;
        ~NoteEnd() { service.endNotedCopy(candidate); }
    } noteEnd{*this, candidateURL};
    std::filesystem::path stagedURL;
    for (int attempt = 1;; ++attempt) {
        try {
            // Streams the candidate (opened without following a link, regular files only) into
            // "<name>.partial", syncs it, renames it without replacing and syncs the folder, so the
            // file is on the disk before its row exists; a failed or stopped copy, and one of a
            // candidate that changed meanwhile, leaves neither name behind.
            stagedURL =
                StagingManager(storagePaths_, uuidSource_, fileManager_).stageCopy(candidateURL, stopToken);
            break;
        } catch (const SourceChangedDuringCopyError&) {
            if (attempt >= changedCandidateCopyAttempts) {
                throw;
            }
        }
    }
    const auto candidateStatus = itemStatus(candidateURL, fileManager_);
    std::int64_t observedSize = 0;
    if (candidateStatus) {
        observedSize = candidateStatus->size;
    } else if (const auto copied = itemStatus(stagedURL, fileManager_)) {
        observedSize = copied->size;
    }
    StagedCandidate row;
    row.id = uuidSource_.next();
    row.sourceID = sourceID;
    row.originalDisplayPath = candidateURL.native();
    row.stagedRelativePath = lastPathComponent(stagedURL.native());
    row.observedSize = observedSize;
    row.observedMtime =
        candidateStatus ? std::optional<Date>(candidateStatus->modificationDate) : std::optional<Date>();
    row.status = StagedCandidateStatus::staged;
    row.attemptCount = 0;
    row.stagedAt = clock_.now();
    row.updatedAt = clock_.now();
    return row;
}

std::optional<StagedCandidate> BrokerStagingService::stageWatchedCandidate(
    const RecoverySource& source, const std::filesystem::path& candidateURL) {
    if (!isConfirmedAndEnabled(source) || candidateClassifier_.isInkvaultManagedArtifact(candidateURL) ||
        !candidateClassifier_.isLikelyRecoveryFile(candidateURL, source.sourceType)) {
        return std::nullopt;
    }
    const auto copied = copyIntoStaging(candidateURL, source.id);
    if (!copied) {
        return std::nullopt;
    }
    const StagedCandidate& row = *copied;
    stagedCandidateRepository_.insert(row);
    appendHealthEvent(source.id, "broker_watch_staged_candidate", HealthSeverity::info,
                      "Broker staged " + lastPathComponent(candidateURL.native()) + " for helper ingest.");
    log("broker_watch_staged_candidate",
        "Broker staged a watched recovery candidate into the shared staging queue.",
        {{"candidate_path", candidateURL.native()},
         {"source_id", source.id.uuidString()},
         {"staged_relative_path", row.stagedRelativePath}});
    return row;
}

BrokerScanResult BrokerStagingService::scanSourceNow(const UUID& sourceID, std::stop_token stopToken) {
    const auto interruption = recoverySourceRepository_.interruptStatementsOnStop(stopToken);
    const auto loaded = recoverySourceRepository_.source(sourceID);
    if (!loaded) {
        throw BrokerStagingServiceError();
    }
    const RecoverySource& source = *loaded;
    if (!isConfirmedAndEnabled(source)) {
        return {};
    }

    const auto access = bookmarkAccessManager_.acquireAccess(source, ProtectedFolderAccessReason::scanSource);
    if (!access) {
        recoverySourceRepository_.updateStatus(source.id, RecoverySourceStatus::needsPermission,
                                               "permission_denied", permissionDeniedMessage, std::nullopt,
                                               std::nullopt, std::nullopt);
        appendHealthEvent(source.id, "source_permission_denied", HealthSeverity::warning,
                          permissionDeniedMessage);
        return {};
    }
    const ProtectedFolderAccessLease lease(*access, source.id, ProtectedFolderAccessReason::scanSource,
                                           diagnosticsLogger_.get());

    const auto validation = bookmarkAccessManager_.validate(source, access->url, fileManager_);
    if (!validation.isUsable()) {
        recoverySourceRepository_.updateStatus(source.id, RecoverySourceStatus::needsAttention,
                                               validation.errorCode, validation.errorMessage, std::nullopt,
                                               std::nullopt, std::nullopt);
        return {};
    }
    const std::filesystem::path& folder = *validation.resolvedURL;
    recoverySourceRepository_.updateStatus(source.id, RecoverySourceStatus::processing, std::nullopt,
                                           std::nullopt, clock_.now(), std::nullopt, clock_.now());

    BrokerScanResult result;
    try {
        result = stageFolder(source, folder, stopToken);
    } catch (const CancellationError&) {
        // Stopped by its caller, not failed: what is queued stays queued, and the source is left
        // ready. The cancellation is what the caller learns, whatever becomes of this update.
        try {
            recoverySourceRepository_.updateStatus(source.id, RecoverySourceStatus::ready, std::nullopt,
                                                   std::nullopt, clock_.now(), std::nullopt, std::nullopt);
        } catch (...) {
        }
        throw;
    }
    recoverySourceRepository_.updateStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt,
                                           clock_.now(), std::nullopt, clock_.now());

    const std::string directoryPath = folder.native();
    const std::string sourceText = source.id.uuidString();
    if (result.stagedCount > 0) {
        appendHealthEvent(
            source.id, "broker_scan_staged_candidates", HealthSeverity::info,
            "Broker staged " + counted(result.stagedCount, "recovery file") + " for helper ingest.");
        log("broker_scan_staged_candidates",
            "Broker staged recovery candidates into the shared staging queue.",
            {{"directory_path", directoryPath},
             {"source_id", sourceText},
             {"staged_count", std::to_string(result.stagedCount)}});
    } else if (result.managedArtifactsSkippedCount > 0) {
        appendHealthEvent(
            source.id, "broker_scan_skipped_managed_artifacts", HealthSeverity::info,
            "Broker scan skipped " +
                counted(result.managedArtifactsSkippedCount, "Quillstash-managed recovery artifact") + ".");
        log("broker_scan_skipped_managed_artifacts",
            "Broker scan skipped Quillstash-managed artifacts instead of re-importing them.",
            {{"directory_path", directoryPath},
             {"managed_artifact_count", std::to_string(result.managedArtifactsSkippedCount)},
             {"source_id", sourceText}});
    } else {
        log("broker_scan_no_candidates", "Broker scan found no candidate recovery files to stage.",
            {{"directory_path", directoryPath}, {"source_id", sourceText}});
    }
    return result;
}

BrokerScanResult BrokerStagingService::stageFolder(const RecoverySource& source,
                                                   const std::filesystem::path& folder,
                                                   const std::stop_token& stopToken) {
    const auto listed = listCandidateEntries(folder, source.sourceType, fileManager_);
    BrokerScanResult result;
    for (const auto& file : listed) {
        if (candidateClassifier_.isInkvaultManagedArtifact(file)) {
            ++result.managedArtifactsSkippedCount;
        }
    }
    const auto selected = selectRecoveryCandidates(listed, source.sourceType, candidateClassifier_);
    for (const auto& candidate : selected) {
        throwIfStopRequested(stopToken);
        if (const auto row = copyIntoStaging(candidate, source.id, stopToken)) {
            stagedCandidateRepository_.insert(*row);
            ++result.stagedCount;
        }
    }
    return result;
}

void BrokerStagingService::appendHealthEvent(const UUID& sourceID, const std::string& eventType,
                                             HealthSeverity severity, const std::string& message) {
    healthEventRepository_.append(
        HealthEvent{uuidSource_.next(), sourceID, eventType, severity, message, clock_.now()});
}

void BrokerStagingService::log(std::string_view category, std::string_view message,
                               const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(category, HealthSeverity::info, message, details);
    }
}

}  // namespace inkvault
