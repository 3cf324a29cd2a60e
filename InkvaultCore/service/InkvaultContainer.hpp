#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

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
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "InkvaultCore/service/ServiceController.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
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
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"
#include "InkvaultCore/watch/WatchBackend.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/Date.hpp"
#include "platform/Executor.hpp"
#include "platform/Timer.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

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
/// log and repositories.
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
    /// Backfilled cleanup records become due this long after their operation's last update (s).
    static constexpr double backfillEligibilityDelay = 600;
    /// A staged candidate claimed longer ago than this goes back to the queue (s).
    static constexpr double staleClaimAge = 900;
    /// The text preview's limit in user-perceived characters.
    static constexpr int previewCharacterLimit = 12'000;

    /// Builds everything in order: the runtime log (which creates `Logs` and `runtime.log`), the
    /// metadata store (which opens or creates the database and brings its schema up to date), the
    /// repositories, then the services. Only opening the store can fail; its error is thrown
    /// unchanged. `clock` and `uuidSource` go to every repository and service; background work runs
    /// on `executor` (none: `ThreadPoolExecutor::shared()`, a bounded pool) and waits on `timer`
    /// (none: `SystemTimer::shared()`). All four must outlive the container.
    InkvaultContainer(StoragePaths storagePaths,
                      std::shared_ptr<BackgroundServiceManaging> backgroundServiceManager,
                      const Clock& clock = SystemClock::shared(),
                      UUIDSource& uuidSource = RandomUUIDSource::shared(), Executor* executor = nullptr,
                      Timer* timer = nullptr);
    /// Ends the stabilization of pending candidates and waits for tasks still running before the
    /// services they call go away (so it must not run on the only thread of the executor).
    ~InkvaultContainer();
    InkvaultContainer(const InkvaultContainer&) = delete;
    InkvaultContainer& operator=(const InkvaultContainer&) = delete;

    /// The container of this process's default storage root: reads the environment once, resolves
    /// and prepares the root (`INKVAULT_STORAGE_ROOT`, else the App Group container, else the
    /// development folder) and manages the helper's login item (unless `INKVAULT_USE_MANAGED_HELPER`
    /// is "0") through its autostart entry, for the helper executable in this program's bundle.
    /// Errors of the storage root and of the store are thrown unchanged.
    static std::shared_ptr<InkvaultContainer> makeDefault();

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

    /// A coordinator over a new inotify backend (1 s latency, problems logged to the runtime log)
    /// whose stable candidates the snapshot ingestor captures directly.
    std::shared_ptr<WatchCoordinator> makeWatchCoordinator();
    std::shared_ptr<WatchCoordinator> makeWatchCoordinator(std::shared_ptr<WatchBackend> backend);
    /// The same, but stable candidates are copied into the staging queue (the broker's coordinator).
    std::shared_ptr<WatchCoordinator> makeBrokerWatchCoordinator();
    std::shared_ptr<WatchCoordinator> makeBrokerWatchCoordinator(std::shared_ptr<WatchBackend> backend);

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
    Executor& executor() const { return executor_; }
    /// What the container's background work waits on.
    Timer& timer() const { return timer_; }

    const StoragePaths& storagePaths() const { return storagePaths_; }
    const std::shared_ptr<RuntimeDiagnosticsLogger>& diagnosticsLogger() const { return diagnosticsLogger_; }
    const std::shared_ptr<MetadataStore>& metadataStore() const { return metadataStore_; }
    AppSettingsRepository appSettingsRepository() const { return appSettingsRepository_; }
    RecoverySourceRepository recoverySourceRepository() const { return recoverySourceRepository_; }
    ServiceStateRepository serviceStateRepository() const { return serviceStateRepository_; }
    BrokerLockRepository brokerLockRepository() const { return brokerLockRepository_; }
    StagedCandidateRepository stagedCandidateRepository() const { return stagedCandidateRepository_; }
    ProtectedActionRequestRepository protectedActionRequestRepository() const {
        return protectedActionRequestRepository_;
    }
    /// Also writes each event to the runtime log.
    HealthEventRepository healthEventRepository() const { return healthEventRepository_; }
    CaptureAttemptRepository captureAttemptRepository() const { return captureAttemptRepository_; }
    HistoryRepository historyRepository() const { return historyRepository_; }
    RecoveryOperationRepository recoveryOperationRepository() const { return recoveryOperationRepository_; }
    RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository() const {
        return recoveryArtifactCleanupRepository_;
    }
    const BookmarkAccessManager& bookmarkAccessManager() const { return bookmarkAccessManager_; }
    const RecommendedRecoveryFolderGuide& recommendedRecoveryFolderGuide() const {
        return recommendedRecoveryFolderGuide_;
    }
    const RecoverySourceSuggestionFinder& suggestionFinder() const { return suggestionFinder_; }
    const std::shared_ptr<HealthMonitor>& healthMonitor() const { return healthMonitor_; }
    const std::shared_ptr<ServiceController>& serviceController() const { return serviceController_; }
    const std::shared_ptr<BackgroundServiceManaging>& backgroundServiceManager() const {
        return backgroundServiceManager_;
    }
    const BlobStore& blobStore() const { return blobStore_; }
    const StagingManager& stagingManager() const { return stagingManager_; }
    const CandidateClassifier& candidateClassifier() const { return candidateClassifier_; }
    const BindingEngine& bindingEngine() const { return bindingEngine_; }
    const PreviewExtractor& previewExtractor() const { return previewExtractor_; }
    /// Shared by every watch coordinator of this container.
    const std::shared_ptr<StabilizationScheduler>& stabilizationScheduler() const {
        return stabilizationScheduler_;
    }
    const std::shared_ptr<SnapshotIngestor>& snapshotIngestor() const { return snapshotIngestor_; }
    const std::shared_ptr<RestoreService>& restoreService() const { return restoreService_; }
    const std::shared_ptr<HistoryCleanupService>& historyCleanupService() const {
        return historyCleanupService_;
    }
    const std::shared_ptr<RetentionMaintenanceService>& retentionMaintenanceService() const {
        return retentionMaintenanceService_;
    }
    const std::shared_ptr<MaintenanceStatsService>& maintenanceStatsService() const {
        return maintenanceStatsService_;
    }
    const std::shared_ptr<RecoveryArtifactCleanupStatusService>& recoveryArtifactCleanupStatusService()
        const {
        return recoveryArtifactCleanupStatusService_;
    }
    const std::shared_ptr<RecoveryArtifactCleanupProcessor>& recoveryArtifactCleanupProcessor() const {
        return recoveryArtifactCleanupProcessor_;
    }
    const std::shared_ptr<InterruptedWorkCleanupService>& interruptedWorkCleanupService() const {
        return interruptedWorkCleanupService_;
    }
    const std::shared_ptr<BrokerStagingService>& brokerStagingService() const {
        return brokerStagingService_;
    }

  private:
    std::shared_ptr<WatchCoordinator> makeCoordinator(std::shared_ptr<WatchBackend> backend,
                                                      WatchCoordinator::StableCandidateHandler handler);
    std::shared_ptr<WatchBackend> makeDefaultBackend() const;

    // Kept in the order they are built; every member is set here and never replaced.
    const Clock& clock_;
    UUIDSource& uuidSource_;
    Executor& executor_;
    Timer& timer_;
    const StoragePaths storagePaths_;
    const std::shared_ptr<BackgroundServiceManaging> backgroundServiceManager_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const std::shared_ptr<MetadataStore> metadataStore_;
    const AppSettingsRepository appSettingsRepository_;
    const RecoverySourceRepository recoverySourceRepository_;
    const ServiceStateRepository serviceStateRepository_;
    const BrokerLockRepository brokerLockRepository_;
    const StagedCandidateRepository stagedCandidateRepository_;
    const ProtectedActionRequestRepository protectedActionRequestRepository_;
    const HealthEventRepository healthEventRepository_;
    const CaptureAttemptRepository captureAttemptRepository_;
    const HistoryRepository historyRepository_;
    const RecoveryOperationRepository recoveryOperationRepository_;
    const RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository_;
    const BookmarkAccessManager bookmarkAccessManager_{};
    const RecommendedRecoveryFolderGuide recommendedRecoveryFolderGuide_{};
    const RecoverySourceSuggestionFinder suggestionFinder_{};
    const BindingEngine bindingEngine_{};
    const BlobStore blobStore_;
    const StagingManager stagingManager_;
    const CandidateClassifier candidateClassifier_{};
    const PreviewExtractor previewExtractor_;
    std::shared_ptr<StabilizationScheduler> stabilizationScheduler_;  // released first, see the destructor
    const std::shared_ptr<HistoryCleanupService> historyCleanupService_;
    const std::shared_ptr<RetentionMaintenanceService> retentionMaintenanceService_;
    const std::shared_ptr<MaintenanceStatsService> maintenanceStatsService_;
    const std::shared_ptr<RecoveryArtifactCleanupStatusService> recoveryArtifactCleanupStatusService_;
    const std::shared_ptr<RecoveryArtifactCleanupProcessor> recoveryArtifactCleanupProcessor_;
    const std::shared_ptr<InterruptedWorkCleanupService> interruptedWorkCleanupService_;
    const std::shared_ptr<BrokerStagingService> brokerStagingService_;
    const std::shared_ptr<SnapshotIngestor> snapshotIngestor_;
    const std::shared_ptr<RestoreService> restoreService_;
    const std::shared_ptr<HealthMonitor> healthMonitor_;
    const std::shared_ptr<ServiceController> serviceController_;
};

}  // namespace inkvault
