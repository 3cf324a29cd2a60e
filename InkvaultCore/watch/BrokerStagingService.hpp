#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "InkvaultCore/watch/CandidateDeferred.hpp"
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"
#include "platform/Date.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/Sleeper.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The one failure of the service itself: the scanned source does not exist.
class BrokerStagingServiceError : public DomainError {
  public:
    static constexpr const char* errorDomain = "Inkvault.BrokerStagingService";
    static constexpr int sourceNotFound = 1;

    BrokerStagingServiceError()
        : DomainError(errorDomain, sourceNotFound, "The selected recovery source could not be found.") {}
};

/// The broker's writer of the staging queue that the helper ingests: copies recovery files into
/// the storage root's `Staging` folder and inserts one `staged` row per file. A queue entry comes
/// into being in this order: "<UUID>[.<extension>].partial" is written and synced, renamed without
/// replacing to "<UUID>[.<extension>]", and only then is the row inserted, so a row that another
/// process can claim always names a complete file.
///
/// Candidates come from watched folders and are outside input: they are opened without following
/// a symbolic link and without blocking, only regular files are read, and the content is streamed.
/// A candidate that changes while it is copied is never queued: the copy is discarded and made
/// again, at most `changedCandidateCopyAttempts` times, and then `SourceChangedDuringCopyError`
/// reaches the caller. A copy made is a verified version in hand: when its row cannot be inserted
/// because another process holds the database (busy, or locked), the copy is kept and the insert
/// tried again, the store's busy wait going on as soon as the holder lets go or is ended, with
/// `busyRetryPause` between tries, until the row is queued, with the size and modification time
/// the file had while it was copied (a file changed meanwhile is a new version, staged as such).
/// A stop requested meanwhile ends the call with `CancellationError` and leaves the copy with its
/// note under way and its row in hand: the row is queued before the service's next copy, or, when
/// the process ends first, by the next broker that settles the note. Other errors of the database
/// and the file system reach the caller unchanged; nothing else is retried or undone. Operations, copies
/// included, may run on several threads at once, so a large candidate never holds up the others. Every file
/// operation goes through the given file manager.
///
/// A broker ended while it copies leaves its ".partial" file, and the next broker would make the
/// same copy on the same terms. So each copy is noted as under way, with the name it gets in
/// `Staging`, until its row is queued (`InterruptedStagingRecord`), and the first broker pass of a
/// process (`recoverInterruptedCopies`) settles the notes still under way: a copy that had reached
/// `Staging` whole (under its final name, which it gets only once it is complete, verified and
/// synced) but has no row is handed on, whether or not its recovery file changed since; every other one was
/// cut short and counts as an ending of its candidate; the
/// ".partial" files left in `Staging` are removed. A candidate whose copies were cut short before is
/// copied with a longer stall limit (`StagingInterruptionPolicy::stallLimit`), and one cut short
/// `StagingInterruptionPolicy::setAsideAfterEndings` times is set aside while it stays the same
/// file, with a warning health event ("staging_set_aside") naming it and saying when it is tried
/// again; the other files go on being captured. A candidate set aside is tried again on its own
/// once its pause is over (`stageWatchedCandidate` defers it until then), at once by a scan of its
/// folder, and a try that queues it clears what was remembered of it.
class BrokerStagingService {
  public:
    /// How many times a candidate that keeps changing while it is copied is copied.
    static constexpr int changedCandidateCopyAttempts = 3;
    /// The pause between two tries to queue a staged copy while the database is held (each try
    /// itself waits the store's busy timeout).
    static constexpr std::chrono::milliseconds busyRetryPause{500};

    BrokerStagingService(StoragePaths storagePaths, RecoverySourceRepository recoverySourceRepository,
                         StagedCandidateRepository stagedCandidateRepository,
                         BookmarkAccessManager bookmarkAccessManager, CandidateClassifier candidateClassifier,
                         HealthEventRepository healthEventRepository,
                         std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                         const Clock& clock = SystemClock::shared(),
                         UUIDSource& uuidSource = RandomUUIDSource::shared(),
                         const FileManager& fileManager = FileManager::defaultManager(),
                         Sleeper& sleeper = SystemSleeper::shared());

    /// Opens the source's folder, lists every current candidate and stages all of them (no
    /// fingerprints, stabilization or baseline). A disabled or unconfirmed source gives both counts
    /// 0; a folder that cannot be opened or fails validation is recorded on the source and gives
    /// both counts 0. Throws `BrokerStagingServiceError` for an unknown source, and every error of
    /// the listing, a copy or the database (entries queued before it stay queued). The folder's
    /// access is released on every way out.
    ///
    /// A stop requested through `stopToken` is noticed before each candidate and between the
    /// chunks of a copy, and ends the scan with `CancellationError`: the entries queued before it
    /// stay queued (each a complete file with its row), the copy under way leaves no file behind,
    /// the source is set back to ready with its errors cleared, and no scan report is written.
    BrokerScanResult scanSourceNow(const UUID& sourceID, std::stop_token stopToken = {});

