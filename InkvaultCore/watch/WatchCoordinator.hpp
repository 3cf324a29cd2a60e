#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/capture/StabilizationScheduler.hpp"
#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/WatchBaselineRepository.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "InkvaultCore/watch/CandidateDeferred.hpp"
#include "InkvaultCore/watch/CandidateSelection.hpp"
#include "InkvaultCore/watch/WatchBackend.hpp"
#include "platform/Date.hpp"
#include "platform/Executor.hpp"
#include "platform/FileManager.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Source identifier to folder location.
using WatchedDirectoryMap = std::map<UUID, std::filesystem::path>;

/// "<display path>|<source type>|<1 or 0: user-confirmed default>|<1 or 0: enabled>|<bookmark>",
/// where the bookmark field is "none" or the bookmark's byte count, ":" and the Base64 text of its
/// first 24 bytes. The status is not part of it: only a change of the folder, its kind, its flags or
/// its bookmark unblocks a source whose permission problem was reported.
std::string permissionFingerprint(const RecoverySource& source);

/// Whether both maps hold the same identifiers with the same folders, compared after
/// standardization ("." and ".." resolved).
bool directoryMapsEqual(const WatchedDirectoryMap& first, const WatchedDirectoryMap& second);

/// Decides which recovery folders are watched, holds one folder access per watched source for as
/// long as its folder is watched, and turns activity in a watched folder into candidates for the
/// stabilization scheduler; stable candidates go to the stable-candidate handler (the broker's
/// staging service) or, without one, to the snapshot ingestor.
///
/// Operations are blocking calls that may run on several threads at once. The per-source state is
/// guarded by mutexes that are never held while the coordinator waits for the database, the
/// runtime log, the scheduler, the handler or the backend, so operations interleave only at those
/// points. Listing a folder, selecting and fingerprinting its candidates and replacing the source's
/// fingerprint map form one uninterrupted step.
///
/// The coordinator's own writes (a source's status, the watch baseline's seeds, forgotten and
/// accounted candidates, its health events) never wait out a hold of the database
/// (`HeldDatabaseWrites`, which waits a moment's contention and, once one write of the process found
/// the database held, not at all until one goes through): what the database refuses because another
/// process holds it is kept, a source's status as its latest one (written only while nobody has
/// changed the source since it was made: a capture that set it ready is newer), the rest in order,
/// and written at the next pass, `reconcileWatches` or write that goes through, without waiting
/// again. The hold is logged once ("watch_database_held") until what was kept is written. A write
/// that fails otherwise is logged or ignored as before; what was kept is lost with the coordinator
/// (a candidate not accounted for is handed on again by the next broker).
///
/// Batches of changed sources reported by the backend are queued and handled one after the other,
/// each pass a task on the coordinator's executor, so the backend never waits for a pass and no
/// thread is kept for quiet folders. The owner calls `stopAll()` before giving the coordinator up;
/// a coordinator released without it drops the batches still queued, and its fields release what
/// they hold.
class WatchCoordinator : public std::enable_shared_from_this<WatchCoordinator> {
  public:
    /// Takes a stable candidate of a source. May run on several threads of the scheduler's executor at
    /// once; the stop
    /// token reports that the scheduler cancelled the candidate's task, and work that ends because
    /// of it throws `CancellationError`.
    using StableCandidateHandler = std::function<void(
        const RecoverySource& source, const std::filesystem::path& candidateURL, std::stop_token stopToken)>;

    /// How many times a stable candidate whose handling failed is offered again, on later passes
    /// over its source, while it stays unchanged (a change is handed on anyway).
    static constexpr int failedCandidateRetryLimit = 5;
    /// The pause before a failed candidate is offered again the first time; it doubles with every
    /// further failure (30 s, then 1, 2, 4 and 8 minutes).
    static constexpr std::chrono::seconds failedCandidateFirstRetryPause{30};

