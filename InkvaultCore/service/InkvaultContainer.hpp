#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "InkvaultCore/service/OpenOfficeFile.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

// The container's accessors name these; a file that uses one includes its header.
class AppSettingsRepository;
class BackgroundServiceManaging;
class BindingEngine;
class BlobStore;
class BookmarkAccessManager;
class BrokerLockRepository;
class BrokerStagingService;
class CandidateClassifier;
class CaptureAttemptRepository;
class Executor;
class HealthEventRepository;
class HealthMonitor;
class HeldDatabaseWrites;
class HistoryCleanupService;
struct HistoryCleanupSummary;
class HistoryRepository;
class InterruptedWorkCleanupService;
class MaintenanceStatsService;
class MetadataStore;
class PreviewExtractor;
class ProtectedActionRequestProcessor;
class ProtectedActionRequestRepository;
class RecommendedRecoveryFolderGuide;
class RecoveryArtifactCleanupProcessor;
class RecoveryArtifactCleanupRepository;
class RecoveryArtifactCleanupStatusService;
class RecoveryOperationRepository;
class RecoverySourceRepository;
class RecoverySourceSuggestionFinder;
class RestoreService;
class RetentionMaintenanceService;
class RuntimeDiagnosticsLogger;
class ServiceController;
class ServiceStateRepository;
class SnapshotIngestor;
class StabilizationScheduler;
class StagedCandidateRepository;
class StagingManager;
class StoragePaths;
struct StartupMaintenanceSummary;
class Timer;
class WatchBackend;
class WatchCoordinator;

/// Where the helper application's executable lies in the bundle of `mainExecutable`
/// (`mainBundleURL`, platform/ApplicationBundle.hpp):
/// `<bundle>/Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor`.
/// Outside a bundle this names a path below the executable's folder that does not exist, so the
/// helper's login item reads `notFound`.
std::filesystem::path bundledHelperExecutableURL(const std::filesystem::path& mainExecutable);

/// The composition root of the framework: every repository and service, built once in a fixed
/// order over one storage root, one runtime log and one metadata store (one database connection).
/// The windowed application and the hidden broker keep one for the life of the process; a
/// command-line run builds one per command. Nothing is replaced after construction, so any number
/// of threads may share a container.
///
/// Repositories are small values over the one store: each accessor returns a copy that shares it.
/// The stateless values and the capture helpers are returned as they are kept; every service is
/// shared by reference (`std::shared_ptr`), and all of them use the container's store, runtime
/// log and repositories. This header only declares what the accessors return: a file includes the
/// headers of the services it uses, and no others.
///
/// Background work (stabilizing candidates, passing over reported folder activity, delivering the
/// watch backends' reports) runs on the container's executor and waits on its timer. Its
/// operations block: a front end calls them on `executor()` (or an executor of its own), never on
/// its main thread, and posts the result back to its main executor.
///
/// The container also runs start-up maintenance and makes the objects only a broker needs. Watch
/// coordinators it makes share its stabilization scheduler and snapshot ingestor, so the container
/// must outlive them (the application drops its coordinators when the broker stops).
class InkvaultContainer final {
  public:
    /// The history-cleanup version start-up maintenance brings the store to.
    static constexpr std::int64_t historyCleanupTargetVersion = 5;
    /// The retention-policy version start-up maintenance asks for.
    static constexpr std::int64_t retentionTargetVersion = 1;
    /// Backfilled cleanup records become due this long after their operation's last update.
    static constexpr std::chrono::minutes backfillEligibilityDelay{10};
    /// A staged candidate claimed longer ago than this goes back to the queue.
    static constexpr std::chrono::minutes staleClaimAge{15};
    /// The text preview's limit in user-perceived characters.
    static constexpr int previewCharacterLimit = 12'000;

    /// How the metadata store connects (see `MetadataStore`): read-only connections beside the write
    /// connection, so that reads on several threads need not wait for one another or for a write,
    /// and the page cache of each connection.
    struct StoreConnections {
        std::size_t readConnectionLimit;
        std::size_t pageCacheKibibytes;

        /// For a process that lives on and reads on several threads (the store's own defaults).
        static StoreConnections shared();
        /// For a process that reads on one thread and ends (a command-line read): the write
        /// connection alone and SQLite's own default cache of 2,000 KiB, since it reads most pages
        /// once. Opening a second connection and filling a large cache would cost more than they save.
        static StoreConnections singleReader();
    };

