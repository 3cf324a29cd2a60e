/*
 * Captures one watched file as a snapshot in the local history. The file is copied to staging,
 * bound to a history and stored as a blob, and one transaction then records the snapshot, its
 * evidence and the end of the capture attempt. That commit divides the error handling: failures
 * before it go to handleFailure, which records them and throws, while the bookkeeping that follows
 * it in completeCapture logs its failures and carries on. The shared blob-store lease taken while
 * storing travels in StoredContent and is held until the transaction is over.
 */
#include "InkvaultCore/capture/SnapshotIngestor.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

// The type behind an exception_ptr can only be learned by throwing it again. `error` must not be
// null.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

/// Runs a step of the failure handling, which goes on whatever the step's own outcome.
template <class Step>
void ignoringFailure(Step&& step) {
    // Without this, a failing database write would replace the error that handleFailure is about
    // to throw.
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

SnapshotIngestor::SnapshotIngestor(
    MetadataStore& metadataStore, RecoverySourceRepository recoverySourceRepository,
    HistoryRepository historyRepository, CaptureAttemptRepository captureAttemptRepository,
    HealthEventRepository healthEventRepository, std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
    StagingManager stagingManager, BlobStore blobStore, CandidateClassifier candidateClassifier,
    BindingEngine bindingEngine, PreviewExtractor previewExtractor, StoragePaths storagePaths,
    const Clock& clock, UUIDSource& uuidSource, Sleeper& sleeper, const FileManager& fileManager)
    : metadataStore_(metadataStore),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      historyRepository_(std::move(historyRepository)),
      captureAttemptRepository_(std::move(captureAttemptRepository)),
      healthEventRepository_(std::move(healthEventRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      stagingManager_(std::move(stagingManager)),
      blobStore_(std::move(blobStore)),
      candidateClassifier_(std::move(candidateClassifier)),
      bindingEngine_(bindingEngine),
      previewExtractor_(std::move(previewExtractor)),
      storagePaths_(std::move(storagePaths)),
      clock_(clock),
      uuidSource_(uuidSource),
      sleeper_(sleeper),
      fileManager_(fileManager) {
    // The methods below use the logger without a null test, often inside catch blocks, so a
    // missing one is refused here.
    if (!diagnosticsLogger_) {
        throw std::invalid_argument("SnapshotIngestor needs a runtime-log writer");
    }
}

// An empty result means either that the file is no candidate or that its content equals the latest
// snapshot of its history. Failures and cancellation leave as exceptions.
std::optional<SnapshotRecord> SnapshotIngestor::ingestCandidate(const RecoverySource& source,
                                                                const std::filesystem::path& candidateURL,
                                                                std::stop_token stopToken) {
    // This test precedes recordScheduled, so a file that is passed over leaves no capture attempt
    // behind.
    if (candidateClassifier_.isInkvaultManagedArtifact(candidateURL) ||
        !candidateClassifier_.isLikelyRecoveryFile(candidateURL, source.sourceType)) {
        return std::nullopt;
    }
    const std::string candidatePath = candidateURL.string();
    const std::string candidateName = lastPathComponent(candidatePath);
    // This stands before the try block: if the attempt cannot be recorded, there is none for
    // handleFailure to finish, and the error goes straight to the caller.
    const CaptureAttempt attempt =
        captureAttemptRepository_.recordScheduled(source.id, candidatePath, candidateClassifier_.version());

    std::optional<SnapshotRecord> snapshot;
    bool wasNewBlob = false;
    try {
        updateSource(source.id, SourceUpdate::start);
        captureAttemptRepository_.markStabilized(attempt.id);
        const StagingManager::HashedCopy staged = stageCandidate(candidateURL, stopToken);
        // The working copy goes at every way out: once the snapshot is committed its bytes are in
        // the blob store, and when the capture failed the watched file is still there.
        try {
            // The digest was made while the file was copied, so hashBindAndStore need not read the
            // staged file again to get it.
            StoredContent content =
                hashBindAndStore(staged.url, candidateURL, source,
                                 ContentHash{hexDigest(staged.digest.digest), staged.digest.byteSize});
            // The date is asked of the watched file, not of the staged copy. If it cannot be read,
            // the capture goes on without it.
            const std::optional<Date> modificationDate = readCandidateModificationDate(candidateURL, source);
            // `content` owns the blob-store lease and lives to the end of this block, so the lease
            // covers the whole transaction.
            snapshot = commitSnapshot(content, {source, candidateName, modificationDate, attempt.id});
            // Copied out because `content` is gone when completeCapture needs it.
            wasNewBlob = content.blob.wasNewBlob;
        } catch (...) {
            stagingManager_.removeStagedFile(staged.url);
            throw;
        }
        // Kept out of the inner try block, whose handler deletes the staged file at once; here the
        // file may go only after the commit is durable.
        removeStagedFileAfterCommit(staged.url, {{"attempt_id", attempt.id.uuidString()},
                                                 {"candidate_path", candidatePath},
                                                 {"source_id", source.id.uuidString()}});
    } catch (...) {
        const RuntimeDiagnosticsLogger::Details details{{"attempt_id", attempt.id.uuidString()},
                                                        {"candidate_path", candidatePath},
                                                        {"source_id", source.id.uuidString()},
                                                        {"source_path", source.displayPath}};
        // handleFailure ends by throwing on both of its paths, so the code after this handler runs
        // only for a committed capture.
        handleFailure(std::current_exception(),
                      FailureReport{
                          .attemptID = attempt.id,
                          .sourceID = source.id,
                          .candidateName = candidateName,
                          .cancelledMessage = "Cancelled capture of " + candidateName + ".",
                          .cancelledDetails = details,
                          .failedMessage = "Failed to capture " + candidateName + ".",
                          .failedDetails = details,
                      });
    }
    // At this point an empty `snapshot` can only mean a duplicate.
    completeCapture(snapshot, wasNewBlob, source, candidateName,
                    {{"attempt_id", attempt.id.uuidString()},
                     {"candidate_path", candidatePath},
                     {"source_id", source.id.uuidString()}});
    return snapshot;
}

StagingManager::HashedCopy SnapshotIngestor::stageCandidate(const std::filesystem::path& candidateURL,
                                                            std::stop_token stopToken) {
    std::exception_ptr lastFailure;
    // Each entry of the list is one try, and its delay is waited out before that try; a zero delay
    // starts it without sleeping.
    for (const auto delay : stagingRetryDelays) {
        if (stopToken.stop_requested()) {
            throw CancellationError();
        }
        // A sleep that returns false is treated as a cancelled one.
        if (delay.count() != 0 && !sleeper_.sleep(delay, stopToken)) {
            throw CancellationError();
        }
        // Asked again because the stop may have been requested during the sleep.
        if (stopToken.stop_requested()) {
            throw CancellationError();
        }
        try {
            return stagingManager_.stageHashedCopy(candidateURL, stopToken);
        } catch (const CancellationError&) {
            // A cancelled copy is not tried again; without this handler the next one would keep it
            // as an ordinary failure and go on.
            throw;
        } catch (...) {
            // The file may be held or replaced by its application right now; a later try may read it.
            lastFailure = std::current_exception();
        }
    }
    // Reached only when every try has failed, and the caller gets the error of the last one. The
    // list of delays needs at least one entry, or there would be no error to throw.
    std::rethrow_exception(lastFailure);
}

std::optional<Date> SnapshotIngestor::readCandidateModificationDate(const std::filesystem::path& candidateURL,
                                                                    const RecoverySource& source) {
    try {
        return itemStatusOrThrow(candidateURL, fileManager_).modificationDate;
    } catch (...) {
        diagnosticsLogger_->append("snapshot_ingest", HealthSeverity::warning,
                                   "Could not read the candidate modification date. Continuing without it.",
                                   {{"candidate_path", candidateURL.string()},
                                    {"error", localizedDescription(std::current_exception())},
                                    {"source_id", source.id.uuidString()},
                                    {"source_path", source.displayPath}});
        // The snapshot is then stored with an empty observedSourceModificationAt.
        return std::nullopt;
    }
}

SnapshotIngestor::StoredContent SnapshotIngestor::hashBindAndStore(
    const std::filesystem::path& stagedURL, const std::filesystem::path& candidateURL,
    const RecoverySource& source, const std::optional<ContentHash>& knownHash) {
    // Only one thread at a time hashes, binds and stores. The lock ends with this method, so it is
    // not held during the transaction, whereas the lease inside `content` is.
    std::lock_guard lock(contentMutex_);
    StoredContent content;
    // The file is read for its hash only when the caller does not have one already.
    content.hash = knownHash ? *knownHash : blobStore_.hashFile(stagedURL);
    // The decision gets both paths: where the document lives and where its staged bytes can be
    // read.
    content.decision = bindingEngine_.decision(candidateURL, stagedURL, source);
    {
        // A compaction may hold the blob store for long: waiting for it is no stall of this ingest.
        const WorkProgress::Wait waiting;
        // The lease has to be taken before the blob is stored and kept until a committed row
        // refers to it. In between, a compaction would find a blob that nothing refers to and
        // could remove it.
        content.blobStoreLease.emplace(storagePaths_, BlobStoreLock::Mode::shared, fileManager_);
    }
    content.blob = blobStore_.storeCopyOfStagedFile(stagedURL, content.hash.sha256, content.hash.byteSize);
    if (content.blob.replacedDamagedBlob) {
        RuntimeDiagnosticsLogger::Details details{
            {"blob_path", storagePaths_.blobURL(content.hash.sha256).string()},
            {"candidate_path", candidateURL.string()},
            {"damage", *content.blob.replacedDamagedBlob},
            {"content_hash", content.hash.sha256},
            {"source_id", source.id.uuidString()}};
        diagnosticsLogger_->append("blob_store", HealthSeverity::warning,
                                   "Replaced a damaged blob file with the content of a new capture.",
                                   details);
        // The damage is recorded as a restore that finds it records it; the blob is whole again, so
        // the capture goes on whether or not the event can be stored.
        try {
            appendHealthEvent(source.id, BlobStore::integrityFailedEventType, HealthSeverity::warning,
                              "A stored copy of " + lastPathComponent(candidateURL.string()) +
                                  " was damaged (" + *content.blob.replacedDamagedBlob +
                                  ") and has been replaced by a new capture of the same content.");
        } catch (...) {
            // Reuses the details of the first log entry, so both entries name the same blob and
            // source.
            details["error"] = localizedDescription(std::current_exception());
            diagnosticsLogger_->append("snapshot_ingest", HealthSeverity::warning,
                                       "Appending the health event of a replaced blob file failed.", details);
        }
    }
    return content;
}

std::optional<SnapshotRecord> SnapshotIngestor::commitSnapshot(const StoredContent& content,
                                                               const SnapshotOrigin& origin) {
    // The gate is entered before the transaction begins and left after it ends, so captures that
    // share the gate wait there and not inside the database.
    return transactionGate_.withLock([&] {
        return metadataStore_.withImmediateTransaction([&]() -> std::optional<SnapshotRecord> {
            const BindingDecision& decision = content.decision;
            // The history is looked up inside the transaction, so the comparison with its latest
            // snapshot and the insertion below rest on the same state.
            const DocumentHistory history =
                historyRepository_.resolveHistory(decision.title, decision.bindingState, decision.lineageKey);
            // The blob's row has to exist before a snapshot can name it.
            historyRepository_.ensureBlobReference(content.blob.reference);
            // Only the latest snapshot is compared. Contents A, A give one snapshot, but A, B, A
            // give three, because the return to A is a change from B.
            if (const auto latest = historyRepository_.latestSnapshot(history.id);
                latest && latest->blobSHA256 == content.hash.sha256) {
                // A duplicate is a completed capture, not a failed one: the attempt is finished
                // without an error and no snapshot is added.
                captureAttemptRepository_.finish(origin.attemptID, CaptureAttemptOutcome::duplicateSuppressed,
                                                 std::nullopt);
                settleQueueRow(origin, content.hash);
                return std::nullopt;
            }
            const SnapshotRecord snapshot{
                .id = uuidSource_.next(),
                .historyID = history.id,
                .blobSHA256 = content.hash.sha256,
                .sourceID = origin.source.id,
                .sourceKind = std::string(snapshotSourceKind(origin.source.sourceType)),
                .fileName = origin.fileName,
                .acceptedAt = clock_.now(),
                .observedSourceModificationAt = origin.observedModificationDate,
                .byteSize = content.hash.byteSize,
                .ingestVersion = std::string(ingestVersion),
            };
            // The snapshot goes in before its evidence, which refers to it by id.
            historyRepository_.insertSnapshot(snapshot, decision.bindingState);
            historyRepository_.insertBindingEvidence(BindingEvidence{
                .id = uuidSource_.next(),
                .historyID = history.id,
                .snapshotID = snapshot.id,
                .confidence = decision.bindingState,
                .method = decision.method,
                .reasonCode = decision.reasonCode,
                .serializedEvidence = decision.serializedEvidence,
            });
            // Finished in the same transaction as the insertion, so an attempt cannot be marked
            // accepted without its snapshot, or the reverse.
            captureAttemptRepository_.finish(origin.attemptID, CaptureAttemptOutcome::accepted, std::nullopt);
            settleQueueRow(origin, content.hash);
            return snapshot;
        });
    });
}

void SnapshotIngestor::settleQueueRow(const SnapshotOrigin& origin, const ContentHash& hash) {
    // A capture that comes straight from a watched file, as in ingestCandidate, has no queue row.
    // Where there is one, it is settled within the caller's transaction for new and duplicate
    // content alike, so the row and the history change together.
    if (origin.queueRow != nullptr) {
        StagedCandidateRepository(metadataStore_)
            .markIngested(origin.queueRow->id, hash.sha256, clock_.now());
    }
}

void SnapshotIngestor::removeStagedFileAfterCommit(const std::filesystem::path& stagedURL,
                                                   const RuntimeDiagnosticsLogger::Details& details) {
    // With `synchronous = NORMAL` the commit is not yet on the disk: a power cut could undo it after
    // the file, the version's other copy, had gone (and compaction would then take the blob for
    // stray). So the commit is made durable first.
    try {
        metadataStore_.synchronizeCommittedTransactions();
    } catch (...) {
        // A copy, since the caller's details are const and these two entries belong to this
        // message alone.
        RuntimeDiagnosticsLogger::Details entry = details;
        entry["error"] = localizedDescription(std::current_exception());
        entry["staged_path"] = stagedURL.string();
        diagnosticsLogger_->append("snapshot_ingest", HealthSeverity::warning,
                                   "The capture was recorded, but could not be made durable yet; its staged "
                                   "file stays until it is.",
                                   entry);
        // Returning without an exception keeps the capture a success; only the removal of the
        // staged file is put off.
        return;
    }
    stagingManager_.removeStagedFile(stagedURL);
}

void SnapshotIngestor::completeCapture(const std::optional<SnapshotRecord>& snapshot, bool wasNewBlob,
                                       const RecoverySource& source, const std::string& candidateName,
                                       RuntimeDiagnosticsLogger::Details details) {
    // The snapshot transaction has committed, so the capture succeeded whatever follows: a step
    // that fails now is logged, and neither the attempt nor the caller sees it as a failure.
    if (snapshot) {
        details["snapshot_id"] = snapshot->id.uuidString();
    }
    // Each step gets its own try block, so a failed source update does not keep the health event
    // from being written.
    const auto afterCommit = [&](std::string_view failureMessage, const auto& step) {
        try {
            step();
        } catch (...) {
            // The error goes into a copy, or it would show up again in the entry of a later step.
            RuntimeDiagnosticsLogger::Details entry = details;
            entry["error"] = localizedDescription(std::current_exception());
            diagnosticsLogger_->append("snapshot_ingest", HealthSeverity::warning, failureMessage, entry);
        }
    };
    constexpr std::string_view sourceUpdateFailed =
        "The capture was recorded, but updating its recovery source failed.";
    // A duplicate only updates its source; it gets no health event and no preview.
    if (!snapshot) {
        afterCommit(sourceUpdateFailed, [&] { updateSource(source.id, SourceUpdate::duplicate); });
        return;
    }
    afterCommit(sourceUpdateFailed,
                [&] { updateSource(source.id, SourceUpdate::accepted, snapshot->acceptedAt); });
    afterCommit("The capture was recorded, but appending its health event failed.", [&] {
        // The blob may be old although the snapshot is new, for instance when the same content was
        // already stored for another history or for an earlier version of this one.
        appendHealthEvent(source.id, wasNewBlob ? "snapshot_accepted" : "snapshot_reused_blob",
                          HealthSeverity::info, "Captured " + candidateName + " into local history.");
    });
    generateAndSavePreview(*snapshot);
}

void SnapshotIngestor::updateSource(const UUID& sourceID, SourceUpdate update,
                                    std::optional<Date> snapshotAcceptedAt,
                                    const std::optional<std::string>& errorMessage) {
    // Read once, so the two times written for an accepted or duplicate capture are equal.
    const Date now = clock_.now();
    switch (update) {
        case SourceUpdate::start:
            // The error code and message are passed empty here and in every other case but
            // `failed`.
            recoverySourceRepository_.updateStatus(sourceID, RecoverySourceStatus::processing, std::nullopt,
                                                   std::nullopt, now, std::nullopt, std::nullopt);
            return;
        case SourceUpdate::duplicate:
            // No snapshot time is passed, because nothing new was accepted, but the last argument
            // is set as for an accepted capture: the file was read successfully.
            recoverySourceRepository_.updateStatus(sourceID, RecoverySourceStatus::ready, std::nullopt,
                                                   std::nullopt, now, std::nullopt, now);
            return;
        case SourceUpdate::accepted:
            recoverySourceRepository_.updateStatus(sourceID, RecoverySourceStatus::ready, std::nullopt,
                                                   std::nullopt, now, snapshotAcceptedAt, now);
            return;
        case SourceUpdate::cancelled:
            // A cancelled capture says nothing against the source, so it goes back to ready and
            // not to needsAttention. The last argument stays empty, since no capture was
            // completed.
            recoverySourceRepository_.updateStatus(sourceID, RecoverySourceStatus::ready, std::nullopt,
                                                   std::nullopt, now, std::nullopt, std::nullopt);
            return;
        case SourceUpdate::failed:
            // The only case that passes an error code and the caller's message.
            recoverySourceRepository_.updateStatus(sourceID, RecoverySourceStatus::needsAttention,
                                                   std::string("ingest_failed"), errorMessage, now,
                                                   std::nullopt, std::nullopt);
            return;
    }
}

void SnapshotIngestor::appendHealthEvent(const UUID& sourceID, std::string_view eventType,
                                         HealthSeverity severity, std::string message) {
    // A failure to store the event is passed on. The callers here each catch it, because an event
    // is never a reason to change the outcome of a capture.
    healthEventRepository_.append(HealthEvent{
        .id = uuidSource_.next(),
        .sourceID = sourceID,
        .eventType = std::string(eventType),
        .severity = severity,
        .message = std::move(message),
        .createdAt = clock_.now(),
    });
}

// Does not return: it throws either a new CancellationError or the error it was given. The attempt
// is finished and the source's status set first, so that neither stays marked as in progress.
void SnapshotIngestor::handleFailure(const std::exception_ptr& error, const FailureReport& report) {
    // Cancellation is an expected end, so it is logged as information and adds no health event.
    // The attempt still ends as failed, with "Cancelled" as its message.
    if (isCancellation(error)) {
        diagnosticsLogger_->append("snapshot_ingest_cancelled", HealthSeverity::info, report.cancelledMessage,
                                   report.cancelledDetails);
        ignoringFailure([&] {
            captureAttemptRepository_.finish(report.attemptID, CaptureAttemptOutcome::failed,
                                             std::string("Cancelled"));
        });
        ignoringFailure([&] { updateSource(report.sourceID, SourceUpdate::cancelled); });
        throw CancellationError();
    }

    const std::string description = localizedDescription(error);
    RuntimeDiagnosticsLogger::Details details = report.failedDetails;
    details["error"] = description;
    diagnosticsLogger_->append("snapshot_ingest", HealthSeverity::error, report.failedMessage, details);
    // The steps are wrapped one by one: if the attempt cannot be finished, the source and the
    // health event are still tried.
    ignoringFailure([&] {
        captureAttemptRepository_.finish(report.attemptID, CaptureAttemptOutcome::failed, description);
    });
    ignoringFailure([&] { updateSource(report.sourceID, SourceUpdate::failed, std::nullopt, description); });
    ignoringFailure([&] {
        appendHealthEvent(report.sourceID, "snapshot_failed", HealthSeverity::warning,
                          "Failed to capture " + report.candidateName + ": " + description);
    });
    // Throws the original exception, so the caller can still tell its type.
    std::rethrow_exception(error);
}

}  // namespace inkvault