    /// `snapshotIngestor` captures a stable candidate when no `stableCandidateHandler` is given.
    /// `watchBaselineRepository` keeps, across processes, what each source's passes have accounted
    /// for. The scheduler and the executor (which runs the passes over reported batches) must outlive
    /// the coordinator; the other collaborators are held. `fileManager` lists and checks the watched
    /// folders. `heldDatabaseWrites` is the process's judgment of whether another process holds the
    /// database, which the coordinator's writes share with the process's other writers.
    static std::shared_ptr<WatchCoordinator> create(
        RecoverySourceRepository recoverySourceRepository, HealthEventRepository healthEventRepository,
        WatchBaselineRepository watchBaselineRepository,
        std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
        BookmarkAccessManager bookmarkAccessManager, CandidateClassifier candidateClassifier,
        StabilizationScheduler& stabilizationScheduler, StableCandidateHandler snapshotIngestor,
        std::shared_ptr<WatchBackend> backend, StableCandidateHandler stableCandidateHandler = {},
        const Clock& clock = SystemClock::shared(), UUIDSource& uuidSource = RandomUUIDSource::shared(),
        Executor& executor = ThreadPoolExecutor::shared(),
        const FileManager& fileManager = FileManager::defaultManager(),
        std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites = std::make_shared<HeldDatabaseWrites>());

    ~WatchCoordinator();
    WatchCoordinator(const WatchCoordinator&) = delete;
    WatchCoordinator& operator=(const WatchCoordinator&) = delete;

    /// Keeps `claim` (what makes this coordinator the one that watches, such as the broker's watch
    /// lock) until `stopAll()` or the coordinator's end.
    void holdWhileWatching(std::shared_ptr<const void> claim);

    /// Makes the coordinator hold the access for the source (any access held before is released
    /// first) and records why. An access with a security scope is logged.
    void registerProtectedFolderAccess(const ResolvedRecoverySourceAccess& access, const UUID& sourceID,
                                       ProtectedFolderAccessReason reason);
    /// Stops the source's held access (logged when a reason was held with it) and forgets its
    /// reason; the source's folder stays in the map of watched folders.
    void releaseProtectedFolderAccess(const UUID& sourceID);

    /// Brings the watched folders in line with the confirmed and enabled sources: releases the
    /// folders of sources no longer among them, obtains and validates each source's folder, records
    /// the outcome in the source's status (a health event when the folder is unusable, a permission
    /// problem reported once per state of the source, though its folder is tried again on every
    /// pass), installs the complete list on the backend when the watched folders changed, and runs a
    /// directory-activity pass over every folder registered anew and every source with a failed
    /// candidate due to be offered again, and offers again the candidates left for room that are due
    /// (`offerCandidatesLeftForRoom`). Never fails.
    void reconcileWatches();

    /// Offers again at once each of `candidates` that the handler left for room
    /// (`CandidateDeferred::forRoom`) and that is not being offered now, whatever its `retryAt`: one
    /// whose file is still the version that was found stable goes straight to the handler (on the
    /// executor), without being stabilized again; one that changed or is gone is handed to the next
    /// pass over its source, which hands a changed file on as a new version. For when room may have
    /// come back for them (`BrokerStagingService::offerPassedOverVersionsThrough`). Never fails.
    void offerCandidatesLeftForRoom(const std::vector<std::filesystem::path>& candidates);

    /// Holds the given folder (standardized) and access for the source without validating anything,
    /// and unblocks it. Installs nothing and logs nothing.
    void registerTemporaryAccess(const UUID& sourceID, const std::filesystem::path& url,
                                 std::shared_ptr<SecurityScopedAccess> securityScopedAccess);

    /// Stops the backend, drops batches not yet handled, cancels every pending stabilization,
    /// releases every held access and forgets every per-source entry. Source statuses stay. Never
    /// fails.
    void stopAll();

    /// One pass over each of the given sources (each once): reloads it, reaches its folder (the held
    /// one, or a new access that is validated and then held), lists and selects its candidates,
    /// compares their fingerprints with the previous pass and schedules every new or changed
    /// candidate for stabilization. Never fails. A held folder whose listing fails is validated: one
    /// that no longer validates (deleted, unreadable) is recorded as needing attention and released,
    /// so the next reconciling pass tries it again, instead of reading as empty with its source ready.
    ///
    /// The first pass of this coordinator over a source compares with what the watch baseline
    /// repository keeps for the source's folder: every candidate that is not accounted for there
    /// with its current fingerprint is handed on, so nothing written while no process watched (or
    /// seen and not yet queued when a process ended) is lost. Only a folder that no pass ever went
    /// over gets a baseline (recorded there): what it holds is not imported.
    void handleDirectoryActivity(const std::vector<UUID>& sourceIDs);

    /// The date after which a baseline pass still imports a candidate: the last snapshot of a fixed
    /// Excel or PowerPoint folder; nothing for other sources.
    std::optional<Date> baselineReferenceDate(const RecoverySource& source) const;

