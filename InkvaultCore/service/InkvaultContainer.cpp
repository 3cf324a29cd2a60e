/*
 * Wires the repositories and services of one storage root over a single metadata store and keeps
 * them while the container lives. Building opens the store before anything that works on it, and
 * refuses to set up a new database beside stored blobs. Watch coordinators made here pass stable
 * candidates to the snapshot ingestor or, for a broker that holds the broker watch lock, to the
 * staging service. Startup maintenance settles what ended processes left unfinished. The accessors
 * give out repositories as copies, the rest as references or shared pointers. On teardown, waiting
 * stabilization and the staging's queueing stop before the objects they call are destroyed.
 */
#include "InkvaultCore/service/InkvaultContainer.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "InkvaultCore/capture/BindingEngine.hpp"
#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/capture/PreviewExtractor.hpp"
#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/capture/StabilizationScheduler.hpp"
#include "InkvaultCore/capture/StagingManager.hpp"
#include "InkvaultCore/maintenance/HistoryCleanupService.hpp"
#include "InkvaultCore/maintenance/InterruptedWorkCleanup.hpp"
#include "InkvaultCore/maintenance/MaintenanceStatistics.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupProcessor.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupStatus.hpp"
#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/BrokerWatchClaim.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultCore/service/HelperLoginItem.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "InkvaultCore/service/ServiceController.hpp"
#include "InkvaultCore/service/StartupMaintenanceSummary.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "InkvaultCore/store/WatchBaselineRepository.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultCore/watch/FSEventsWatchBackend.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"
#include "InkvaultCore/watch/WatchBackend.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/ExclusiveFileLock.hpp"
#include "platform/Executor.hpp"
#include "platform/FileManager.hpp"
#include "platform/LoginItem.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/Timer.hpp"

