#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "InkvaultCore/watch/CandidateDeferred.hpp"
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"
#include "InkvaultCore/watch/LastStagedCopies.hpp"
#include "InkvaultCore/watch/StagedRowSpool.hpp"
#include "InkvaultCore/watch/StagingRoomAdmission.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/Date.hpp"
#include "platform/Errors.hpp"
#include "platform/Executor.hpp"
#include "platform/FileManager.hpp"
#include "platform/Sleeper.hpp"
#include "platform/Timer.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The failures of the service itself: the scanned source does not exist, or another process's
/// broker watches the recovery folders.
class BrokerStagingServiceError : public DomainError {
  public:
    static constexpr const char* errorDomain = "Inkvault.BrokerStagingService";
    static constexpr int sourceNotFound = 1;
    static constexpr int watchedElsewhere = 2;

    BrokerStagingServiceError()
        : DomainError(errorDomain, sourceNotFound, "The selected recovery source could not be found.") {}

    /// Another process's broker watches the storage root's recovery folders (it holds the broker
    /// watch lock; `watcherPID` when the system tells it): it copies their versions, and a scan
    /// here would stage beside it.
    static BrokerStagingServiceError watchedByAnotherProcess(std::optional<std::int64_t> watcherPID) {
        return BrokerStagingServiceError(watchedElsewhere,
                                         "Another process's broker watches the recovery folders and copies "
                                         "their new versions: the scan is left to it.",
                                         watcherPID);
    }
    /// The process whose broker watches, for `watchedElsewhere`.
    const std::optional<std::int64_t>& watcherPID() const { return watcherPID_; }

  private:
    BrokerStagingServiceError(int code, const std::string& message, std::optional<std::int64_t> watcherPID)
        : DomainError(errorDomain, code, message), watcherPID_(watcherPID) {}

    std::optional<std::int64_t> watcherPID_;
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
/// reaches the caller. Operations, copies included, may run on several threads at once, so a large
/// candidate never holds up the others. Every file operation goes through the given file manager.
///
/// Copies never wait for the database. A copy made is a verified version in hand; its row (with the
/// size and modification time the file had while it was copied, so a file changed meanwhile is a
/// new version, staged as such) goes to the spool (`StagedRowSpool`), which queues it at once or
/// keeps it in hand until the database takes it, and which writes the staging's health events.
///
/// Each version is recorded once: a stable candidate of a watched folder that is still the version
/// of the last copy made of its path (`LastStagedCopies::copyOfCurrentVersion`, kept in `Staging`, so
/// it knows the copies of a broker that has ended too) is not copied again, whether that copy is in
/// hand, queued or ingested; a scan copies it again unless that copy still waits in `Staging`.
///
/// A copy is made only when the storage volume has room for it in its turn
/// (`StagingRoomAdmission`); a version passed over is deferred for room with `CandidateDeferred`, so
/// the watch offers it again, or its newer version, after `StagingRoomPolicy::retryPause`, and sooner
/// once room may have come back (`offerPassedOverVersionsThrough`). No copy
/// stays in `Staging` without its row: one whose row can be neither queued nor kept in hand is taken
/// out again (what was remembered of it put back, its note taken back) and its version offered again,
/// deferred; an insert that fails for another cause than a held database or a full file system
/// reaches the caller too. Other errors of the file system reach the caller unchanged.
///
/// A broker ended while it copies leaves its ".partial" file, and the next broker would make the
/// same copy on the same terms. So each copy is noted as under way, with the name it gets in
/// `Staging`, until its row is queued or in hand (`InterruptedStagingRecord`), and the first broker
/// pass of a process (`recoverInterruptedCopies`) queues the rows an ended broker left in hand, then
/// settles the notes still under way: a copy that had reached `Staging` whole (under its final name,
/// which it gets only once it is complete, verified and synced) but has no row, queued or in hand, is
/// handed on, whether or not its recovery file changed since; every other one was cut short and
/// counts as an ending of its candidate; the ".partial" files left in `Staging` are removed. A
/// candidate whose copies were cut short before is copied with a longer stall limit
/// (`StagingInterruptionPolicy::stallLimit`), and one cut short
/// `StagingInterruptionPolicy::setAsideAfterEndings` times is set aside while it stays the same file,
/// with a warning health event ("staging_set_aside") naming it and saying when it is tried again;
/// the other files go on being captured. A candidate set aside is tried again on its own once its
/// pause is over (`stageWatchedCandidate` defers it until then), at once by a scan of its folder,
/// and a try that queues it clears what was remembered of it.
class BrokerStagingService {
  public:
    /// How many times a candidate that keeps changing while it is copied is copied.
    static constexpr int changedCandidateCopyAttempts = 3;

