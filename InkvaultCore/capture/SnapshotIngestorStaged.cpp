// The staged-candidate road of the snapshot ingestor and the preview writing both roads share.

#include <limits>
#include <system_error>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

constexpr std::size_t uuidTextLength = 36;

SnapshotPreview placeholderPreview(const SnapshotRecord& snapshot, std::string_view notice, Date now) {
    return SnapshotPreview{
        .snapshotID = snapshot.id,
        .generatorVersion = std::string(PreviewExtractor::generatorVersion),
        .kind = SnapshotPreviewKind::unreadable,
        .plainText = std::nullopt,
        .notice = std::string(notice),
        .sourceFormat = SnapshotPreviewSourceFormat::unknown,
        .generatedAt = now,
    };
}

}  // namespace

bool SnapshotIngestor::isStagingQueueFileName(std::string_view name) {
    if (name.size() < uuidTextLength) {
        return false;
    }
    const std::string_view uuidText = name.substr(0, uuidTextLength);
    if (const auto id = UUID::fromString(uuidText); !id || id->uuidString() != uuidText) {
        return false;
    }
    const std::string_view rest = name.substr(uuidTextLength);
    if (rest.empty()) {
        return true;
    }
    return rest.size() > 1 && rest.front() == '.' &&
           rest.substr(1).find_first_of(std::string_view("./\0", 3)) == std::string_view::npos;
}

std::string SnapshotIngestor::ingestStagedCandidate(const StagedCandidate& candidate) {
    const std::optional<RecoverySource> found = recoverySourceRepository_.source(candidate.sourceID);
    if (!found) {
        throw DomainError(std::string(errorDomain), sourceNotFound,
                          "The staged candidate's recovery source could not be found.");
    }
    const RecoverySource& source = *found;
    // The row comes from the database that every process shares, and the ingestor moves or deletes
    // the file it names: only a name the staging queue writes may form a path inside `Staging`.
    if (!isStagingQueueFileName(candidate.stagedRelativePath)) {
        throw DomainError(std::string(errorDomain), invalidStagedFileName,
                          "The staged candidate's file name is not one the staging queue writes: \"" +
                              candidate.stagedRelativePath + "\".");
    }
    const std::filesystem::path stagedURL = storagePaths_.stagingDirectory() / candidate.stagedRelativePath;
    try {
        (void)fileManager_.itemStatus(stagedURL);
    } catch (const std::system_error& error) {
        // Only a file that is not there is missing for every later attempt; any other failure of
        // the lookup (an I/O error) is thrown as it came, so the row is offered again.
        if (error.code() == std::errc::no_such_file_or_directory) {
            throw DomainError(std::string(errorDomain), stagedFileMissing,
                              "The staged candidate file is missing.");
        }
        throw;
    }
    const std::filesystem::path candidateURL(candidate.originalDisplayPath);
    const std::string candidateName = lastPathComponent(candidate.originalDisplayPath);
    std::string classifierVersion = candidateClassifier_.version();
    classifierVersion += stagedClassifierVersionSuffix;
    // A row whose last ingest met a held database goes on with the attempt that ingest opened.
    std::optional<UUID> openAttempt;
    {
        const std::lock_guard lock(attemptsMutex_);
        if (const auto kept = attemptsWaitingForDatabase_.find(candidate.id);
            kept != attemptsWaitingForDatabase_.end()) {
            openAttempt = kept->second;
            attemptsWaitingForDatabase_.erase(kept);
        }
    }
    const UUID attemptID =
        openAttempt ? *openAttempt
                    : captureAttemptRepository_
                          .recordScheduled(source.id, candidate.originalDisplayPath, classifierVersion)
                          .id;

    std::optional<SnapshotRecord> snapshot;
    ContentHash hash;
    bool wasNewBlob = false;
    try {
        updateSource(source.id, SourceUpdate::start);
        captureAttemptRepository_.markStabilized(attemptID);
        {
            StoredContent content = hashBindAndStore(stagedURL, candidateURL, source, std::nullopt);
            snapshot = commitSnapshot(
                content, {source, candidateName, candidate.observedMtime, attemptID, &candidate});
            hash = content.hash;
            wasNewBlob = content.blob.wasNewBlob;
        }
    } catch (...) {
        if (isBusyStoreFailure(std::current_exception())) {
            // Another process holds the database: the version waits in its row, not failed, and
            // the row's next ingest finishes this attempt.
            const std::lock_guard lock(attemptsMutex_);
            attemptsWaitingForDatabase_.insert_or_assign(candidate.id, attemptID);
            throw;
        }
        const std::string attemptText = attemptID.uuidString();
        const std::string sourceID = source.id.uuidString();
        handleFailure(std::current_exception(),
                      FailureReport{
                          .attemptID = attemptID,
                          .sourceID = source.id,
                          .candidateName = candidateName,
                          .cancelledMessage = "Cancelled ingest of staged recovery candidate.",
                          .cancelledDetails = {{"attempt_id", attemptText},
                                               {"candidate_path", candidate.originalDisplayPath},
                                               {"source_id", sourceID},
                                               {"staged_relative_path", candidate.stagedRelativePath}},
                          .failedMessage = "Failed to capture staged recovery candidate.",
                          .failedDetails = {{"attempt_id", attemptText},
                                            {"candidate_path", candidate.originalDisplayPath},
                                            {"source_id", sourceID},
                                            {"source_path", source.displayPath},
                                            {"staged_relative_path", candidate.stagedRelativePath}},
                      });
    }
    const RuntimeDiagnosticsLogger::Details details{{"attempt_id", attemptID.uuidString()},
                                                    {"candidate_path", candidate.originalDisplayPath},
                                                    {"source_id", source.id.uuidString()},
                                                    {"staged_relative_path", candidate.stagedRelativePath}};
    // Only now is the queued version safe in the store (and its row settled). Until here the staged
    // file stays at every way out, so that a later attempt finds it: it may be the version's only copy.
    removeStagedFileAfterCommit(stagedURL, details);
    completeCapture(snapshot, wasNewBlob, source, candidateName, details);
    return hash.sha256;
}

