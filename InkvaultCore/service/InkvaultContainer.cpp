#include "InkvaultCore/service/InkvaultContainer.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/watch/FSEventsWatchBackend.hpp"
#include "platform/FileManager.hpp"
#include "platform/LoginItem.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {

std::filesystem::path bundledHelperExecutableURL(const std::filesystem::path& mainExecutable) {
    const std::string helperApp(InkvaultBundleConfiguration::helperAppName);
    return mainBundleURL(mainExecutable) / "Contents" / "Library" / "LoginItems" / helperApp / "Contents" /
           "MacOS" / deletingPathExtension(helperApp);
}

InkvaultContainer::InkvaultContainer(StoragePaths storagePaths,
                                     std::shared_ptr<BackgroundServiceManaging> backgroundServiceManager,
                                     const Clock& clock, UUIDSource& uuidSource, Executor* executor,
                                     Timer* timer)
    : clock_(clock),
      uuidSource_(uuidSource),
      executor_(executor != nullptr ? *executor : ThreadPoolExecutor::shared()),
      timer_(timer != nullptr ? *timer : SystemTimer::shared()),
      storagePaths_(std::move(storagePaths)),
      backgroundServiceManager_(std::move(backgroundServiceManager)),
      diagnosticsLogger_(std::make_shared<RuntimeDiagnosticsLogger>(storagePaths_.logsDirectory(),
                                                                    FileManager::defaultManager(), clock)),
      metadataStore_(
          std::make_shared<MetadataStore>(storagePaths_.metadataDatabaseURL(), diagnosticsLogger_)),
      appSettingsRepository_(*metadataStore_, clock),
      recoverySourceRepository_(*metadataStore_, clock, uuidSource),
      serviceStateRepository_(*metadataStore_, clock),
      brokerLockRepository_(*metadataStore_),
      stagedCandidateRepository_(*metadataStore_),
      protectedActionRequestRepository_(*metadataStore_, clock, uuidSource),
      healthEventRepository_(*metadataStore_, diagnosticsLogger_),
      captureAttemptRepository_(*metadataStore_, clock, uuidSource),
      historyRepository_(*metadataStore_, uuidSource, diagnosticsLogger_),
      recoveryOperationRepository_(*metadataStore_, clock, uuidSource),
      recoveryArtifactCleanupRepository_(*metadataStore_, uuidSource),
      blobStore_(storagePaths_, clock),
      stagingManager_(storagePaths_, uuidSource),
      previewExtractor_(previewCharacterLimit, clock),
      stabilizationScheduler_(std::make_shared<StabilizationScheduler>(
          1.5, 0.75, 3, 4, diagnosticsLogger_.get(), executor_, timer_)),
      historyCleanupService_(std::make_shared<HistoryCleanupService>(*metadataStore_, healthEventRepository_,
                                                                     diagnosticsLogger_, clock, uuidSource)),
      retentionMaintenanceService_(std::make_shared<RetentionMaintenanceService>(
          storagePaths_, *metadataStore_, appSettingsRepository_, healthEventRepository_, diagnosticsLogger_,
          captureAttemptRepository_, historyRepository_, recoveryOperationRepository_, clock, uuidSource)),
      maintenanceStatsService_(
          std::make_shared<MaintenanceStatsService>(storagePaths_, *metadataStore_, appSettingsRepository_,
                                                    captureAttemptRepository_, historyRepository_)),
      recoveryArtifactCleanupStatusService_(std::make_shared<RecoveryArtifactCleanupStatusService>(
          recoveryArtifactCleanupRepository_, recoverySourceRepository_, FileManager::defaultManager(),
          clock)),
      recoveryArtifactCleanupProcessor_(std::make_shared<RecoveryArtifactCleanupProcessor>(
          recoveryArtifactCleanupRepository_, recoverySourceRepository_, bookmarkAccessManager_,
          healthEventRepository_, diagnosticsLogger_, FileManager::defaultManager(), clock, uuidSource)),
      interruptedWorkCleanupService_(std::make_shared<InterruptedWorkCleanupService>(
          storagePaths_, *metadataStore_, protectedActionRequestRepository_, captureAttemptRepository_,
          recoverySourceRepository_, diagnosticsLogger_)),
      brokerStagingService_(std::make_shared<BrokerStagingService>(
          storagePaths_, recoverySourceRepository_, stagedCandidateRepository_, bookmarkAccessManager_,
          candidateClassifier_, healthEventRepository_, diagnosticsLogger_, clock, uuidSource)),
      snapshotIngestor_(std::make_shared<SnapshotIngestor>(
          *metadataStore_, recoverySourceRepository_, historyRepository_, captureAttemptRepository_,
          healthEventRepository_, diagnosticsLogger_, stagingManager_, blobStore_, candidateClassifier_,
          bindingEngine_, previewExtractor_, storagePaths_, clock, uuidSource)),
      restoreService_(std::make_shared<RestoreService>(storagePaths_, historyRepository_, blobStore_)),
      healthMonitor_(std::make_shared<HealthMonitor>(appSettingsRepository_, recoverySourceRepository_,
                                                     serviceStateRepository_, clock)),
      serviceController_(std::make_shared<ServiceController>(
          appSettingsRepository_, recoverySourceRepository_, serviceStateRepository_, healthEventRepository_,
          healthMonitor_, backgroundServiceManager_, clock, uuidSource)) {}

InkvaultContainer::~InkvaultContainer() {
    // A stabilization task that is under way calls the ingestor or the staging service when it
    // ends; those must still exist then. Cancelling ends every wait at once.
    stabilizationScheduler_->cancelAll();
    stabilizationScheduler_.reset();
}