    /// Hands a stable candidate to the handler or the ingestor; a cancellation ends quietly; a
    /// candidate that kept changing while it was copied (`SourceChangedDuringCopyError`), or whose
    /// handling met a held database (a busy `MetadataStoreError`, no failure of the candidate), is
    /// handed to a new pass over its source; one the handler leaves for later (`CandidateDeferred`)
    /// is offered again, while it stays unchanged, from the time the handler gave on, however often;
    /// (`offerCandidatesLeftForRoom` sooner, for room); any other failure is reported, and the
    /// candidate is offered again on a later pass while it
    /// stays unchanged (`failedCandidateRetryLimit`, `failedCandidateFirstRetryPause`). Once
    /// handled, the fingerprint it had before is recorded in the watch baseline repository as
    /// accounted for (without waiting for the database, kept while it is held). Never fails.
    void handleStableCandidate(const RecoverySource& source, const std::filesystem::path& candidateURL,
                               std::stop_token stopToken);
    /// Logs the failure, flags the source as needing attention and appends a health event; neither
    /// write waits for the database (what it refuses is kept), and each write's own failure is
    /// ignored.
    void reportStableCandidateFailure(const RecoverySource& source, const std::filesystem::path& candidateURL,
                                      const std::exception& error);

    /// Copies of the per-source state, for inspection.
    std::map<UUID, std::shared_ptr<SecurityScopedAccess>> activeSecurityScopedAccesses() const;
    std::map<UUID, ProtectedFolderAccessReason> activeAccessReasons() const;
    WatchedDirectoryMap activeDirectoryURLs() const;
    std::map<UUID, std::string> blockedPermissionFingerprints() const;
    std::map<UUID, CandidateFingerprints> lastSeenCandidateFingerprints() const;
    std::set<UUID> seededInitialCandidateBaselineSourceIDs() const;

  private:
    /// Batches reported by the backend, waiting for their pass. Shared with the event handler and
    /// the tasks that pass over them, which hold the coordinator only while a pass runs.
    struct ActivityQueue {
        std::mutex mutex;
        std::deque<std::vector<UUID>> batches;
        bool closed = false;
        bool draining = false;  // a task that passes over the batches is posted or running
    };

    /// A stable candidate whose handling failed, or that its handler left for later, offered again
    /// while its fingerprint stays the one it had then.
    struct FailedCandidate {
        std::string fingerprint;
        int failures = 0;
        /// When the next pass may offer it again.
        Date retryAt;
        /// Left for room: offered again without the passes (`offerCandidatesLeftForRoom`), straight
        /// to the handler while its file's fingerprint is still `stableFingerprint`, the one taken
        /// when it was found stable.
        bool forRoom = false;
        std::string stableFingerprint;
        /// The offer of `offerCandidatesLeftForRoom` under way, until its outcome; 0 when none is.
        std::uint64_t offering = 0;
    };

    /// A status write of a source, as `RecoverySourceRepository::updateStatus` takes it.
    struct StatusWrite {
        RecoverySourceStatus status = RecoverySourceStatus::ready;
        std::optional<std::string> errorCode;
        std::optional<std::string> errorMessage;
        std::optional<Date> lastActivityAt;
        std::optional<Date> lastSuccessfulAccessAt;
        /// When it was made: a status kept for a held database is written only while nobody has
        /// changed the source since (a capture that set it ready is newer).
        Date madeAt;
    };

    /// A write of the watch baseline repository.
    struct BaselineWrite {
        enum class Kind { seed, forget, record };
        Kind kind = Kind::record;
        UUID sourceID;
        /// `seed`: the folder and the fingerprints it accounts for.
        std::string directoryPath;
        std::map<std::string, std::string> fingerprints;
        /// `forget`: the candidates gone.
        std::vector<std::string> paths;
        /// `record`: the candidate accounted for, with its fingerprint.
        std::string candidatePath;
        std::string fingerprint;
        Date at;
    };

    /// The writes the database refused while it was held, to be written once it takes them.
    struct KeptWrites {
        /// The latest status of each source (the time points of the ones it replaced kept).
        std::map<UUID, StatusWrite> statuses;
        /// In the order they were made.
        std::vector<BaselineWrite> baseline;
        std::vector<HealthEvent> events;
        /// Whether the hold was logged: once until what was kept is written.
        bool holdSaid = false;
    };