void SnapshotIngestor::discardStagedFile(const StagedCandidate& candidate) {
    // The name comes from the shared database: only a queue file name forms a path in `Staging`.
    if (!isStagingQueueFileName(candidate.stagedRelativePath)) {
        return;
    }
    try {
        fileManager_.removeFile(storagePaths_.stagingDirectory() / candidate.stagedRelativePath);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            throw;
        }
    }
}

std::int64_t SnapshotIngestor::discardSettledStagedFiles() {
    const std::filesystem::path staging = storagePaths_.stagingDirectory();
    std::vector<std::string> names;
    try {
        for (const auto& entry : fileManager_.contentsOfDirectory(staging, /*skipsHiddenFiles=*/true)) {
            if (std::string name = entry.filename().string(); isStagingQueueFileName(name)) {
                names.push_back(std::move(name));
            }
        }
    } catch (const std::system_error&) {
        return 0;  // no staging folder: nothing to remove
    }
    if (names.empty()) {
        return 0;
    }
    const std::vector<std::string> settled =
        StagedCandidateRepository(metadataStore_).settledStagedFileNames(names);
    if (settled.empty()) {
        return 0;
    }
    // A row may have been settled by a process that stopped before its commit was synced.
    metadataStore_.synchronizeCommittedTransactions();
    std::int64_t removed = 0;
    for (const std::string& name : settled) {
        const std::filesystem::path url = staging / name;
        try {
            // A regular file only: a link or a folder under a queue name is left alone.
            if (const auto status = itemStatus(url, fileManager_); !status || !status->isRegularFile()) {
                continue;
            }
            fileManager_.removeFile(url);
            ++removed;
        } catch (...) {
            diagnosticsLogger_->append(
                "snapshot_ingest", HealthSeverity::warning,
                "The staged file of a settled queue row could not be removed.",
                {{"error", localizedDescription(std::current_exception())}, {"staged_path", url.string()}});
        }
    }
    return removed;
}

bool SnapshotIngestor::isRetryableFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DomainError& error) {
        // The ingestor's own refusals hold for every later attempt too.
        return error.domain() != errorDomain;
    } catch (...) {
        return true;
    }
}

void SnapshotIngestor::backfillMissingPreviews(std::int64_t batchSize) {
    std::vector<SnapshotRecord> snapshots;
    try {
        snapshots = historyRepository_.snapshotsNeedingPreview(
            std::string(PreviewExtractor::generatorVersion), batchSize);
    } catch (...) {
        diagnosticsLogger_->append("snapshot_preview_backfill_failed", HealthSeverity::warning,
                                   "Background preview backfill failed.",
                                   {{"error", localizedDescription(std::current_exception())}});
        return;
    }
    for (const auto& snapshot : snapshots) {
        generateAndSavePreview(snapshot);
    }
}

