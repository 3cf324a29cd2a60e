#include "InkvaultCore/watch/BrokerStagingService.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/capture/StagingManager.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/watch/CandidateSelection.hpp"
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"
#include "InkvaultCore/watch/ProtectedFolderAccessLog.hpp"
#include "platform/Cancellation.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/ISO8601.hpp"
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
    const FileManager& fileManager, Sleeper& sleeper)
    : storagePaths_(std::move(storagePaths)),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      stagedCandidateRepository_(std::move(stagedCandidateRepository)),
      bookmarkAccessManager_(std::move(bookmarkAccessManager)),
      candidateClassifier_(std::move(candidateClassifier)),
      healthEventRepository_(std::move(healthEventRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      clock_(clock),
      uuidSource_(uuidSource),
      fileManager_(fileManager),
      sleeper_(sleeper) {}

std::filesystem::path BrokerStagingService::interruptedCopiesRecordURL() const {
    return storagePaths_.stagingDirectory() / InterruptedStagingRecord::fileName;
}

std::optional<std::filesystem::path> BrokerStagingService::recoveryFileOfStagedCopy(
    const std::filesystem::path& stagedCopy) const {
    std::string name = stagedCopy.filename().native();
    if (name.ends_with(".partial")) {
        name.resize(name.size() - std::string_view(".partial").size());
    }
    try {
        for (const auto& entry : InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_).load()) {
            if (entry.underWay && entry.stagedName == name) {
                return std::filesystem::path(entry.candidatePath);
            }
        }
    } catch (const std::exception&) {
        // Unreadable: the staged copy is all that can be named.
    }
    return std::nullopt;
}

InterruptedStagingRecord::Begun BrokerStagingService::beginNotedCopy(
    const std::filesystem::path& candidateURL, const UUID& sourceID, const std::string& stagedName,
    bool tryNow) {
    const auto status = itemStatus(candidateURL, fileManager_);
    if (!status) {
        return {};  // the copy reports what became of the file
    }
    try {
        return InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_)
            .beginCopy(candidateURL, sourceID, status->size, status->modificationDate, stagedName,
                       clock_.now(), tryNow);
    } catch (const std::exception& error) {
        // Without the note the copy still runs; only a broker ended during it goes uncounted.
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append("broker_staging_interruptions", HealthSeverity::warning,
                                       "A copy into the staging folder could not be noted as under way.",
                                       {{"candidate_path", candidateURL.native()}, {"error", error.what()}});
        }
        return {};
    }
}

void BrokerStagingService::endNotedCopy(const std::filesystem::path& candidateURL, bool succeeded) {
    try {
        InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_).endCopy(candidateURL, succeeded);
    } catch (const std::exception& error) {
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append("broker_staging_interruptions", HealthSeverity::warning,
                                       "A finished copy into the staging folder could not be noted as ended.",
                                       {{"candidate_path", candidateURL.native()}, {"error", error.what()}});
        }
    }
}

namespace {

/// "5 minutes", "1 hour 20 minutes", "4 hours".
std::string durationText(std::chrono::seconds duration) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
    if (minutes < 60) {
        return counted(minutes, "minute");
    }
    std::string text = counted(minutes / 60, "hour");
    if (minutes % 60 != 0) {
        text += ' ';
        text += counted(minutes % 60, "minute");
    }
    return text;
}

/// Whether the file at `path` is still the one noted: same size and modification time.
bool isSameFile(const std::filesystem::path& path, const InterruptedStagingEntry& entry,
                const FileManager& files) {
    const auto status = itemStatus(path, files);
    return status && status->size == entry.size && status->modificationDate == entry.modificationDate;
}

}  // namespace