    /// A release to be logged once the state lock is no longer held.
    struct ReleasedAccess {
        UUID sourceID;
        ProtectedFolderAccessReason reason;
        std::string directoryPath;
    };

    WatchCoordinator(RecoverySourceRepository recoverySourceRepository,
                     HealthEventRepository healthEventRepository,
                     WatchBaselineRepository watchBaselineRepository,
                     std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                     BookmarkAccessManager bookmarkAccessManager, CandidateClassifier candidateClassifier,
                     StabilizationScheduler& stabilizationScheduler, StableCandidateHandler snapshotIngestor,
                     std::shared_ptr<WatchBackend> backend, StableCandidateHandler stableCandidateHandler,
                     const Clock& clock, UUIDSource& uuidSource, Executor& executor,
                     const FileManager& fileManager, std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites);

    /// Queues a reported batch and, unless a task already drains the queue, posts one.
    static void enqueueActivity(const std::shared_ptr<ActivityQueue>& queue,
                                const std::weak_ptr<WatchCoordinator>& owner, Executor& executor,
                                std::vector<UUID> batch);
    /// Passes over the oldest queued batch, then posts itself again while batches wait (one batch
    /// per task, so other work of the executor takes turns with a long queue).
    static void passOverNextBatch(const std::shared_ptr<ActivityQueue>& queue,
                                  const std::weak_ptr<WatchCoordinator>& owner, Executor& executor);

    /// The release itself; `stateMutex_` must be held. Returns what to log.
    std::optional<ReleasedAccess> releaseLocked(const UUID& sourceID);
    void logReleases(const std::vector<std::optional<ReleasedAccess>>& releases);
    /// Forgets the source's watched folder and blocked fingerprint (under `stateMutex_`) and its
    /// fingerprint map and baseline flag (under `fingerprintMutex_`), after releasing its access.
    void purgeSource(const UUID& sourceID);
    void forgetCandidateState(const UUID& sourceID);

    /// The candidate's fingerprint as the source's last pass saw it; `fingerprintMutex_` must be held.
    std::optional<std::string> lastSeenFingerprint(const UUID& sourceID,
                                                   const std::filesystem::path& candidateURL) const;
    /// Notes a failed handling of the candidate for a later offer, or gives it up (logged) once
    /// its offers are used up.
    void noteFailedCandidate(const RecoverySource& source, const std::filesystem::path& candidateURL);
    /// Notes a candidate the handler left for later (`deferred`), to be offered again from its
    /// `retryAt` on (and, for room, whenever room may have come back, while its file's fingerprint is
    /// still `stableFingerprint`); it counts as no failure.
    void deferCandidate(const RecoverySource& source, const std::filesystem::path& candidateURL,
                        const CandidateDeferred& deferred, const std::optional<std::string>& stableFingerprint);
    /// An offer of `offerLeftForRoom` (numbered `offer`): `handleStableCandidate` while the file's
    /// fingerprint is still `stableFingerprint`, else the next pass; it ends that offer whatever its
    /// outcome.
    void handleCandidateLeftForRoom(const RecoverySource& source, const std::filesystem::path& candidateURL,
                                    const std::string& stableFingerprint, std::uint64_t offer);
    /// `offerCandidatesLeftForRoom` of `only` (every one when not given) or, with `dueOnly`, of
    /// those whose `retryAt` has come.
    void offerLeftForRoom(const std::optional<std::set<std::string>>& only, bool dueOnly);
    void forgetFailedCandidate(const UUID& sourceID, const std::filesystem::path& candidateURL);
    /// Adds the source's failed candidates that are due and unchanged to `outcome` and forgets those
    /// that changed or are gone; `fingerprintMutex_` must be held.
    void offerFailedCandidatesAgain(const UUID& sourceID, CandidatesToProcess& outcome, Date now);
    /// The sources holding a failed candidate that is due at `now`.
    std::set<UUID> sourcesWithDueCandidates(Date now) const;

    /// Forgets the candidate's fingerprint, so the next pass hands it on again, and queues a pass
    /// over its source while the source is watched; `changedWhileCopied` logs why.
    void handCandidateToNextPass(const RecoverySource& source, const std::filesystem::path& candidateURL,
                                 bool changedWhileCopied);
    /// Saves that the candidate's version with `fingerprint` is accounted for; a failure is logged.
    void recordAccountedCandidate(const RecoverySource& source, const std::filesystem::path& candidateURL,
                                  const std::string& fingerprint);