namespace inkvault {

// Composes the path from the bundle of the running program and does not check that anything lies
// there. The executable has the name of the helper's bundle without its extension: a helper named
// "X.app" gives "Contents/Library/LoginItems/X.app/Contents/MacOS/X" inside the main bundle.
std::filesystem::path bundledHelperExecutableURL(const std::filesystem::path& mainExecutable) {
    const std::string helperApp(InkvaultBundleConfiguration::helperAppName);
    return mainBundleURL(mainExecutable) / "Contents" / "Library" / "LoginItems" / helperApp / "Contents" /
           "MacOS" / deletingPathExtension(helperApp);
}

namespace {

/// "1 blob file" or "<n> blob files".
std::string blobFileCountText(std::int64_t count) {
    // Exactly 1 takes the singular; 0 reads "0 blob files".
    return std::to_string(count) + (count == 1 ? " blob file" : " blob files");
}

// Says what was found, why no database was made and how to go on, in that order. It offers two
// ways out, putting the database back or moving the blobs folder away, because either one ends the
// state that led to the refusal: blobs without the database that describes them.
std::string databaseBesideBlobsMessage(const StoragePaths& paths, MetadataDatabaseProblem problem,
                                       std::int64_t blobFileCount) {
    const std::string found = "Quillstash found " + blobFileCountText(blobFileCount) +
                              " (the stored snapshot contents) in " + paths.blobsDirectory().string();
    const std::string database = paths.metadataDatabaseURL().string();
    // Only `empty` has a wording of its own; any other problem passed in is told as a missing
    // database.
    const std::string refusal =
        problem == MetadataDatabaseProblem::empty
            ? ", but the metadata database " + database +
                  " is empty, so it did not set up a new database there, which would hide them."
            : " but no metadata database at " + database +
                  ", so it did not create a new, empty one, which would hide them.";
    const std::string name = paths.metadataDatabaseURL().filename().string();
    std::string message = found + refusal + " Put the database file " + name + " back into " +
                          paths.metadataDirectory().string() +
                          " from a backup, or, to start afresh, move the folder " +
                          paths.blobsDirectory().string() + " out of the storage root; then try again.";
    // SQLite would read the pages of the gone database's write-ahead log into a backup put beside it.
    const FileManager& files = FileManager::defaultManager();
    // The suffix goes behind the whole file name, extension included, because SQLite names its
    // side files that way: "x.sqlite" has "x.sqlite-wal", not "x-wal".
    const auto beside = [&](const char* suffix) { return paths.metadataDirectory() / (name + suffix); };
    // One of the two files is enough for the warning, and the text then names both, so that a
    // reader who finds a single one still knows which to look for.
    if (files.fileExists(beside("-wal")) || files.fileExists(beside("-shm"))) {
        message += " Before you put a backup back, remove " + name + "-wal and " + name + "-shm from " +
                   paths.metadataDirectory().string() + ": they belong to the database that is gone.";
    }
    return message;
}

/// Lets the store make a new database only where the blob store holds no blob file (see the
/// constructor's comment); a refusal is written to the runtime log too.
MetadataStore::NewDatabaseCheck refuseNewDatabaseBesideBlobs(
    const StoragePaths& paths, const std::shared_ptr<RuntimeDiagnosticsLogger>& logger) {
    // The paths and the logger are captured by value: the store receives this check as a function
    // object, and it must not depend on references to the arguments of a call that has returned.
    // Returning lets the store go on with a new database; throwing stops it.
    return [paths, logger](MetadataDatabaseProblem problem) {
        const FileManager& files = FileManager::defaultManager();
        // Passes 1 here since the question is just whether there is a blob file; the count without
        // that argument follows once a refusal is certain. A new storage root has none and gets
        // its database.
        if (paths.countBlobFiles(files, 1) == 0) {
            return;
        }
        // This one count goes into the message, the log entry and the error, so the three agree
        // even if files come or go meanwhile.
        const std::int64_t blobFileCount = paths.countBlobFiles(files);
        const MetadataDatabaseUnavailableError error(
            problem, paths.metadataDatabaseURL(), databaseBesideBlobsMessage(paths, problem, blobFileCount),
            blobFileCount);
        // Logged before the throw because the error leaves the store's constructor and with it the
        // container's: no container exists afterwards through which it could be recorded, and the
        // health events need the very store that did not open.
        logger->append("metadata_database", HealthSeverity::error, error.message(),
                       {{"database_path", paths.metadataDatabaseURL().string()},
                        {"problem", std::string(metadataDatabaseProblemName(problem))},
                        {"blob_file_count", std::to_string(blobFileCount)}});
        throw error;
    };
}

/// The store of `paths`. A database file that cannot be opened as one (not a database, a link that
/// leads nowhere) beside stored blobs is said with a way out that keeps them: removing it alone
/// would only lead to the refusal of a new database beside them.
std::shared_ptr<MetadataStore> openMetadataStore(const StoragePaths& paths,
                                                 const std::shared_ptr<RuntimeDiagnosticsLogger>& logger,
                                                 InkvaultContainer::StoreConnections connections) {
    // The refusal thrown by the check passes through this same handler, as it has the same type.
    // The handler rewrites an error only when three things hold: the problem is an unreadable file
    // or a broken link, the details carry an "error" text to quote, and there are blobs to
    // protect.
    try {
        return std::make_shared<MetadataStore>(
            paths.metadataDatabaseURL(), logger, connections.readConnectionLimit,
            connections.pageCacheKibibytes, refuseNewDatabaseBesideBlobs(paths, logger));
    } catch (const MetadataDatabaseUnavailableError& error) {
        const bool unreadableFile = error.problem() == MetadataDatabaseProblem::notADatabase ||
                                    error.problem() == MetadataDatabaseProblem::brokenLink;
        // The text under "error" is quoted in the new message; without it there is nothing to
        // explain the failure with, so the first error goes on unchanged.
        const auto reason = error.details().find("error");
        if (!unreadableFile || reason == error.details().end()) {
            throw;
        }
        // With no blob stored, the advice about keeping blobs would be pointless, and the first
        // error is rethrown as it is.
        const std::int64_t blobFileCount = paths.countBlobFiles(FileManager::defaultManager());
        if (blobFileCount == 0) {
            throw;
        }
        // Keeps the problem and the reason of the first error and adds the number of blobs and
        // their folder, so a caller that looks at `problem()` can still tell the cases apart.
        throw unopenableDatabaseError(error.problem(), paths.metadataDatabaseURL(), reason->second,
                                      StoredBlobFiles{blobFileCount, paths.blobsDirectory()});
    }
}

// When the path of the running program is not known, the helper's path stays empty and a manager
// is made all the same; what it can do without a helper is up to `makeHelperLoginItemManager`.
std::shared_ptr<BackgroundServiceManaging> defaultBackgroundServiceManager(
    const Environment& environment, const std::filesystem::path& storageRoot) {
    // Where the helper lies follows from the program's path alone: no information file is read.
    std::optional<std::filesystem::path> helperExecutable;
    if (const auto executable = currentExecutableURL()) {
        helperExecutable = bundledHelperExecutableURL(*executable);
    }
    return makeHelperLoginItemManager(storageRoot, helperExecutable, environment);
}

}  // namespace

// Takes both numbers from the store's own defaults, so a change there reaches the containers made
// with these connections.
InkvaultContainer::StoreConnections InkvaultContainer::StoreConnections::shared() {
    return {MetadataStore::defaultReadConnectionLimit, MetadataStore::defaultPageCacheKibibytes};
}

// The order is that of `shared()`: a read connection limit of 0, then a page cache of 2000 KiB.
InkvaultContainer::StoreConnections InkvaultContainer::StoreConnections::singleReader() {
    return {0, 2000};
}

// Members are built in the order of their declaration, whatever the order of the initializer list,
// and many initializers read members declared further up. Moving a member above one it reads would
// hand it an object that is not built yet: the staging service, for one, needs the store, three
// repositories, the bookmark manager, the classifier and `heldDatabaseWrites`. Destruction runs
// the other way round, so the services' pointers here go before the repositories and the store.
struct InkvaultContainer::Services {
    // The paths are moved into `storagePaths` first, and later initializers read that member,
    // never the emptied parameter. Opening the store may throw; the members built so far are then
    // destroyed, but the destructor's body does not run, since the object was never complete. The
    // scheduler therefore comes after the store, and that body can count on it being there.
    Services(StoragePaths paths, std::shared_ptr<BackgroundServiceManaging> manager, const Clock& givenClock,
             UUIDSource& givenUUIDSource, Executor& givenExecutor, Timer& givenTimer,
             StoreConnections storeConnections)
        : clock(givenClock),
          uuidSource(givenUUIDSource),
          executor(givenExecutor),
          timer(givenTimer),
          storagePaths(std::move(paths)),
          backgroundServiceManager(std::move(manager)),
          diagnosticsLogger(std::make_shared<RuntimeDiagnosticsLogger>(storagePaths.logsDirectory(),
                                                                       FileManager::defaultManager(), clock)),
          brokerWatchClaim(std::make_shared<BrokerWatchClaim>(storagePaths.brokerWatchLockURL(),
                                                              storagePaths.brokerWatchTakeoverLockURL(),
                                                              diagnosticsLogger)),
          heldDatabaseWrites(std::make_shared<HeldDatabaseWrites>()),
          metadataStore(openMetadataStore(storagePaths, diagnosticsLogger, storeConnections)),
          appSettingsRepository(*metadataStore, clock),
          recoverySourceRepository(*metadataStore, clock, uuidSource),
          serviceStateRepository(*metadataStore, clock),
          brokerLockRepository(*metadataStore),
          stagedCandidateRepository(*metadataStore),
          protectedActionRequestRepository(*metadataStore, clock, uuidSource),
          healthEventRepository(*metadataStore, diagnosticsLogger),
          captureAttemptRepository(*metadataStore, clock, uuidSource),
          historyRepository(*metadataStore, uuidSource, diagnosticsLogger),
          recoveryOperationRepository(*metadataStore, clock, uuidSource),
          recoveryArtifactCleanupRepository(*metadataStore, uuidSource),
          blobStore(storagePaths, clock),
          stagingManager(storagePaths, uuidSource),
          previewExtractor(previewCharacterLimit, clock),
          stabilizationScheduler(std::make_shared<StabilizationScheduler>(
              std::chrono::milliseconds(1500), std::chrono::milliseconds(750), 3, 4, diagnosticsLogger.get(),
              executor, timer)),
          historyCleanupService(std::make_shared<HistoryCleanupService>(
              *metadataStore, healthEventRepository, diagnosticsLogger, clock, uuidSource)),
          retentionMaintenanceService(std::make_shared<RetentionMaintenanceService>(
              storagePaths, *metadataStore, appSettingsRepository, healthEventRepository, diagnosticsLogger,
              captureAttemptRepository, historyRepository, recoveryOperationRepository, clock, uuidSource)),
          maintenanceStatsService(
              std::make_shared<MaintenanceStatsService>(storagePaths, *metadataStore, appSettingsRepository,
                                                        captureAttemptRepository, historyRepository)),
          recoveryArtifactCleanupStatusService(std::make_shared<RecoveryArtifactCleanupStatusService>(
              recoveryArtifactCleanupRepository, recoverySourceRepository, FileManager::defaultManager(),
              clock)),
          recoveryArtifactCleanupProcessor(std::make_shared<RecoveryArtifactCleanupProcessor>(
              recoveryArtifactCleanupRepository, recoverySourceRepository, bookmarkAccessManager,
              healthEventRepository, diagnosticsLogger, FileManager::defaultManager(), clock, uuidSource)),
          interruptedWorkCleanupService(std::make_shared<InterruptedWorkCleanupService>(
              storagePaths, *metadataStore, protectedActionRequestRepository, recoveryOperationRepository,
              captureAttemptRepository, recoverySourceRepository, diagnosticsLogger)),
          brokerStagingService(std::make_shared<BrokerStagingService>(
              storagePaths, recoverySourceRepository, stagedCandidateRepository, bookmarkAccessManager,
              candidateClassifier, healthEventRepository, diagnosticsLogger, clock, uuidSource,
              FileManager::defaultManager(), SystemSleeper::shared(), executor, /*remembersCopies=*/true,
              heldDatabaseWrites, timer)),
          snapshotIngestor(std::make_shared<SnapshotIngestor>(
              *metadataStore, recoverySourceRepository, historyRepository, captureAttemptRepository,
              healthEventRepository, diagnosticsLogger, stagingManager, blobStore, candidateClassifier,
              bindingEngine, previewExtractor, storagePaths, clock, uuidSource)),
          restoreService(std::make_shared<RestoreService>(
              storagePaths, historyRepository, blobStore, FileManager::defaultManager(),
              healthEventRepository, diagnosticsLogger, clock, uuidSource)),
          healthMonitor(std::make_shared<HealthMonitor>(appSettingsRepository, recoverySourceRepository,
                                                        serviceStateRepository, clock)),
          serviceController(std::make_shared<ServiceController>(
              appSettingsRepository, recoverySourceRepository, serviceStateRepository, healthEventRepository,
              healthMonitor, backgroundServiceManager, clock, uuidSource)) {
        // The two functions capture the claim's shared pointer, not this object, so they remain
        // valid when another holder keeps the staging service after the container is gone. Set
        // here, in the constructor's body, the claim is in place before any caller can reach the
        // staging service.
        brokerStagingService->claimStagingWith(BrokerStagingService::StagingClaim{
            .take = [claim = brokerWatchClaim]() -> std::shared_ptr<const void> {
                // A null result means that another process holds the broker watch lock. It is
                // turned into an exception so that staging stops instead of running beside that
                // process's broker; the holder is passed on as far as it is known.
                auto held = claim->claim();
                if (!held) {
                    throw BrokerStagingServiceError::watchedByAnotherProcess(claim->holder());
                }
                // The lock's type is erased to `const void`, but the pointer still shares
                // ownership: the lock stays held as long as the staging service keeps what it got
                // here.
                return held;
            },
            .beat = [claim = brokerWatchClaim] { claim->beat(); },
        });
    }