    /// Builds everything in order: the runtime log (which creates `Logs` and `runtime.log`), the
    /// metadata store (which opens or creates the database and brings its schema up to date), the
    /// repositories, then the services. Only opening the store can fail; its error is thrown
    /// unchanged.
    ///
    /// A new database is made only where the blob store holds no blob file: beside blob files a
    /// missing database, or one without any table, means the user's database is gone, and a new,
    /// empty one would hide every captured snapshot. Then the store refuses with
    /// `MetadataDatabaseUnavailableError` (`missing` or `empty`, with the number of blob files; its
    /// message says what was found and what the user can do), written to the runtime log too, and
    /// nothing is created. `clock` and `uuidSource` go to every repository and service; background work runs
    /// on `executor` (none: `ThreadPoolExecutor::shared()`, a bounded pool) and waits on `timer`
    /// (none: `SystemTimer::shared()`). All four must outlive the container.
    InkvaultContainer(StoragePaths storagePaths,
                      std::shared_ptr<BackgroundServiceManaging> backgroundServiceManager,
                      const Clock& clock = SystemClock::shared(),
                      UUIDSource& uuidSource = RandomUUIDSource::shared(), Executor* executor = nullptr,
                      Timer* timer = nullptr, StoreConnections storeConnections = StoreConnections::shared());
    /// Ends the stabilization of pending candidates and waits for tasks still running before the
    /// services they call go away (so it must not run on the only thread of the executor).
    ~InkvaultContainer();
    InkvaultContainer(const InkvaultContainer&) = delete;
    InkvaultContainer& operator=(const InkvaultContainer&) = delete;

    /// The container of this process's default storage root: reads the environment once, resolves
    /// and prepares the root (`INKVAULT_STORAGE_ROOT`, else the App Group container, else the
    /// development folder) and manages the root's helper login item (unless
    /// `INKVAULT_USE_MANAGED_HELPER` is "0") through the root's own autostart entry
    /// (`helperLoginItemConfiguration`), for the helper executable in this program's bundle.
    /// Errors of the storage root and of the store are thrown unchanged.
    static std::shared_ptr<InkvaultContainer> makeDefault(
        StoreConnections storeConnections = StoreConnections::shared());
    /// The helper's login-item manager that `makeDefault()` gives a container of `storageRoot`, for a
    /// front end that reports on the helper when no container can be built.
    static std::shared_ptr<BackgroundServiceManaging> makeDefaultBackgroundServiceManager(
        const std::filesystem::path& storageRoot);

    /// Start-up maintenance, one step after the other: the history cleanup to version 5, the
    /// retention pass when due (with automatic blob compaction), the backfill of cleanup records
    /// (due 600 s after their operation's last update), the reset of staged-candidate claims older
    /// than 900 s, then what processes that ended left unfinished (requests left running, captures
    /// left unfinished, orphaned staging files; `InterruptedWorkCleanupService`), and the automatic
    /// removal of due recovery artifacts. The first step that throws ends it with that error; what
    /// earlier steps committed stays. Returns the history cleanup's summary, or nothing when the
    /// cleanup had already run at version 5. The services keep it consistent when several processes
    /// run it at once; it writes no event or log entry itself.
    std::optional<HistoryCleanupSummary> runStartupMaintenance();
    /// The same run, reporting what each step of the interrupted-work cleanup (and the reset of
    /// stale claims) changed beside the history cleanup's summary.
    StartupMaintenanceSummary runStartupMaintenanceWithSummary();

    /// A coordinator over a new inotify backend (1 s latency, problems logged to the runtime log)
    /// whose stable candidates the snapshot ingestor captures directly.
    std::shared_ptr<WatchCoordinator> makeWatchCoordinator();
    std::shared_ptr<WatchCoordinator> makeWatchCoordinator(std::shared_ptr<WatchBackend> backend);
    /// The same, but stable candidates are copied into the staging queue (the broker's coordinator);
    /// the first one of the container first recovers what an ended broker left in `Staging`
    /// (`BrokerStagingService::recoverInterruptedCopies`). Only one process of the storage root
    /// watches as the broker: the coordinator holds the root's broker watch lock
    /// (`StoragePaths::brokerWatchLockURL`, a `BrokerWatchClaim` shared by the coordinators and the
    /// scans of this container) until it stops, taken before anything in `Staging` is touched,
    /// without the database; nothing when another process holds it. Throws when the lock file cannot
    /// be opened.
    std::shared_ptr<WatchCoordinator> makeBrokerWatchCoordinator();
    std::shared_ptr<WatchCoordinator> makeBrokerWatchCoordinator(std::shared_ptr<WatchBackend> backend);
    /// The process that holds the broker watch lock of the storage root now (this one included);
    /// nothing when none does.
    std::optional<std::int64_t> brokerWatchHolder() const;
    /// Whether another process holds the database, as this process's writes that go on meanwhile
    /// last found it: shared by the broker's lock and heartbeat, its watch coordinators and its
    /// staging, so that a process that starts inside a hold waits one moment for it, not one per
    /// writer.
    const std::shared_ptr<HeldDatabaseWrites>& heldDatabaseWrites() const;
    /// While a coordinator of this container holds the broker watch lock, beats it
    /// (`ExclusiveFileLock::beat`, also done as it is taken): the sign of life, needing no database,
    /// by which the helper judges the broker that watches (`WatchingBrokerBeat`). The broker calls it
    /// at each tick whose work moves on. Nothing while none holds it. Never throws: a beat the file
    /// system refuses is written to the runtime log once ("broker_watch"), and once more when one
    /// goes through again.
    void beatBrokerWatch();