std::shared_ptr<InkvaultContainer> InkvaultContainer::makeDefault() {
    const Environment environment = processEnvironment();
    StoragePaths storagePaths = StoragePaths::makeDefault(
        FileManager::defaultManager(), InkvaultBundleConfiguration::appGroupIdentifier, environment);

    const std::string helperIdentifier(InkvaultBundleConfiguration::helperBundleIdentifier);
    AutostartLoginItemProvider::ExecutableTable helperExecutables;
    if (const auto bundle = ApplicationBundle::main(); bundle && bundle->executableURL()) {
        helperExecutables.emplace(helperIdentifier, bundledHelperExecutableURL(*bundle->executableURL()));
    }
    auto backgroundServiceManager = std::make_shared<BackgroundServiceManager>(
        std::make_shared<AutostartLoginItemProvider>(std::move(helperExecutables)), helperIdentifier,
        BackgroundServiceManager::defaultUseManagedLoginItem(environment));

    return std::make_shared<InkvaultContainer>(std::move(storagePaths), std::move(backgroundServiceManager));
}

std::optional<HistoryCleanupSummary> InkvaultContainer::runStartupMaintenance() {
    auto summary = historyCleanupService_->runIfNeeded(historyCleanupTargetVersion);
    (void)retentionMaintenanceService_->runIfNeeded(retentionTargetVersion, clock_.now(), /*force=*/false,
                                                    /*includeAutomaticBlobCompaction=*/true);
    (void)recoveryArtifactCleanupRepository().backfillFromRecoveryOperations(backfillEligibilityDelay);
    const Date cutoff = clock_.now() - staleClaimAge;
    (void)stagedCandidateRepository_.resetStaleClaims(cutoff, clock_.now());
    // What processes that ended (killed, crashed) left unfinished.
    (void)interruptedWorkCleanupService_->failAbandonedRequests(clock_.now());
    (void)interruptedWorkCleanupService_->settleInterruptedCaptures(clock_.now());
    (void)interruptedWorkCleanupService_->removeOrphanedStagingFiles(clock_.now());
    (void)recoveryArtifactCleanupProcessor_->processAutomaticCleanups(clock_.now());
    return summary;
}

std::shared_ptr<WatchBackend> InkvaultContainer::makeDefaultBackend() const {
    return std::make_shared<FSEventsWatchBackend>(FSEventsWatchBackend::Options{
        std::chrono::seconds(1), runtimeWatchBackendLog(diagnosticsLogger_), {}, &executor_});
}

std::shared_ptr<WatchCoordinator> InkvaultContainer::makeCoordinator(
    std::shared_ptr<WatchBackend> backend, WatchCoordinator::StableCandidateHandler handler) {
    WatchCoordinator::StableCandidateHandler ingest =
        [ingestor = snapshotIngestor_](const RecoverySource& source,
                                       const std::filesystem::path& candidateURL, std::stop_token stopToken) {
            (void)ingestor->ingestCandidate(source, candidateURL, std::move(stopToken));
        };
    if (!handler) {
        handler = ingest;
    }
    return WatchCoordinator::create(recoverySourceRepository_, healthEventRepository_, diagnosticsLogger_,
                                    bookmarkAccessManager_, candidateClassifier_, *stabilizationScheduler_,
                                    std::move(ingest), std::move(backend), std::move(handler), clock_,
                                    uuidSource_, executor_);
}

std::shared_ptr<WatchCoordinator> InkvaultContainer::makeWatchCoordinator() {
    return makeWatchCoordinator(makeDefaultBackend());
}

std::shared_ptr<WatchCoordinator> InkvaultContainer::makeWatchCoordinator(
    std::shared_ptr<WatchBackend> backend) {
    return makeCoordinator(std::move(backend), {});
}

std::shared_ptr<WatchCoordinator> InkvaultContainer::makeBrokerWatchCoordinator() {
    return makeBrokerWatchCoordinator(makeDefaultBackend());
}

std::shared_ptr<WatchCoordinator> InkvaultContainer::makeBrokerWatchCoordinator(
    std::shared_ptr<WatchBackend> backend) {
    return makeCoordinator(
        std::move(backend),
        [staging = brokerStagingService_](const RecoverySource& source,
                                          const std::filesystem::path& candidateURL, std::stop_token) {
            (void)staging->stageWatchedCandidate(source, candidateURL);
        });
}

std::shared_ptr<ProtectedActionRequestProcessor> InkvaultContainer::makeProtectedActionRequestProcessor(
    OpenOfficeFile openOfficeFile) const {
    return std::make_shared<ProtectedActionRequestProcessor>(
        protectedActionRequestRepository_, recoverySourceRepository_, historyRepository_,
        recoveryOperationRepository_, recoveryArtifactCleanupRepository_, recoveryArtifactCleanupProcessor_,
        bookmarkAccessManager_, *restoreService_, brokerStagingService_, healthEventRepository_,
        diagnosticsLogger_, std::move(openOfficeFile), clock_, uuidSource_);
}

std::shared_ptr<ProtectedActionRequestProcessor> InkvaultContainer::makeProtectedActionRequestProcessor(
    OpenWordFile openWordFile) const {
    return makeProtectedActionRequestProcessor(officeFileOpenerForWord(std::move(openWordFile)));
}

OpenOfficeFile InkvaultContainer::officeFileOpenerForWord(OpenWordFile openWordFile) {
    return [openWordFile = std::move(openWordFile)](const std::filesystem::path& artifactURL,
                                                    OfficeRecoveryApplication application,
                                                    OfficeRecoveryHandoffMode) {
        return application == OfficeRecoveryApplication::word && openWordFile && openWordFile(artifactURL);
    };
}

}  // namespace inkvault