    /// Stages one stable candidate of a watched folder (whose access the watch coordinator holds).
    /// Nothing, and nothing recorded, for a source that is not confirmed and enabled, one of the
    /// system's own artifacts or a name that is not a recovery file of the source's kind. A
    /// candidate set aside whose next try is not yet due throws `CandidateDeferred` with the time
    /// of that try. The copy runs to its end; a stop requested through `stopToken` ends only the
    /// wait for a held database (`CancellationError`, the copy kept in hand).
    std::optional<StagedCandidate> stageWatchedCandidate(const RecoverySource& source,
                                                         const std::filesystem::path& candidateURL,
                                                         std::stop_token stopToken = {});

    /// Once per service (the first call; later ones do nothing), before the process's first broker
    /// pass: settles the copies that an ended broker left under way (a whole staged copy without
    /// its row is handed on; the rest count as endings),
    /// tells of the candidates that this sets aside ("staging_set_aside"), forgets what it kept of
    /// files that are gone or changed, and removes the ".partial" files in `Staging`, which no row
    /// ever names, writing to the runtime log what it did. Failures are logged, never thrown: a
    /// broker starts whatever became of them.
    void recoverInterruptedCopies();

    /// Where the copies under way are noted.
    std::filesystem::path interruptedCopiesRecordURL() const;

    /// The recovery file whose copy under way is `stagedCopy` (a file of `Staging`, its ".partial"
    /// or its final name), as the copy's note names it; nothing when no note does (or the record
    /// cannot be read).
    std::optional<std::filesystem::path> recoveryFileOfStagedCopy(
        const std::filesystem::path& stagedCopy) const;

  private:
    /// Queues the rows in hand, copies the candidate into the queue and inserts its row; the row.
    /// A candidate set aside is copied only when `tryNow` or its next try is due, and throws
    /// `CandidateDeferred` otherwise. `copyStopToken` stops the copy, `queueStopToken` the waits
    /// for a held database.
    StagedCandidate stageCandidate(const std::filesystem::path& candidateURL, const UUID& sourceID,
                                   bool tryNow, std::stop_token copyStopToken,
                                   std::stop_token queueStopToken);
    /// Inserts the row of a whole staged copy, trying again while the database is busy or locked;
    /// `CancellationError` once a stop is requested before it is in.
    void insertWhileBusy(const StagedCandidate& row, const std::stop_token& stopToken);
    /// Keeps the row of a staged copy that could not be queued yet.
    void keepRowInHand(const StagedCandidate& row);
    /// Queues the rows in hand, oldest first, and takes back their notes; a row still not queued
    /// stays in hand, and the error reaches the caller.
    void queueRowsInHand(const std::stop_token& stopToken);
    /// Notes the copy under way under the staged name it gets (nothing is noted when that cannot
    /// be, and the copy is made as for a candidate never cut short).
    InterruptedStagingRecord::Begun beginNotedCopy(const std::filesystem::path& candidateURL,
                                                   const UUID& sourceID, const std::string& stagedName,
                                                   bool tryNow);
    void endNotedCopy(const std::filesystem::path& candidateURL, bool succeeded);
    /// What became of a copy that an ended broker left noted as under way: a whole staged copy
    /// without its row is handed on (its row inserted); it was not cut short.
    InterruptedCopyFate settleEndedCopy(const InterruptedStagingEntry& entry);
    /// Tells of a candidate whose ending was counted at start.
    void reportInterruption(const InterruptedStagingEntry& entry);
    /// Removes the ".partial" files in `Staging`, logging what it removed.
    void removeUnfinishedCopies();
    /// Lists, selects and queues the folder's candidates; the scan's counts.
    BrokerScanResult stageFolder(const RecoverySource& source, const std::filesystem::path& folder,
                                 const std::stop_token& stopToken);
    void appendHealthEvent(const UUID& sourceID, const std::string& eventType, HealthSeverity severity,
                           const std::string& message);
    void log(std::string_view category, std::string_view message,
             const RuntimeDiagnosticsLogger::Details& details);

    const StoragePaths storagePaths_;
    const RecoverySourceRepository recoverySourceRepository_;
    const StagedCandidateRepository stagedCandidateRepository_;
    const BookmarkAccessManager bookmarkAccessManager_;
    const CandidateClassifier candidateClassifier_;
    const HealthEventRepository healthEventRepository_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
    const FileManager& fileManager_;
    Sleeper& sleeper_;
    std::atomic<bool> recoveredInterruptedCopies_ = false;
    /// The rows of whole staged copies whose insert was stopped while the database was held.
    std::mutex rowsInHandMutex_;
    std::vector<StagedCandidate> rowsInHand_;  // guarded by rowsInHandMutex_
};

}  // namespace inkvault