    /// Where the versions passed over for room are told.
    std::filesystem::path passedOverRecordURL() const;

    /// The drain of the rows in hand and the looks at the room run on `executor`, and the looks wait
    /// on `timer`; both must outlive the service. Without `remembersCopies`, no copy is remembered
    /// and each offer of a version is copied (for weighing what the memory of the last copies costs).
    /// `heldDatabaseWrites` is the process's judgment of whether another process holds the database,
    /// shared with its other writers.
    BrokerStagingService(
        StoragePaths storagePaths, RecoverySourceRepository recoverySourceRepository,
        StagedCandidateRepository stagedCandidateRepository, BookmarkAccessManager bookmarkAccessManager,
        CandidateClassifier candidateClassifier, HealthEventRepository healthEventRepository,
        std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
        const Clock& clock = SystemClock::shared(), UUIDSource& uuidSource = RandomUUIDSource::shared(),
        const FileManager& fileManager = FileManager::defaultManager(),
        Sleeper& sleeper = SystemSleeper::shared(), Executor& executor = ThreadPoolExecutor::shared(),
        bool remembersCopies = true,
        std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites = std::make_shared<HeldDatabaseWrites>(),
        Timer& timer = SystemTimer::shared());
    /// Stops the drain and the looks at the room and waits for them (so it must not run on the
    /// executor's only thread while one runs there).
    ~BrokerStagingService();
    BrokerStagingService(const BrokerStagingService&) = delete;
    BrokerStagingService& operator=(const BrokerStagingService&) = delete;

    /// Opens the source's folder, lists every current candidate and stages all of them (no
    /// fingerprints, stabilization or baseline); a copy whose row is in hand counts as staged. A
    /// disabled or unconfirmed source gives both counts 0; a folder that cannot be opened or fails
    /// validation is recorded on the source and gives both counts 0, with what the scan found
    /// (`BrokerScanResult::unreadableFolder`). The scan's own writes never
    /// wait for the database: a status it refuses is left unwritten (logged once), an event waits
    /// for the drain. Throws `BrokerStagingServiceError` for an unknown source, or when another
    /// process's broker watches (`claimStagingWith`), and every other error of
    /// the listing, a copy or the database (entries queued before it stay queued). The folder's
    /// access is released on every way out.
    ///
    /// A stop requested through `stopToken` is noticed before each candidate and between the
    /// chunks of a copy, and ends the scan with `CancellationError`: the entries queued before it
    /// stay queued (each a complete file with its row, or in hand), the copy under way leaves no
    /// file behind, the source is set back to ready with its errors cleared, and no scan report is
    /// written.
    BrokerScanResult scanSourceNow(const UUID& sourceID, std::stop_token stopToken = {});

    /// What a scan holds while it stages: this process's claim on the storage root's broker watch
    /// lock (shared with its broker's watch, if it watches), so that one process at a time touches
    /// `Staging`. `take` throws `BrokerStagingServiceError::watchedByAnotherProcess` when another
    /// process holds the lock; `beat` tells whoever watches the lock that its holder is alive, and
    /// is called between the scan's copies, at most every `scanBeatInterval`.
    struct StagingClaim {
        std::function<std::shared_ptr<const void>()> take;
        std::function<void()> beat;
    };
    static constexpr std::chrono::seconds scanBeatInterval{5};
    /// Makes every later scan take `claim` first (called once, before the first scan). A service
    /// given none stages without a claim, as the only one of its storage root.
    void claimStagingWith(StagingClaim claim);