    /// Runs `write` without waiting for a held database (`HeldDatabaseWrites`): false when the
    /// database refused it because it is held (the hold logged once), true when it went through;
    /// other failures are thrown. `keptMutex_` must be held.
    bool writeWithoutWaiting(const std::function<void()>& write);
    /// Logs the hold once until what was kept is written. `keptMutex_` must be held.
    void tellHeld(const std::exception& error);
    /// Writes what was kept, in order, without waiting, until the database refuses one again.
    /// `keptMutex_` must be held.
    void writeKeptLocked();
    /// `writeKeptLocked` under `keptMutex_`; at the start of every pass and reconciliation.
    void writeKept();
    /// Writes one status; whether the database refused it (a write that fails otherwise is dropped,
    /// and so is one `kept` for a held database whose source was changed after it was made).
    bool writeStatusLocked(const UUID& sourceID, const StatusWrite& write, bool kept);
    /// Writes one baseline write; whether the database refused it (a failure is logged and it is
    /// dropped).
    bool writeBaselineLocked(const BaselineWrite& write);
    /// Writes the baseline write after those kept, or keeps it behind them.
    void writeBaseline(BaselineWrite write);

    void handleSourceActivity(const UUID& sourceID);
    void handleCandidateActivity(const RecoverySource& source, const std::filesystem::path& folder);
    /// Handles one source of a reconciling pass; appends to `watched` and `newlyRegistered`.
    void reconcileSource(const RecoverySource& source, const WatchedDirectoryMap& startingMap,
                         std::vector<WatchedDirectory>& watched, std::set<UUID>& newlyRegistered);

    /// `RecoverySourceRepository::updateStatus`, its failure ignored.
    void writeStatus(const UUID& sourceID, RecoverySourceStatus status,
                     const std::optional<std::string>& errorCode,
                     const std::optional<std::string>& errorMessage, std::optional<Date> lastActivityAt,
                     std::optional<Date> lastSuccessfulAccessAt);
    /// Appends a new health event of the source, its failure ignored.
    void appendHealthEvent(const UUID& sourceID, const std::string& eventType, HealthSeverity severity,
                           const std::string& message);
    void log(std::string_view category, HealthSeverity severity, std::string_view message,
             const RuntimeDiagnosticsLogger::Details& details);

    const RecoverySourceRepository recoverySourceRepository_;
    const HealthEventRepository healthEventRepository_;
    const WatchBaselineRepository watchBaselineRepository_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const BookmarkAccessManager bookmarkAccessManager_;
    const CandidateClassifier candidateClassifier_;
    StabilizationScheduler& stabilizationScheduler_;
    const StableCandidateHandler snapshotIngestor_;
    const std::shared_ptr<WatchBackend> backend_;
    const StableCandidateHandler stableCandidateHandler_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
    Executor& executor_;
    const FileManager& fileManager_;

    mutable std::mutex stateMutex_;  // guards the four maps below
    std::map<UUID, std::shared_ptr<SecurityScopedAccess>> activeSecurityScopedAccesses_;
    std::map<UUID, ProtectedFolderAccessReason> activeAccessReasons_;
    WatchedDirectoryMap activeDirectoryURLs_;
    std::map<UUID, std::string> blockedPermissionFingerprints_;

    // Guards the four fields below; held through a listing pass (folder I/O only, never a wait for
    // another service), so reading and replacing a source's fingerprints is one step.
    mutable std::mutex fingerprintMutex_;
    std::map<UUID, CandidateFingerprints> lastSeenCandidateFingerprints_;
    std::set<UUID> seededInitialCandidateBaselineSourceIDs_;
    /// Source identifier to candidate path to its failed handling.
    std::map<UUID, std::map<std::string, FailedCandidate>> failedCandidates_;
    /// The number of the last offer of `offerLeftForRoom`.
    std::uint64_t lastRoomOffer_ = 0;  // guarded by fingerprintMutex_

    /// Serializes the coordinator's own writes, none of which waits for the database while it is
    /// held, and guards what the database refused.
    std::mutex keptMutex_;
    /// The writes of the passes and the handler, which never wait for a held database.
    const std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites_;
    /// Held until `stopAll()` (`holdWhileWatching`).
    std::shared_ptr<const void> watchClaim_;  // guarded by stateMutex_
    KeptWrites kept_;                         // guarded by keptMutex_

    const std::shared_ptr<ActivityQueue> activityQueue_ = std::make_shared<ActivityQueue>();
};

}  // namespace inkvault