bool SnapshotIngestor::backfillMissingPreviewsIfNeeded(std::int64_t batchSize) {
    std::lock_guard lock(previewBackfillMutex_);
    const std::string version(PreviewExtractor::generatorVersion);
    // Read before the search: a snapshot added after this read gets a higher row number, so the
    // next call finds it, whichever process adds it.
    const std::optional<SnapshotRowMark> newest = historyRepository_.newestSnapshotRow();
    if (previewsCompleteThrough_ && *previewsCompleteThrough_ == newest) {
        return false;  // the newest row is the same one: nothing has been added
    }
    std::vector<SnapshotRecord> snapshots;
    if (previewsCompleteThrough_ && *previewsCompleteThrough_ &&
        historyRepository_.snapshotRowExists(**previewsCompleteThrough_)) {
        // Every snapshot up to that row had its preview, and a row added since has a higher number;
        // that stays so until the row goes, so the mark is kept until a search finds nothing.
        snapshots = historyRepository_.snapshotsNeedingPreviewAfterRow(
            version, (*previewsCompleteThrough_)->rowID, batchSize);
    } else {
        // The first search, or that row is gone (and its number may have been given out again).
        previewsCompleteThrough_.reset();
        snapshots = historyRepository_.snapshotsNeedingPreview(version, batchSize);
        // It read every snapshot's identifier, which an idle process need not keep cached.
        metadataStore_.releaseCachedPages();
    }
    if (snapshots.empty()) {
        previewsCompleteThrough_ = newest;
        return false;
    }
    for (const auto& snapshot : snapshots) {
        generateAndSavePreview(snapshot);
    }
    return true;
}

void SnapshotIngestor::generateAndSavePreview(const SnapshotRecord& snapshot) {
    // The hash comes from the shared database and names a path: any other text names no blob.
    if (!isHexDigest(snapshot.blobSHA256) ||
        !itemStatus(storagePaths_.blobURL(snapshot.blobSHA256), fileManager_)) {
        savePreview(
            placeholderPreview(
                snapshot, "The stored snapshot blob is missing, so Quillstash could not prepare a preview.",
                clock_.now()),
            snapshot, "Saving a missing-blob preview placeholder failed.", {});
        return;
    }
    SnapshotPreview preview;
    try {
        // The blob is read piece by piece, no further than the preview can still change.
        auto reader = RegularFileReader::open(storagePaths_.blobURL(snapshot.blobSHA256), fileManager_);
        preview = previewExtractor_.generatePreview(snapshot.id, FileByteSource(reader));
    } catch (...) {
        const std::string description = localizedDescription(std::current_exception());
        savePreview(placeholderPreview(snapshot, "Quillstash could not prepare a preview for this snapshot.",
                                       clock_.now()),
                    snapshot, "Saving an unreadable snapshot preview failed.",
                    {{"preparation_error", description}});
        diagnosticsLogger_->append("snapshot_preview_failed", HealthSeverity::warning,
                                   "Preparing a snapshot preview failed.",
                                   {{"snapshot_id", snapshot.id.uuidString()},
                                    {"file_name", snapshot.fileName},
                                    {"error", description}});
        return;
    }
    savePreview(preview, snapshot, "Saving a generated snapshot preview failed.", {});
}

void SnapshotIngestor::savePreview(const SnapshotPreview& preview, const SnapshotRecord& snapshot,
                                   std::string_view failureMessage,
                                   const RuntimeDiagnosticsLogger::Details& extraDetails) {
    try {
        historyRepository_.savePreview(preview);
    } catch (...) {
        RuntimeDiagnosticsLogger::Details details{{"snapshot_id", snapshot.id.uuidString()},
                                                  {"file_name", snapshot.fileName},
                                                  {"error", localizedDescription(std::current_exception())}};
        for (const auto& [key, value] : extraDetails) {
            details[key] = value;
        }
        diagnosticsLogger_->append("snapshot_preview_failed", HealthSeverity::warning, failureMessage,
                                   details);
    }
}

}  // namespace inkvault