    /// A Word-only way of opening a placed recovery file: the file's location; true when Word has it.
    using OpenWordFile = std::function<bool(const std::filesystem::path& artifactURL)>;
    /// A new protected-action processor over the container's repositories and services, owned by the
    /// caller; `openOfficeFile` hands a placed recovery file to its Office application.
    std::shared_ptr<ProtectedActionRequestProcessor> makeProtectedActionRequestProcessor(
        OpenOfficeFile openOfficeFile) const;
    /// The same with a Word-only callback (see `officeFileOpenerForWord`).
    std::shared_ptr<ProtectedActionRequestProcessor> makeProtectedActionRequestProcessor(
        OpenWordFile openWordFile) const;
    /// An Office callback that asks `openWordFile` for Word files and reports Excel and PowerPoint
    /// files as not opened without calling it; the hand-off mode plays no part.
    static OpenOfficeFile officeFileOpenerForWord(OpenWordFile openWordFile);

    /// Where the container's background work runs: the core's executor, where a front end runs its
    /// blocking calls too.
    Executor& executor() const;
    /// What the container's background work waits on.
    Timer& timer() const;
    /// The clock of every repository and service.
    const Clock& clock() const;

    const StoragePaths& storagePaths() const;
    const std::shared_ptr<RuntimeDiagnosticsLogger>& diagnosticsLogger() const;
    const std::shared_ptr<MetadataStore>& metadataStore() const;
    AppSettingsRepository appSettingsRepository() const;
    RecoverySourceRepository recoverySourceRepository() const;
    ServiceStateRepository serviceStateRepository() const;
    BrokerLockRepository brokerLockRepository() const;
    StagedCandidateRepository stagedCandidateRepository() const;
    ProtectedActionRequestRepository protectedActionRequestRepository() const;
    /// Also writes each event to the runtime log.
    HealthEventRepository healthEventRepository() const;
    CaptureAttemptRepository captureAttemptRepository() const;
    HistoryRepository historyRepository() const;
    RecoveryOperationRepository recoveryOperationRepository() const;
    RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository() const;
    const BookmarkAccessManager& bookmarkAccessManager() const;
    const RecommendedRecoveryFolderGuide& recommendedRecoveryFolderGuide() const;
    const RecoverySourceSuggestionFinder& suggestionFinder() const;
    const std::shared_ptr<HealthMonitor>& healthMonitor() const;
    const std::shared_ptr<ServiceController>& serviceController() const;
    const std::shared_ptr<BackgroundServiceManaging>& backgroundServiceManager() const;
    const BlobStore& blobStore() const;
    const StagingManager& stagingManager() const;
    const CandidateClassifier& candidateClassifier() const;
    const BindingEngine& bindingEngine() const;
    const PreviewExtractor& previewExtractor() const;
    /// Shared by every watch coordinator of this container.
    const std::shared_ptr<StabilizationScheduler>& stabilizationScheduler() const;
    const std::shared_ptr<SnapshotIngestor>& snapshotIngestor() const;
    const std::shared_ptr<RestoreService>& restoreService() const;
    const std::shared_ptr<HistoryCleanupService>& historyCleanupService() const;
    const std::shared_ptr<RetentionMaintenanceService>& retentionMaintenanceService() const;
    const std::shared_ptr<MaintenanceStatsService>& maintenanceStatsService() const;
    const std::shared_ptr<RecoveryArtifactCleanupStatusService>& recoveryArtifactCleanupStatusService() const;
    const std::shared_ptr<RecoveryArtifactCleanupProcessor>& recoveryArtifactCleanupProcessor() const;
    const std::shared_ptr<InterruptedWorkCleanupService>& interruptedWorkCleanupService() const;
    const std::shared_ptr<BrokerStagingService>& brokerStagingService() const;

  private:
    /// Every repository and service, in the order they are built.
    struct Services;

    std::shared_ptr<WatchCoordinator> makeCoordinator(std::shared_ptr<WatchBackend> backend,
                                                      bool stagesCandidates);

    std::unique_ptr<Services> services_;  // set here and never replaced
};

}  // namespace inkvault