    /// Stages one stable candidate of a watched folder (whose access the watch coordinator holds):
    /// its row, queued or in hand. Nothing, and nothing recorded, for a source that is not confirmed
    /// and enabled, one of the system's own artifacts or a name that is not a recovery file of the
    /// source's kind. A candidate set aside whose next try is not yet due, and a version passed over
    /// for room or whose row could be neither queued nor kept in hand, throw `CandidateDeferred`
    /// with the time of their next offer. The copy runs to its end, whatever becomes of the
    /// stabilization task that asked for it (a change of the file that replaces that task is a new
    /// version, staged as such), and nothing waits for the database.
    std::optional<StagedCandidate> stageWatchedCandidate(const RecoverySource& source,
                                                         const std::filesystem::path& candidateURL);

    /// The watch's offer of the newest versions of recovery files left for room, again.
    using OfferAgain = std::function<void(const std::vector<std::filesystem::path>& candidates)>;
    /// Makes the service call `offerAgain` (on the executor) whenever room may have come back for
    /// files whose versions were passed over and that still wait: while files wait, the room is
    /// looked at (the volume's room, the rows captured meanwhile, the waiting files' sizes) as soon as
    /// the volume's free room grew and at least every `StagingRoomPolicy::roomCheckInterval`
    /// (`roomGlanceInterval`), and each look that finds the newest versions of some of them fitting
    /// in their turn hands those files to `offerAgain`. Replaces the one given before;
    /// the watch that offers the versions gives it (`WatchCoordinator::offerCandidatesLeftForRoom`).
    void offerPassedOverVersionsThrough(OfferAgain offerAgain);
    /// The same through `watch`'s `offerCandidatesLeftForRoom`, while the watch lives (it is held
    /// weakly).
    void offerPassedOverVersionsThrough(const std::shared_ptr<WatchCoordinator>& watch);

    /// Stops the drain of the rows in hand and the looks at the room and waits until they have
    /// ended (the drain ends soon: its wait for the database is interrupted); the rows stay in hand,
    /// in their records. A later copy that keeps a row in hand starts a new drain, and a later
    /// version passed over new looks. For when the broker's watches stop and when the process stops.
    void stopQueueing();

    /// Once per service (the first call; later ones do nothing), before the process's first broker
    /// pass: queues the rows an ended broker left in hand, in copy order (a row already naming its
    /// staged file is not inserted twice; while the database is held they stay in hand, for the
    /// drain), settles the copies that an ended broker left under way (a whole staged copy without
    /// its row is handed on; one whose row the database refuses is taken out while its recovery file
    /// still holds the version, else kept with its note for the next broker; the rest count as
    /// endings), tells of the candidates that this sets aside ("staging_set_aside"), forgets what it
    /// kept of files that are gone or changed, removes the ".partial" files in `Staging`, which no row
    /// ever names, and then the copies that no row, queued or in hand, and no note under way names
    /// (their versions are copied again when offered, whatever was remembered of them), writing to
    /// the runtime log what it did. Only the holder of the broker watch lock stages, so no other
    /// broker's copy is under way meanwhile. Failures are logged, never thrown: a broker starts
    /// whatever became of them.
    void recoverInterruptedCopies();

    /// Where the copies under way are noted.
    std::filesystem::path interruptedCopiesRecordURL() const;

    /// The recovery file whose copy under way is `stagedCopy` (a file of `Staging`, its ".partial"
    /// or its final name), as the copy's note names it; nothing when no note does (or the record
    /// cannot be read).
    std::optional<std::filesystem::path> recoveryFileOfStagedCopy(
        const std::filesystem::path& stagedCopy) const;

