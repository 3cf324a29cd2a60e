#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "InkvaultCore/capture/BindingEngine.hpp"
#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/capture/BlobStoreLock.hpp"
#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/StagingManager.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/TransactionGate.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/Sleeper.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Turns one recovery file into an immutable snapshot: records a capture attempt, hashes the
/// content, stores it once in the blob store, lets the binding engine choose the document history
/// and, in one immediate transaction, records the snapshot with its binding evidence, unless the
/// history's latest snapshot has the same content (a suppressed duplicate). Afterwards the source
/// is set back to ready, a health event is appended and the text preview is written.
///
/// Two roads lead in. The watch side hands over a stable file of a watched folder
/// (`ingestCandidate`), which is first copied into `Staging`; the helper application hands over a
/// row of the shared staging queue (`ingestStagedCandidate`), whose file the broker has already
/// copied there. A failure after the attempt was recorded ends the attempt as failed, is written
/// to the runtime log and reaches the caller; any failure other than a cancellation also flags the
/// source as needing attention and appends a "snapshot_failed" event.
///
/// Every operation may be called from several threads at once. Hashing, binding and storing the
/// blob run one at a time, and the ingestor's own first-in-first-out gate, taken before the
/// metadata store's, admits one snapshot transaction at a time; between processes the immediate
/// transaction keeps them apart. Files are streamed, never read whole, except a blob for its
/// preview.
class SnapshotIngestor {
  public:
    /// The domain of the errors the ingestor raises itself.
    static constexpr std::string_view errorDomain = "Inkvault.SnapshotIngestor";
    enum ErrorCode : int {
        /// "The staged candidate's recovery source could not be found."
        sourceNotFound = 2,
        /// "The staged candidate file is missing."
        stagedFileMissing = 3,
        /// The row's staged path is not a file name the staging queue writes.
        invalidStagedFileName = 4,
    };

    /// Written into every snapshot.
    static constexpr std::string_view ingestVersion = "v1";
    /// Appended to the classifier version of the attempts of staged candidates.
    static constexpr std::string_view stagedClassifierVersionSuffix = "-broker-staged";
    /// The waits before the four tries of copying a watched file into `Staging`.
    static constexpr std::array<std::chrono::milliseconds, 4> stagingRetryDelays{
        std::chrono::milliseconds(0), std::chrono::milliseconds(250), std::chrono::milliseconds(500),
        std::chrono::milliseconds(1000)};

    /// The collaborators are kept as given; `metadataStore`, `diagnosticsLogger` (not null),
    /// `clock`, `uuidSource`, `sleeper` and `fileManager` must outlive the ingestor. `clock` stamps
    /// snapshots, events, placeholder previews and source dates; `uuidSource` names snapshots,
    /// evidence and events; `sleeper` runs the staging retry waits; `fileManager` is the door of the
    /// ingestor's own file operations (the staging manager and the blob store bring their own).
    SnapshotIngestor(MetadataStore& metadataStore, RecoverySourceRepository recoverySourceRepository,
                     HistoryRepository historyRepository, CaptureAttemptRepository captureAttemptRepository,
                     HealthEventRepository healthEventRepository,
                     std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                     StagingManager stagingManager, BlobStore blobStore,
                     CandidateClassifier candidateClassifier, BindingEngine bindingEngine,
                     PreviewExtractor previewExtractor, StoragePaths storagePaths,
                     const Clock& clock = SystemClock::shared(),
                     UUIDSource& uuidSource = RandomUUIDSource::shared(),
                     Sleeper& sleeper = SystemSleeper::shared(),
                     const FileManager& fileManager = FileManager::defaultManager());
    SnapshotIngestor(const SnapshotIngestor&) = delete;
    SnapshotIngestor& operator=(const SnapshotIngestor&) = delete;

    /// Captures a file of a watched folder that has stopped changing. Returns the new snapshot;
    /// nothing when the file is one of the system's own recovery artifacts or not a recovery file
    /// of the source's kind (then nothing is recorded and the file is not read), or when its
    /// content repeats the history's latest snapshot.
    ///
    /// The file is copied into `Staging` in up to four tries, after waits of 0, 250, 500 and
    /// 1000 ms. A stop request through `stopToken` is observed before and after each wait, ends a
    /// wait at once and ends a copy between two chunks (its temporary file removed); it throws
    /// `CancellationError` after the attempt is marked failed ("Cancelled") and the source set back
    /// to ready. Other failures are thrown as they came
    /// (POSIX errors of the file operations, database errors); a failure to record the attempt is
    /// thrown before anything else changed. Once the snapshot transaction has committed the capture
    /// has succeeded: a failure of the source update or the health event that follow is only logged.
    std::optional<SnapshotRecord> ingestCandidate(const RecoverySource& source,
                                                  const std::filesystem::path& candidateURL,
                                                  std::stop_token stopToken = {});