InterruptedCopyFate BrokerStagingService::settleEndedCopy(const InterruptedStagingEntry& entry) {
    // The name comes from a file of the storage root: only a queue file name forms a path in it.
    if (entry.stagedName.empty() || !SnapshotIngestor::isStagingQueueFileName(entry.stagedName)) {
        return InterruptedCopyFate::cutShort;
    }
    const std::filesystem::path stagedURL = storagePaths_.stagingDirectory() / entry.stagedName;
    const RuntimeDiagnosticsLogger::Details details{{"candidate_path", entry.candidatePath},
                                                    {"source_id", entry.sourceID.uuidString()},
                                                    {"staged_relative_path", entry.stagedName}};
    try {
        if (stagedCandidateRepository_.namesStagedFile(entry.stagedName)) {
            return InterruptedCopyFate::finished;  // queued before its broker ended
        }
        const auto staged = itemStatus(stagedURL, fileManager_);
        if (!staged || !staged->isRegularFile()) {
            return InterruptedCopyFate::cutShort;
        }
        // Only a complete copy, verified against its file and synced, gets the queue's name, so this
        // one is a version in hand, whatever its recovery file has become since (a changed file is
        // a new version, copied as such). The note tells the file's size and modification time
        // from right before the copy: they are the copy's own when its size agrees.
        const bool sameAsNoted = staged->size == entry.size;
        StagedCandidate row;
        row.id = uuidSource_.next();
        row.sourceID = entry.sourceID;
        row.originalDisplayPath = entry.candidatePath;
        row.stagedRelativePath = entry.stagedName;
        row.observedSize = staged->size;
        row.observedMtime = sameAsNoted ? std::optional<Date>(entry.modificationDate) : std::nullopt;
        row.status = StagedCandidateStatus::staged;
        row.attemptCount = 0;
        row.stagedAt = clock_.now();
        row.updatedAt = clock_.now();
        try {
            stagedCandidateRepository_.insert(row);
        } catch (const MetadataStoreError& error) {
            if (!error.isBusy()) {
                throw;
            }
            // Queued before this broker's first copy, and its note stays under way meanwhile.
            keepRowInHand(row);
            log("broker_staging_interruptions",
                "A copy that an ended broker had finished in the staging folder is kept: the database is "
                "held, and its row is queued once it takes it.",
                details);
            return InterruptedCopyFate::stillInHand;
        }
        log("broker_staging_interruptions",
            sameAsNoted && isSameFile(entry.candidatePath, entry, fileManager_)
                ? "A copy that an ended broker had finished in the staging folder was queued: its recovery "
                  "file is unchanged since."
                : "A copy that an ended broker had finished in the staging folder was queued: its recovery "
                  "file changed or is gone since, and its new version is copied as such.",
            details);
        return InterruptedCopyFate::finished;
    } catch (const std::exception& error) {
        // Counted as cut short: the candidate is copied again; a staged file left behind is an
        // orphan that the start-up maintenance removes.
        auto failed = details;
        failed.emplace("error", error.what());
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append("broker_staging_interruptions", HealthSeverity::warning,
                                       "A copy that an ended broker had finished could not be settled.",
                                       failed);
        }
        return InterruptedCopyFate::cutShort;
    }
}

void BrokerStagingService::reportInterruption(const InterruptedStagingEntry& entry) {
    const bool setAside = StagingInterruptionPolicy::isSetAside(entry.endings);
    RuntimeDiagnosticsLogger::Details details{
        {"candidate_path", entry.candidatePath},
        {"endings", std::to_string(entry.endings)},
        {"stall_limit_seconds",
         std::to_string(StagingInterruptionPolicy::stallLimit(entry.endings).count())}};
    if (setAside && entry.nextTryAt) {
        details.emplace("next_try_at", formatISO8601(*entry.nextTryAt));
    }
    log("broker_staging_interruptions",
        setAside
            ? "A copy into the staging folder was cut short by the ending of its broker again; the file is "
              "set aside until its next try."
            : "A copy into the staging folder was cut short by the ending of its broker; the next copy of "
              "the file may wait longer on the disk.",
        details);
    if (!setAside) {
        return;
    }
    // Its next try was set to this pause from now when its ending was counted.
    const auto delay = StagingInterruptionPolicy::retryDelay(entry.tries);
    appendHealthEvent(entry.sourceID, "staging_set_aside", HealthSeverity::warning,
                      lastPathComponent(entry.candidatePath) + " is set aside: the broker was ended " +
                          std::to_string(entry.endings) +
                          " times while it copied this file into the staging folder (the disk may be too "
                          "slow or failing). It is tried again in " +
                          durationText(delay) +
                          ", at once when its folder is scanned, and as a new version once it changes; the "
                          "other files go on being captured.");
}