    ~Services() {
        // A stabilization task that is under way calls the ingestor or the staging service when it
        // ends; those must still exist then. Cancelling ends every wait at once.
        stabilizationScheduler->cancelAll();
        // Released by hand because the declaration order would be wrong for it: the scheduler
        // stands above the ingestor and the staging service, so without this line it would be
        // destroyed after both. That is also why this member, unlike the others, is not const.
        stabilizationScheduler.reset();
        // The staging's drain runs on the container's executor over the store: it ends before they go
        // (the rows it did not queue stay in hand), even while another holder keeps the service.
        brokerStagingService->stopQueueing();
    }

    // Kept in the order they are built; every member is set here and never replaced.
    const Clock& clock;
    // Like the clock, the executor and the timer, this is a reference to an object the container
    // does not own. Whoever passes one in keeps it alive until the container, and whatever was
    // made from it, is gone.
    UUIDSource& uuidSource;
    Executor& executor;
    Timer& timer;
    // A copy of its own and the first of the values to be built, because the log folder, both lock
    // files of the broker watch and the database file are derived from it.
    const StoragePaths storagePaths;
    const std::shared_ptr<BackgroundServiceManaging> backgroundServiceManager;
    // Stands above the store so that a refusal to open the database can still be logged.
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger;
    /// The broker watch lock, held while a coordinator this container made watches or a scan stages.
    const std::shared_ptr<BrokerWatchClaim> brokerWatchClaim;
    /// Whether another process holds the database, as the process's writes that go on meanwhile
    /// (the broker's, its watch's and its copies') last found it.
    const std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites;
    // The one store that the repositories and services below work on. Opening it is the step of
    // the construction that reports an unusable database, so nothing below it is built in that
    // case.
    const std::shared_ptr<MetadataStore> metadataStore;
    // The repositories are plain values over the same store. What one of them writes is therefore
    // what the others, and the copies given out by the accessors, read.
    const AppSettingsRepository appSettingsRepository;
    const RecoverySourceRepository recoverySourceRepository;
    const ServiceStateRepository serviceStateRepository;
    const BrokerLockRepository brokerLockRepository;
    const StagedCandidateRepository stagedCandidateRepository;
    const ProtectedActionRequestRepository protectedActionRequestRepository;
    // Gets the logger besides the store, as does `historyRepository`; both need it to be declared
    // further up.
    const HealthEventRepository healthEventRepository;
    const CaptureAttemptRepository captureAttemptRepository;
    const HistoryRepository historyRepository;
    const RecoveryOperationRepository recoveryOperationRepository;
    const RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository;
    // This and the other members with braces are not in the constructor's list; the braces build
    // them in their turn. They are needed for a const member whose class has no default
    // constructor of its own. The cleanup processor and the staging service take this one, so it
    // stays above them.
    const BookmarkAccessManager bookmarkAccessManager{};
    const RecommendedRecoveryFolderGuide recommendedRecoveryFolderGuide{};
    const RecoverySourceSuggestionFinder suggestionFinder{};
    const BindingEngine bindingEngine{};
    // Blobs are kept as files under the storage paths, not through the store, which is why this
    // one takes no `metadataStore`.
    const BlobStore blobStore;
    const StagingManager stagingManager;
    // The ingestor, the staging service and the coordinators share this one classifier, so they
    // judge a candidate by the same object.
    const CandidateClassifier candidateClassifier{};
    const PreviewExtractor previewExtractor;
    std::shared_ptr<StabilizationScheduler> stabilizationScheduler;  // released first, see the destructor
    const std::shared_ptr<HistoryCleanupService> historyCleanupService;
    const std::shared_ptr<RetentionMaintenanceService> retentionMaintenanceService;
    const std::shared_ptr<MaintenanceStatsService> maintenanceStatsService;
    const std::shared_ptr<RecoveryArtifactCleanupStatusService> recoveryArtifactCleanupStatusService;
    const std::shared_ptr<RecoveryArtifactCleanupProcessor> recoveryArtifactCleanupProcessor;
    const std::shared_ptr<InterruptedWorkCleanupService> interruptedWorkCleanupService;
    // Queues onto the container's executor and writes to the store, hence the call of
    // `stopQueueing` in the destructor. It shares `heldDatabaseWrites` with the coordinators, so
    // what one of them learns about a held database is known to the other.
    const std::shared_ptr<BrokerStagingService> brokerStagingService;
    // Takes candidates directly in a process that watches without staging; the coordinator's
    // handler holds it by shared pointer.
    const std::shared_ptr<SnapshotIngestor> snapshotIngestor;
    const std::shared_ptr<RestoreService> restoreService;
    const std::shared_ptr<HealthMonitor> healthMonitor;
    // Last because it is built from `healthMonitor` and the service manager as well as the
    // repositories.
    const std::shared_ptr<ServiceController> serviceController;
};

// A null executor or timer stands for the process-wide one; a given one is used by reference and
// not owned. Errors of opening the store pass through, so a container that exists has an open
// store.
InkvaultContainer::InkvaultContainer(StoragePaths storagePaths,
                                     std::shared_ptr<BackgroundServiceManaging> backgroundServiceManager,
                                     const Clock& clock, UUIDSource& uuidSource, Executor* executor,
                                     Timer* timer, StoreConnections storeConnections)
    : services_(std::make_unique<Services>(
          std::move(storagePaths), std::move(backgroundServiceManager), clock, uuidSource,
          executor != nullptr ? *executor : ThreadPoolExecutor::shared(),
          timer != nullptr ? *timer : SystemTimer::shared(), storeConnections)) {}

// Defaulted here and not in the class: deleting the `unique_ptr` needs the complete type of
// `Services`, which is defined above in this source file.
InkvaultContainer::~InkvaultContainer() = default;

// Uses the process's environment for both the storage root and the helper, so the manager and the
// store are about the same root. The two null pointers select the shared executor and timer.
std::shared_ptr<InkvaultContainer> InkvaultContainer::makeDefault(StoreConnections storeConnections) {
    const Environment environment = processEnvironment();
    StoragePaths storagePaths = StoragePaths::makeDefault(
        FileManager::defaultManager(), InkvaultBundleConfiguration::appGroupIdentifier, environment);
    // Must come before the paths are moved into the container below; afterwards `storagePaths`
    // would no longer give the root.
    auto backgroundServiceManager =
        defaultBackgroundServiceManager(environment, storagePaths.rootDirectory());
    return std::make_shared<InkvaultContainer>(std::move(storagePaths), std::move(backgroundServiceManager),
                                               SystemClock::shared(), RandomUUIDSource::shared(), nullptr,
                                               nullptr, storeConnections);
}

// For a caller that needs just the manager: no container is built, so no database is opened or
// created.
std::shared_ptr<BackgroundServiceManaging> InkvaultContainer::makeDefaultBackgroundServiceManager(
    const std::filesystem::path& storageRoot) {
    return defaultBackgroundServiceManager(processEnvironment(), storageRoot);
}

// Runs all the steps of the maintenance, not just the history cleanup whose summary it returns.
std::optional<HistoryCleanupSummary> InkvaultContainer::runStartupMaintenance() {
    return runStartupMaintenanceWithSummary().historyCleanup;
}

// Runs the steps one after another on the calling thread. Nothing is caught here, so a step that
// throws keeps the later ones from running. The results of the retention run, the backfill and the
// artifact cleanup are dropped, since the summary does not carry them. The backfill comes well
// before the artifact cleanup at the end, which works on the same repository and so sees what was
// added.
StartupMaintenanceSummary InkvaultContainer::runStartupMaintenanceWithSummary() {
    const Services& s = *services_;
    StartupMaintenanceSummary summary;
    summary.historyCleanup = s.historyCleanupService->runIfNeeded(historyCleanupTargetVersion);
    (void)s.retentionMaintenanceService->runIfNeeded(retentionTargetVersion, s.clock.now(), /*force=*/false,
                                                     /*includeAutomaticBlobCompaction=*/true);
    (void)recoveryArtifactCleanupRepository().backfillFromRecoveryOperations(backfillEligibilityDelay);
    // The claims are measured against a moment `staleClaimAge` back: were that ten minutes, a run
    // at 12:00 would give a cutoff of 11:50. The current time is passed along separately in the
    // call below.
    const Date cutoff = s.clock.now() - staleClaimAge;
    summary.staleClaimsReset = s.stagedCandidateRepository.resetStaleClaims(cutoff, s.clock.now());
    // What processes that ended (killed, crashed) left unfinished.
    summary.abandonedRequestsFailed = s.interruptedWorkCleanupService->failAbandonedRequests(s.clock.now());
    summary.abandonedRestoreCopiesFailed =
        s.interruptedWorkCleanupService->failAbandonedRestoreCopies(s.clock.now());
    // One call settles both the attempts and their sources, so its two counts are taken over
    // separately.
    const auto captures = s.interruptedWorkCleanupService->settleInterruptedCaptures(s.clock.now());
    summary.interruptedCaptureAttemptsFailed = captures.captureAttemptsFailed;
    summary.interruptedSourcesSettled = captures.sourcesSettled;
    // Comes after the requests, restore copies and captures were settled, so the files are judged
    // against records that no longer show ended work as under way.
    summary.orphanedStagingFilesRemoved =
        s.interruptedWorkCleanupService->removeOrphanedStagingFiles(s.clock.now());
    (void)s.recoveryArtifactCleanupProcessor->processAutomaticCleanups(s.clock.now());
    return summary;
}

// The common way of the four public makers. Returns null in one case: a staging coordinator was
// asked for and another process holds the broker watch lock. The steps for a broker keep their
// order: claim the lock, recover `Staging`, create the coordinator, hand it the lock, then let the
// staging offer versions through it.
std::shared_ptr<WatchCoordinator> InkvaultContainer::makeCoordinator(std::shared_ptr<WatchBackend> backend,
                                                                     bool stagesCandidates) {
    const Services& s = *services_;
    // The backend for a null argument reports to the container's logger and runs on its executor.
    // It is built before the lock is tried and simply dropped if that is refused.
    if (!backend) {
        backend = std::make_shared<FSEventsWatchBackend>(FSEventsWatchBackend::Options{
            std::chrono::seconds(1), runtimeWatchBackendLog(s.diagnosticsLogger), {}, &s.executor});
    }
    // Captures the ingestor's shared pointer, not the container, and passes the stop token on, so
    // an ingest under way can be told to stop.
    WatchCoordinator::StableCandidateHandler ingest = [ingestor = s.snapshotIngestor](
                                                          const RecoverySource& source,
                                                          const std::filesystem::path& candidateURL,
                                                          std::stop_token stopToken) {
        (void)ingestor->ingestCandidate(source, candidateURL, std::move(stopToken));
    };
    // A copy, because both functions are moved into the coordinator. Without staging the two do
    // the same; a broker replaces just this one and leaves `ingest` as it is.
    WatchCoordinator::StableCandidateHandler handler = ingest;
    std::shared_ptr<const ExclusiveFileLock> claim;
    if (stagesCandidates) {
        // Taken before `Staging` is touched: without the lock, a copy found there could belong to
        // another process's broker that is still making it, and recovering it would disturb that
        // broker.
        claim = s.brokerWatchClaim->claim();
        if (!claim) {
            return nullptr;  // another process's broker watches
        }
        // The first broker pass of this process: what an ended broker left in `Staging` goes first.
        s.brokerStagingService->recoverInterruptedCopies();
        // The stop token is left unnamed because it is not used: a stop of the watch does not
        // break off a copy that has begun.
        handler = [staging = s.brokerStagingService](const RecoverySource& source,
                                                     const std::filesystem::path& candidateURL,
                                                     std::stop_token) {
            // The copy runs to its end, and nothing of it waits for the database.
            (void)staging->stageWatchedCandidate(source, candidateURL);
        };
    }
    // If this throws, the local `claim` is released on the way out, so the lock does not stay held
    // for a coordinator that does not exist.
    auto coordinator = WatchCoordinator::create(
        s.recoverySourceRepository, s.healthEventRepository, WatchBaselineRepository(*s.metadataStore),
        s.diagnosticsLogger, s.bookmarkAccessManager, s.candidateClassifier, *s.stabilizationScheduler,
        std::move(ingest), std::move(backend), std::move(handler), s.clock, s.uuidSource, s.executor,
        FileManager::defaultManager(), s.heldDatabaseWrites);
    // Set for a broker alone. The lock moves into the coordinator because it has to last as long
    // as the watching does; kept in this local variable, it would be let go on return.
    if (claim) {
        coordinator->holdWhileWatching(std::move(claim));
        // The versions passed over for room are offered again as soon as room may have come back.
        s.brokerStagingService->offerPassedOverVersionsThrough(coordinator);
    }
    return coordinator;
}

// The beat goes to the broker watch lock and needs no database, so it can go on while another
// process holds that. `HungRuntimeEnder` takes a broker whose beat there stands still past the
// hang window for hung, so a watching broker has to call this regularly.
void InkvaultContainer::beatBrokerWatch() {
    services_->brokerWatchClaim->beat();
}

// The same object that the staging service and the coordinators update, so a caller sees what
// their writes last found and can add its own findings.
const std::shared_ptr<HeldDatabaseWrites>& InkvaultContainer::heldDatabaseWrites() const {
    return services_->heldDatabaseWrites;
}

// Tells who is in the way after `makeBrokerWatchCoordinator` returned null. The answer holds for
// the moment of the call; the lock may change hands right after it.
std::optional<std::int64_t> InkvaultContainer::brokerWatchHolder() const {
    return services_->brokerWatchClaim->holder();
}

// Takes no lock, so a broker watching in another process does not keep it from being made. Its
// candidates go straight to the ingestor.
std::shared_ptr<WatchCoordinator> InkvaultContainer::makeWatchCoordinator() {
    return makeCoordinator(nullptr, false);
}

// A null `backend` is replaced by the FSEvents one, as in the overload without an argument.
std::shared_ptr<WatchCoordinator> InkvaultContainer::makeWatchCoordinator(
    std::shared_ptr<WatchBackend> backend) {
    return makeCoordinator(std::move(backend), false);
}

// Null when another process's broker watches, so check the result before use. Success also means
// that the leftovers in `Staging` have been recovered.
std::shared_ptr<WatchCoordinator> InkvaultContainer::makeBrokerWatchCoordinator() {
    return makeCoordinator(nullptr, true);
}

// The same rules hold with a given backend: null on a lock held elsewhere, in which case the
// backend is released unless the caller kept a pointer to it.
std::shared_ptr<WatchCoordinator> InkvaultContainer::makeBrokerWatchCoordinator(
    std::shared_ptr<WatchBackend> backend) {
    return makeCoordinator(std::move(backend), true);
}

// Makes a new processor at each call, over the container's own repositories and services. The
// restore service is passed as an object and not as a shared pointer, so keep the container for as
// long as the processor is in use.
std::shared_ptr<ProtectedActionRequestProcessor> InkvaultContainer::makeProtectedActionRequestProcessor(
    OpenOfficeFile openOfficeFile) const {
    const Services& s = *services_;
    return std::make_shared<ProtectedActionRequestProcessor>(
        s.protectedActionRequestRepository, s.recoverySourceRepository, s.historyRepository,
        s.recoveryOperationRepository, s.recoveryArtifactCleanupRepository,
        s.recoveryArtifactCleanupProcessor, s.bookmarkAccessManager, *s.restoreService,
        s.brokerStagingService, s.healthEventRepository, s.diagnosticsLogger, std::move(openOfficeFile),
        s.clock, s.uuidSource);
}

// For callers that can open Word files alone; the wrapped function answers false for the other
// applications.
std::shared_ptr<ProtectedActionRequestProcessor> InkvaultContainer::makeProtectedActionRequestProcessor(
    OpenWordFile openWordFile) const {
    return makeProtectedActionRequestProcessor(officeFileOpenerForWord(std::move(openWordFile)));
}

// Adapts a function that knows only a path to the signature with application and handoff mode; the
// mode is ignored.
OpenOfficeFile InkvaultContainer::officeFileOpenerForWord(OpenWordFile openWordFile) {
    return [openWordFile = std::move(openWordFile)](const std::filesystem::path& artifactURL,
                                                    OfficeRecoveryApplication application,
                                                    OfficeRecoveryHandoffMode) {
        // The order of the tests matters: the application is compared first, so another
        // application's file is never given to the Word opener, and an empty function is noticed
        // before the call, which would otherwise throw. Both cases give false, as a failed opening
        // does.
        return application == OfficeRecoveryApplication::word && openWordFile && openWordFile(artifactURL);
    };
}

// The executor given to the constructor, or the shared thread pool when that was null.
Executor& InkvaultContainer::executor() const {
    return services_->executor;
}
Timer& InkvaultContainer::timer() const {
    return services_->timer;
}
const Clock& InkvaultContainer::clock() const {
    return services_->clock;
}
const StoragePaths& InkvaultContainer::storagePaths() const {
    return services_->storagePaths;
}
// A reference to the container's own pointer: copy it to keep the logger beyond the container's
// life. The same goes for the other accessors that return a shared pointer by reference.
const std::shared_ptr<RuntimeDiagnosticsLogger>& InkvaultContainer::diagnosticsLogger() const {
    return services_->diagnosticsLogger;
}
const std::shared_ptr<MetadataStore>& InkvaultContainer::metadataStore() const {
    return services_->metadataStore;
}
// Returned by value, as the other repositories are: the copy is the caller's, but it works on the
// container's store.
AppSettingsRepository InkvaultContainer::appSettingsRepository() const {
    return services_->appSettingsRepository;
}
RecoverySourceRepository InkvaultContainer::recoverySourceRepository() const {
    return services_->recoverySourceRepository;
}
ServiceStateRepository InkvaultContainer::serviceStateRepository() const {
    return services_->serviceStateRepository;
}
BrokerLockRepository InkvaultContainer::brokerLockRepository() const {
    return services_->brokerLockRepository;
}
StagedCandidateRepository InkvaultContainer::stagedCandidateRepository() const {
    return services_->stagedCandidateRepository;
}
ProtectedActionRequestRepository InkvaultContainer::protectedActionRequestRepository() const {
    return services_->protectedActionRequestRepository;
}
HealthEventRepository InkvaultContainer::healthEventRepository() const {
    return services_->healthEventRepository;
}
CaptureAttemptRepository InkvaultContainer::captureAttemptRepository() const {
    return services_->captureAttemptRepository;
}
HistoryRepository InkvaultContainer::historyRepository() const {
    return services_->historyRepository;
}
RecoveryOperationRepository InkvaultContainer::recoveryOperationRepository() const {
    return services_->recoveryOperationRepository;
}
RecoveryArtifactCleanupRepository InkvaultContainer::recoveryArtifactCleanupRepository() const {
    return services_->recoveryArtifactCleanupRepository;
}
// A plain reference into the container, with no shared ownership: it must not be used once the
// container is destroyed. This holds for the folder guide, the suggestion finder, the blob store
// and the other accessors of this form too.
const BookmarkAccessManager& InkvaultContainer::bookmarkAccessManager() const {
    return services_->bookmarkAccessManager;
}
const RecommendedRecoveryFolderGuide& InkvaultContainer::recommendedRecoveryFolderGuide() const {
    return services_->recommendedRecoveryFolderGuide;
}
const RecoverySourceSuggestionFinder& InkvaultContainer::suggestionFinder() const {
    return services_->suggestionFinder;
}
const std::shared_ptr<HealthMonitor>& InkvaultContainer::healthMonitor() const {
    return services_->healthMonitor;
}
const std::shared_ptr<ServiceController>& InkvaultContainer::serviceController() const {
    return services_->serviceController;
}
const std::shared_ptr<BackgroundServiceManaging>& InkvaultContainer::backgroundServiceManager() const {
    return services_->backgroundServiceManager;
}
const BlobStore& InkvaultContainer::blobStore() const {
    return services_->blobStore;
}
const StagingManager& InkvaultContainer::stagingManager() const {
    return services_->stagingManager;
}
const CandidateClassifier& InkvaultContainer::candidateClassifier() const {
    return services_->candidateClassifier;
}
const BindingEngine& InkvaultContainer::bindingEngine() const {
    return services_->bindingEngine;
}
const PreviewExtractor& InkvaultContainer::previewExtractor() const {
    return services_->previewExtractor;
}
// A copy of this pointer may outlive the container, but the waits it had at that time were
// cancelled by then.
const std::shared_ptr<StabilizationScheduler>& InkvaultContainer::stabilizationScheduler() const {
    return services_->stabilizationScheduler;
}
const std::shared_ptr<SnapshotIngestor>& InkvaultContainer::snapshotIngestor() const {
    return services_->snapshotIngestor;
}
const std::shared_ptr<RestoreService>& InkvaultContainer::restoreService() const {
    return services_->restoreService;
}
const std::shared_ptr<HistoryCleanupService>& InkvaultContainer::historyCleanupService() const {
    return services_->historyCleanupService;
}
const std::shared_ptr<RetentionMaintenanceService>& InkvaultContainer::retentionMaintenanceService() const {
    return services_->retentionMaintenanceService;
}
const std::shared_ptr<MaintenanceStatsService>& InkvaultContainer::maintenanceStatsService() const {
    return services_->maintenanceStatsService;
}
const std::shared_ptr<RecoveryArtifactCleanupStatusService>&
InkvaultContainer::recoveryArtifactCleanupStatusService() const {
    return services_->recoveryArtifactCleanupStatusService;
}
const std::shared_ptr<RecoveryArtifactCleanupProcessor>& InkvaultContainer::recoveryArtifactCleanupProcessor()
    const {
    return services_->recoveryArtifactCleanupProcessor;
}
// The instance that startup maintenance uses, so a caller can run single steps of it without the
// rest.
const std::shared_ptr<InterruptedWorkCleanupService>& InkvaultContainer::interruptedWorkCleanupService()
    const {
    return services_->interruptedWorkCleanupService;
}
// Staging through this service needs the broker watch lock and throws while another process holds
// it. Once the container is gone a kept copy has had its queueing stopped.
const std::shared_ptr<BrokerStagingService>& InkvaultContainer::brokerStagingService() const {
    return services_->brokerStagingService;
}

}  // namespace inkvault