  private:
    /// What `stageCandidate` did.
    struct StagedCopy {
        StagedCandidate row;
        /// False when an identical copy still waits, whose row this is.
        bool copied = true;
        /// Whether the row is in hand.
        bool inHand = false;
    };

    /// Copies the candidate into the queue and queues or keeps its row. A candidate set aside is
    /// copied only when `tryNow` (a scan) or its next try is due, and throws `CandidateDeferred`
    /// otherwise; one whose identical copy still waits is not copied again, nor one that the room
    /// does not admit (`CandidateDeferred`). A copy whose row can be neither queued nor kept in hand
    /// is taken out again and forgotten: its version is offered again (`CandidateDeferred`), and a
    /// refusal of the database that is not for room is thrown. `copyStopToken` stops the copy.
    StagedCopy stageCandidate(const std::filesystem::path& candidateURL, const UUID& sourceID, bool tryNow,
                              std::stop_token copyStopToken);
    /// Takes the copy whose row could be neither queued nor kept (`refusal`, nothing for a row the
    /// held database did not take and whose record could not be written) out of `Staging`, and tells
    /// it; whether it is gone.
    bool removeCopyWithoutRow(const std::filesystem::path& stagedURL, const StagedCandidate& row,
                              const std::exception_ptr& refusal);
    /// Takes out the copies in `Staging` that no row (queued or in hand) and no note under way
    /// names, which an ended broker left when it could not write their rows, and remembers their
    /// names (`wasSwept`). Nothing is taken out when one of those cannot be read.
    void sweepCopiesWithoutRow();
    /// Whether the start-up took the copy of that name out (`sweepCopiesWithoutRow`).
    bool wasSwept(const std::string& stagedName) const;
    /// Forgets the last copy of the file when it is the copy of that staged name.
    void forgetCopyOf(const std::filesystem::path& candidateURL, const std::string& stagedName);
    /// The row of the last copy made of the candidate (by this broker or one before it), when the
    /// file is still that very version (`LastStagedCopies::copyOfCurrentVersion`: size, times and
    /// identity unchanged, and the times older than the copy by more than their grain or the content
    /// the one copied); with `whileWaiting`, only while that copy still waits in `Staging`.
    std::optional<StagedCandidate> identicalCopy(const std::filesystem::path& candidateURL,
                                                 bool whileWaiting) const;
    /// Remembers the copy just made, which began at `began`, as the last one of its file (a failure
    /// is logged: the next offer of the same version is then copied again); what was remembered of
    /// it before.
    std::optional<LastStagedCopies::Copy> rememberCopy(const std::filesystem::path& candidateURL,
                                                       const FileStatus& copied, Date began,
                                                       const StagedCandidate& row);
    /// Puts back what was remembered of the file before `rememberCopy` (its result), for a copy
    /// whose row could be neither queued nor kept (a failure is logged).
    void forgetCopy(const std::filesystem::path& candidateURL,
                    const std::optional<LastStagedCopies::Copy>& earlier);
    /// Notes the copy under way under the staged name it gets (nothing is noted when that cannot
    /// be, and the copy is made as for a candidate never cut short).
    InterruptedStagingRecord::Begun beginNotedCopy(const std::filesystem::path& candidateURL,
                                                   const UUID& sourceID, const std::string& stagedName,
                                                   bool tryNow);
    void endNotedCopy(const std::filesystem::path& candidateURL, bool succeeded);
    /// What became of a copy that an ended broker left noted as under way: a whole staged copy
    /// without its row is handed on (its row queued or kept in hand); it was not cut short.
    InterruptedCopyFate settleEndedCopy(const InterruptedStagingEntry& entry,
                                        const std::set<std::string>& stagedInHand);
    /// Tells of a candidate whose ending was counted at start.
    void reportInterruption(const InterruptedStagingEntry& entry);
    /// Removes the ".partial" files in `Staging`, logging what it removed.
    void removeUnfinishedCopies();
    /// Lists, selects and queues the folder's candidates; the scan's counts.
    BrokerScanResult stageFolder(const RecoverySource& source, const std::filesystem::path& folder,
                                 const std::stop_token& stopToken);
    /// The source's status, written without waiting for the database; a refusal is logged once per
    /// scan (`scanHeldSaid`), any other failure thrown.
    void writeScanStatus(const UUID& sourceID, RecoverySourceStatus status,
                         const std::optional<std::string>& errorCode,
                         const std::optional<std::string>& errorMessage, std::optional<Date> lastActivityAt,
                         std::optional<Date> lastSuccessfulAccessAt, bool& scanHeldSaid);
    /// Appends a health event without waiting for the database (`StagedRowSpool::appendHealthEvent`).
    void appendHealthEvent(const UUID& sourceID, const std::string& eventType, HealthSeverity severity,
                           const std::string& message);
    /// The looks at the room while files wait, shared with their tasks, which may run after the
    /// service is gone (and then do nothing).
    struct RoomLooks {
        std::mutex mutex;
        std::condition_variable ended;
        BrokerStagingService* service = nullptr;  // null once the service is destroyed
        OfferAgain offerAgain;
        bool scheduled = false;  // a look waits on the timer or runs
        int running = 0;         // looks running on the executor's threads
        std::stop_source stop;   // replaced when looks start again after a stop
        std::string failureSaid; // the last failure of a look that was told, told once
        /// When the room was last looked at, and the volume's free room then.
        std::optional<ContinuousClock::time_point> lookedAt;
        std::uint64_t availableWhenLooked = 0;
    };
    /// Schedules a look at the room when none is and files wait (and someone offers them again).
    void lookAtRoomWhileFilesWait();
    /// One glance, and a look when it is due or the free room grew: offers again the waiting
    /// versions that fit, and schedules the next glance while files wait.
    static void lookAtRoom(const std::shared_ptr<RoomLooks>& looks, Timer& timer, Executor& executor,
                           const std::stop_token& stopToken);
    /// Stops the looks and waits until none runs.
    void stopRoomLooks();
    /// Passes the version over for room after all (`StagingRoomAdmission::passOver`); what to throw.
    CandidateDeferred passOverForRoom(const std::filesystem::path& candidateURL,
                                      StagingRoomAdmission::Offer offer);
    void log(std::string_view category, std::string_view message,
             const RuntimeDiagnosticsLogger::Details& details);
    void warn(std::string_view category, std::string_view message,
              const RuntimeDiagnosticsLogger::Details& details);

    const StoragePaths storagePaths_;
    const RecoverySourceRepository recoverySourceRepository_;
    const StagedCandidateRepository stagedCandidateRepository_;
    const BookmarkAccessManager bookmarkAccessManager_;
    const CandidateClassifier candidateClassifier_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
    const FileManager& fileManager_;
    std::atomic<bool> recoveredInterruptedCopies_ = false;
    /// Set once, before the first scan.
    StagingClaim stagingClaim_;

    /// The writes that must not wait for a held database: the first row of a copy, the scan's
    /// status, the health events.
    const std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites_;
    /// The rows of the copies, queued or in hand, and the staging's health events.
    StagedRowSpool spool_;
    /// The room the copies leave on the storage volume.
    StagingRoomAdmission admission_;

    /// The last copy made of each file, by this broker or one before it.
    LastStagedCopies lastCopies_;

    Executor& executor_;
    Timer& timer_;
    const std::shared_ptr<RoomLooks> roomLooks_ = std::make_shared<RoomLooks>();

    mutable std::mutex sweptMutex_;
    /// The copies without a row that the start-up took out of `Staging`.
    std::set<std::string> sweptCopies_;  // guarded by sweptMutex_
};

}  // namespace inkvault