void BrokerStagingService::recoverInterruptedCopies() {
    if (recoveredInterruptedCopies_.exchange(true)) {
        return;
    }
    try {
        const auto endedNow =
            InterruptedStagingRecord(interruptedCopiesRecordURL(), fileManager_)
                .countInterruptedCopies(
                    clock_.now(), [this](const auto& entry) { return settleEndedCopy(entry); },
                    [this](const auto& entry) {
                        return isSameFile(entry.candidatePath, entry, fileManager_);
                    });
        for (const auto& entry : endedNow) {
            reportInterruption(entry);
        }
    } catch (const std::exception& error) {
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append("broker_staging_interruptions", HealthSeverity::warning,
                                       "The copies that an ended broker left under way could not be counted.",
                                       {{"error", error.what()}});
        }
    }
    removeUnfinishedCopies();
}

void BrokerStagingService::removeUnfinishedCopies() {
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

StagedCandidate BrokerStagingService::stageCandidate(const std::filesystem::path& candidateURL,
                                                     const UUID& sourceID, bool tryNow,
                                                     std::stop_token copyStopToken,
                                                     std::stop_token queueStopToken) {
    // A version already in hand goes into the queue before another copy is begun (and before its
    // note, which would take the place of the one the version in hand still needs).
    queueRowsInHand(queueStopToken);
    const StagingManager staging(storagePaths_, uuidSource_, fileManager_);
    const std::filesystem::path stagedURL = staging.newCopyURL(candidateURL);
    const std::string stagedName = lastPathComponent(stagedURL.native());
    const auto begun = beginNotedCopy(candidateURL, sourceID, stagedName, tryNow);
    if (begun.setAsideUntil) {
        throw CandidateDeferred(*begun.setAsideUntil);
    }
    if (begun.endings > 0) {
        // Its earlier copies were cut short: this one may wait longer on the disk before the
        // broker's heartbeat is withheld.
        allowCurrentWorkToStall(StagingInterruptionPolicy::stallLimit(begun.endings));
    }
    // The note is taken back once the row is queued, or the copy has failed: a broker ended in
    // between leaves it under way, with the staged name that tells the next broker what it left.
    // A copy whose row is still to be queued keeps its note (`kept`).
    struct NoteEnd {
        BrokerStagingService& service;
        const std::filesystem::path& candidate;
        bool succeeded = false;
        bool kept = false;
        ~NoteEnd() {
            if (!kept) {
                service.endNotedCopy(candidate, succeeded);
            }
        }
    } noteEnd{*this, candidateURL};
    FileStatus copied;
    for (int attempt = 1;; ++attempt) {
        try {
            // Streams the candidate (opened without following a link, regular files only) into
            // "<name>.partial", syncs it, renames it without replacing and syncs the folder, so the
            // file is on the disk before its row exists; a failed or stopped copy, and one of a
            // candidate that changed meanwhile, leaves neither name behind (so the next attempt
            // may use the same name).
            copied = staging.stageCopy(candidateURL, stagedURL, copyStopToken);
            break;
        } catch (const SourceChangedDuringCopyError&) {
            if (attempt >= changedCandidateCopyAttempts) {
                throw;
            }
        }
    }
    // The row tells of the version in the copy: the size and modification time that held while it
    // was copied, whatever the file has become since.
    StagedCandidate row;
    row.id = uuidSource_.next();
    row.sourceID = sourceID;
    row.originalDisplayPath = candidateURL.native();
    row.stagedRelativePath = stagedName;
    row.observedSize = copied.size;
    row.observedMtime = copied.modificationDate;
    row.status = StagedCandidateStatus::staged;
    row.attemptCount = 0;
    row.stagedAt = clock_.now();
    row.updatedAt = clock_.now();
    try {
        insertWhileBusy(row, queueStopToken);
    } catch (const CancellationError&) {
        // Stopped while the database was held: the copy is a whole version in hand, so it stays,
        // with its note, and its row is queued before this service's next copy, or by the next
        // broker that finds the note.
        noteEnd.kept = true;
        keepRowInHand(row);
        throw;
    }
    noteEnd.succeeded = true;
    return row;
}

void BrokerStagingService::insertWhileBusy(const StagedCandidate& row, const std::stop_token& stopToken) {
    bool toldBusy = false;
    for (;;) {
        throwIfStopRequested(stopToken);
        try {
            // Waits for the holder up to the store's busy timeout and goes on as soon as it lets go
            // (or has been ended); a stop interrupts the wait (the repositories share one store).
            const auto interruption = recoverySourceRepository_.interruptStatementsOnStop(stopToken);
            stagedCandidateRepository_.insert(row);
            if (toldBusy) {
                log("broker_staging_busy", "A staged copy kept while the database was held was queued.",
                    {{"candidate_path", row.originalDisplayPath},
                     {"staged_relative_path", row.stagedRelativePath}});
            }
            return;
        } catch (const MetadataStoreError& error) {
            throwIfStopRequested(stopToken);
            if (!error.isBusy()) {
                throw;
            }
            if (!toldBusy && diagnosticsLogger_) {
                toldBusy = true;
                diagnosticsLogger_->append(
                    "broker_staging_busy", HealthSeverity::warning,
                    "The database is held by another process: a staged copy is kept and its row is "
                    "queued once the database takes it.",
                    {{"candidate_path", row.originalDisplayPath},
                     {"error", error.what()},
                     {"staged_relative_path", row.stagedRelativePath}});
            }
        }
        // Waiting for another process is no stall of this broker's own work.
        const WorkProgress::Wait waiting;
        if (!sleeper_.sleep(busyRetryPause, stopToken)) {
            throw CancellationError();
        }
    }
}

void BrokerStagingService::keepRowInHand(const StagedCandidate& row) {
    const std::lock_guard lock(rowsInHandMutex_);
    rowsInHand_.push_back(row);
}

void BrokerStagingService::queueRowsInHand(const std::stop_token& stopToken) {
    for (;;) {
        std::optional<StagedCandidate> row;
        {
            const std::lock_guard lock(rowsInHandMutex_);
            if (rowsInHand_.empty()) {
                return;
            }
            row = std::move(rowsInHand_.front());
            rowsInHand_.erase(rowsInHand_.begin());
        }
        try {
            insertWhileBusy(*row, stopToken);
        } catch (...) {
            // Still in hand, with its note: tried again before the next copy.
            keepRowInHand(*row);
            throw;
        }
        endNotedCopy(row->originalDisplayPath, /*succeeded=*/true);
    }
}

std::optional<StagedCandidate> BrokerStagingService::stageWatchedCandidate(
    const RecoverySource& source, const std::filesystem::path& candidateURL, std::stop_token stopToken) {
    if (!isConfirmedAndEnabled(source) || candidateClassifier_.isInkvaultManagedArtifact(candidateURL) ||
        !candidateClassifier_.isLikelyRecoveryFile(candidateURL, source.sourceType)) {
        return std::nullopt;
    }
    // The copy itself runs to its end: a change of the file that replaces this task is a new
    // version, staged as such, while this one is already being read.
    const StagedCandidate row =
        stageCandidate(candidateURL, source.id, /*tryNow=*/false, /*copyStopToken=*/{}, std::move(stopToken));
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
        // A scan is asked for: a candidate set aside is tried now too.
        (void)stageCandidate(candidate, source.id, /*tryNow=*/true, stopToken, stopToken);
        ++result.stagedCount;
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