    /// Captures the file of one row of the shared staging queue and returns the SHA-256 of its
    /// content (64 lower-case hexadecimal digits), for a new snapshot and for a suppressed
    /// duplicate alike. The row's `sourceID`, `originalDisplayPath` (the recovery file's path in
    /// its folder: its name binds the history and names the snapshot), `stagedRelativePath` and
    /// `observedMtime` are read; the row itself is never read from or written to the database.
    ///
    /// The helper application drives the queue: `StagedCandidateRepository::claimNext`, then this
    /// call, then `markIngested(id, <returned hash>, now)`; when it throws, `requeue(id, <error's
    /// description>, now)` if `isRetryableFailure` says a later attempt may succeed, else
    /// `markFailed(id, <error's description>, now)` and `discardStagedFile`. The snapshot
    /// transaction itself marks the row `ingested` with the hash (by its `id`), so a capture that
    /// has committed is never taken up again, whenever the caller stops.
    ///
    /// Throws, before anything is recorded and without touching any file, a `DomainError` of
    /// `errorDomain`: `sourceNotFound` when no source has the row's identifier,
    /// `invalidStagedFileName` when `stagedRelativePath` is not one plain file name of the form the
    /// staging queue writes (an upper-case UUID, optionally "." and an extension), and
    /// `stagedFileMissing` when nothing is at that name in `Staging`. Later failures are handled as
    /// in `ingestCandidate` and thrown as they came. The staged file is removed only once the
    /// snapshot transaction has committed and has been made durable (its content is then in the
    /// blob store for good); after any failure it stays for a later attempt, and when the commit
    /// cannot be synced it stays for `discardSettledStagedFiles`. Once the transaction has
    /// committed the call succeeds: a failure of the source update or the health event that follow
    /// is only logged.
    ///
    /// A database that another process holds past the wait (`isBusyStoreFailure`) is no failure of
    /// the version: the error is thrown as it came, but the attempt is not finished as failed, the
    /// source is not marked and no "snapshot_failed" event is written; the attempt stays open, and
    /// the next call for the same row (its `id`) goes on with it, so a version captured once the
    /// holder lets go has one accepted attempt.
    std::string ingestStagedCandidate(const StagedCandidate& candidate);

    /// Removes the staged file of a row that has been settled without a snapshot (marked `failed`):
    /// nothing will read it again. A row whose `stagedRelativePath` is not a queue file name names
    /// no file; a file that is already gone is no error. Other failures are thrown.
    void discardStagedFile(const StagedCandidate& candidate);

    /// Removes every file in `Staging` whose queue row is settled (`ingested` or `failed`): those
    /// that a process stopped between a row's settling and the removal of its file left behind.
    /// The committed transactions are made durable first. Files of rows still waiting or being
    /// ingested, files without a row and other items stay. Returns how many it removed; a file that
    /// cannot be removed is logged and passed over. Throws the store's errors.
    std::int64_t discardSettledStagedFiles();

    /// Whether a later attempt at a staged candidate may succeed where one failed with `failure`:
    /// false for the ingestor's own refusals (`sourceNotFound`, `invalidStagedFileName`,
    /// `stagedFileMissing`), which hold for every attempt; true for every other failure (of the
    /// file system, the database or the blob store: a full disk, an I/O error, a busy database),
    /// which may pass.
    static bool isRetryableFailure(const std::exception_ptr& failure);

    /// Writes the current preview ("v4") of up to `batchSize` snapshots that have none or an older
    /// one, newest first (a negative size sets no bound). A snapshot whose blob is missing or
    /// unreadable gets a placeholder preview. Never throws: failures go to the runtime log, and a
    /// snapshot whose preview could not be saved comes back in a later batch.
    void backfillMissingPreviews(std::int64_t batchSize);

    /// `backfillMissingPreviews` for a loop that asks again and again: returns false, without
    /// looking at every snapshot, when none has been added since a search of this ingestor found
    /// nothing to write; otherwise writes up to `batchSize` missing previews (newest first) and
    /// returns whether there were any. The search after a finding of nothing looks only at the
    /// snapshots added since (by any process), unless the newest snapshot of that time is gone, in
    /// which case it looks at all again. Throws the store's errors of the search; failures of single
    /// previews are handled as in `backfillMissingPreviews`.
    bool backfillMissingPreviewsIfNeeded(std::int64_t batchSize);

    /// Whether `name` has the form of the files the staging queue holds: a UUID's canonical
    /// upper-case text, optionally followed by "." and a non-empty extension without "." or "/".
    static bool isStagingQueueFileName(std::string_view name);

  private:
    enum class SourceUpdate { start, duplicate, accepted, cancelled, failed };

    /// What the runtime log says about a capture that failed or was cancelled.
    struct FailureReport {
        UUID attemptID;
        UUID sourceID;
        std::string candidateName;
        std::string cancelledMessage;
        RuntimeDiagnosticsLogger::Details cancelledDetails;
        std::string failedMessage;
        /// The `error` detail is added to these.
        RuntimeDiagnosticsLogger::Details failedDetails;
    };

    /// The outcome of hashing, binding and storing one staged file.
    struct StoredContent {
        ContentHash hash;
        BindingDecision decision;
        BlobStoreResult blob;
        /// The blob store lock, held shared from before the blob file is stored (or found) until
        /// the snapshot transaction has ended, so blob compaction never takes the file for stray
        /// or orphaned in between.
        std::optional<BlobStoreLock> blobStoreLease;
    };

    /// What the snapshot needs besides the stored content.
    struct SnapshotOrigin {
        const RecoverySource& source;
        std::string fileName;
        std::optional<Date> observedModificationDate;
        UUID attemptID;
        /// The queue row of a staged candidate, settled inside the snapshot transaction.
        const StagedCandidate* queueRow = nullptr;
    };

    /// The staged copy of the candidate, hashed while it was copied.
    StagingManager::HashedCopy stageCandidate(const std::filesystem::path& candidateURL,
                                              std::stop_token stopToken);
    std::optional<Date> readCandidateModificationDate(const std::filesystem::path& candidateURL,
                                                      const RecoverySource& source);
    void generateAndSavePreview(const SnapshotRecord& snapshot);
    void savePreview(const SnapshotPreview& preview, const SnapshotRecord& snapshot,
                     std::string_view failureMessage, const RuntimeDiagnosticsLogger::Details& extraDetails);

    /// Hashes the staged file (unless its hash is known), binds it, takes the blob store lock shared
    /// and puts the content into the blob store, keeping the staged file (`storeCopyOfStagedFile`);
    /// the result holds the lock.
    StoredContent hashBindAndStore(const std::filesystem::path& stagedURL,
                                   const std::filesystem::path& candidateURL, const RecoverySource& source,
                                   const std::optional<ContentHash>& knownHash);
    /// Under the ingestor's gate and in one immediate transaction: the history, the blob reference
    /// and, unless the history's latest snapshot has this content, the snapshot and its evidence.
    /// Returns the new snapshot, or nothing for a suppressed duplicate.
    std::optional<SnapshotRecord> commitSnapshot(const StoredContent& content, const SnapshotOrigin& origin);
    /// The source update, event and preview that follow the committed transaction. A failure of the
    /// update or the event is logged ("snapshot_ingest", with `details`) and goes no further.
    void completeCapture(const std::optional<SnapshotRecord>& snapshot, bool wasNewBlob,
                         const RecoverySource& source, const std::string& candidateName,
                         RuntimeDiagnosticsLogger::Details details);
    /// Marks the staged candidate's queue row (if any) `ingested` with the hash, inside the snapshot
    /// transaction.
    void settleQueueRow(const SnapshotOrigin& origin, const ContentHash& hash);
    /// Removes a staged file (the staged candidate's or the watched file's working copy) once the
    /// snapshot that holds its content has committed: the commit is made durable first, and when
    /// that fails the file stays and the failure is logged with `details`.
    void removeStagedFileAfterCommit(const std::filesystem::path& stagedURL,
                                     const RuntimeDiagnosticsLogger::Details& details);
    void updateSource(const UUID& sourceID, SourceUpdate update, std::optional<Date> snapshotAcceptedAt = {},
                      const std::optional<std::string>& errorMessage = {});
    void appendHealthEvent(const UUID& sourceID, std::string_view eventType, HealthSeverity severity,
                           std::string message);
    [[noreturn]] void handleFailure(const std::exception_ptr& error, const FailureReport& report);

    MetadataStore& metadataStore_;
    RecoverySourceRepository recoverySourceRepository_;
    HistoryRepository historyRepository_;
    CaptureAttemptRepository captureAttemptRepository_;
    HealthEventRepository healthEventRepository_;
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    StagingManager stagingManager_;
    BlobStore blobStore_;
    CandidateClassifier candidateClassifier_;
    BindingEngine bindingEngine_;
    PreviewExtractor previewExtractor_;
    StoragePaths storagePaths_;
    TransactionGate transactionGate_;

    const Clock& clock_;
    UUIDSource& uuidSource_;
    Sleeper& sleeper_;
    const FileManager& fileManager_;
    /// Held while a staged file is hashed, bound and moved into the blob store.
    std::mutex contentMutex_;
    /// The newest snapshot row when a search found no snapshot without its current preview; its
    /// rowid bounds the next search. Nothing before such a search (or after one found some); an
    /// empty row mark when the store had no snapshot then.
    std::optional<std::optional<SnapshotRowMark>> previewsCompleteThrough_;
    std::mutex previewBackfillMutex_;
    /// The open attempts of queue rows whose ingest met a held database, by row: the row's next
    /// ingest goes on with its attempt.
    std::map<UUID, UUID> attemptsWaitingForDatabase_;  // guarded by attemptsMutex_
    std::mutex attemptsMutex_;
};

}  // namespace inkvault
