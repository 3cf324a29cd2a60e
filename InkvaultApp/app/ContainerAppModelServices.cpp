/*
 * Answers the application model's service calls by passing them on to the repositories, services
 * and processors of one shared container, which is asked for them anew at each call. The container
 * is the only member the methods here use, so lasting state lives behind it. Nothing here catches
 * exceptions or reads the clock: an exception goes on to the caller, and a date such as `now`
 * comes from the caller. Watch coordinators and request processors are handed out to the caller,
 * who passes them back in for their later steps. Only the preview cache, source replacement and
 * folder access add logic of their own.
 */
#include <system_error>

#include "InkvaultApp/app/AppModelServices.hpp"
#include "InkvaultCore/maintenance/MaintenanceStatistics.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupProcessor.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupStatus.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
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
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

// The container must not be null: the methods dereference it without a check. Holding a shared
// pointer keeps it alive for as long as this object needs it.
ContainerAppModelServices::ContainerAppModelServices(std::shared_ptr<InkvaultContainer> container)
    : container_(std::move(container)) {}

ContainerAppModelServices::~ContainerAppModelServices() = default;

// Best effort: both file system calls report through `error` instead of throwing, and the outcome
// is not passed on. A cache that is already gone is therefore no failure.
void ContainerAppModelServices::removePreviewCache() {
    const auto cache = container_->storagePaths().rootDirectory() / "PreviewCache";
    std::error_code error;
    // `symlink_status` looks at the entry itself, so even a link whose target is gone counts as
    // present. It must run before `!error` is read, because it sets `error`; any other failure to
    // inspect the path leaves the cache alone.
    if (std::filesystem::symlink_status(cache, error).type() != std::filesystem::file_type::not_found &&
        !error) {
        // If the entry is a symbolic link, `remove_all` deletes the link and not the folder it
        // points to.
        std::filesystem::remove_all(cache, error);
    }
}

std::optional<HistoryCleanupSummary> ContainerAppModelServices::runStartupMaintenance() {
    return container_->runStartupMaintenance();
}

// There is no result to test, so a problem can reach the caller only as an exception from the
// store.
void ContainerAppModelServices::verifyMetadataDatabaseFile() {
    container_->metadataStore()->verifyDatabaseFile();
}

AppSettings ContainerAppModelServices::loadSettings() {
    return container_->appSettingsRepository().load();
}

std::vector<RecoverySource> ContainerAppModelServices::listSources() {
    return container_->recoverySourceRepository().listSources();
}

HelperRegistrationState ContainerAppModelServices::helperRegistrationState() {
    return container_->backgroundServiceManager()->helperRegistrationState();
}

// Neither age limit has a default here and an absent registration state is passed on as absent, so
// the verdict is wholly the health monitor's. Compare `loadServiceState`, which reads from the
// repository without the monitor.
ServiceState ContainerAppModelServices::currentServiceState(
    std::optional<HelperRegistrationState> registrationState, double brokerHeartbeatMaxAge,
    double helperHeartbeatMaxAge) {
    return container_->healthMonitor()->currentServiceState(registrationState, brokerHeartbeatMaxAge,
                                                            helperHeartbeatMaxAge);
}

std::vector<HistorySummary> ContainerAppModelServices::listHistories() {
    return container_->historyRepository().listHistories();
}

std::optional<SnapshotRecord> ContainerAppModelServices::latestAcceptedSnapshot() {
    return container_->historyRepository().latestAcceptedSnapshot();
}

std::optional<CaptureAttempt> ContainerAppModelServices::latestCaptureAttempt() {
    return container_->captureAttemptRepository().latestAttempt();
}

// The limit is not checked or clamped on the way; the repository sees zero or a negative number
// exactly as given.
std::vector<HealthEvent> ContainerAppModelServices::recentEvents(std::int64_t limit) {
    return container_->healthEventRepository().recentEvents(limit);
}

RecoveryArtifactCleanupSummary ContainerAppModelServices::recoveryArtifactCleanupSummary(Date now) {
    return container_->recoveryArtifactCleanupStatusService()->load(now);
}

std::vector<SnapshotRecord> ContainerAppModelServices::snapshots(const UUID& historyID) {
    return container_->historyRepository().snapshots(historyID);
}

std::optional<SnapshotPreview> ContainerAppModelServices::preview(const UUID& snapshotID) {
    return container_->historyRepository().preview(snapshotID);
}

std::vector<RecoveryOperation> ContainerAppModelServices::recentOperations(const UUID& snapshotID,
                                                                           std::int64_t limit) {
    return container_->recoveryOperationRepository().recentOperations(snapshotID, limit);
}

// The empty optional is the repository's answer, passed through unchanged, so callers have to
// handle an update that yields no operation.
std::optional<RecoveryOperation> ContainerAppModelServices::updateOperation(
    const UUID& id, RecoveryOperationStatus status, const std::string& message,
    const std::optional<std::string>& artifactPath) {
    return container_->recoveryOperationRepository().update(id, status, message, artifactPath);
}

void ContainerAppModelServices::failOutstandingRequests(const UUID& recoveryOperationID,
                                                        const std::string& message, Date now) {
    container_->protectedActionRequestRepository().failOutstandingRequests(recoveryOperationID, message, now);
}

// Gives the state as the repository loads it, with no registration state or heartbeat age taken
// into account; `currentServiceState` is the call that takes those.
ServiceState ContainerAppModelServices::loadServiceState() {
    return container_->serviceStateRepository().load();
}

// Names the same `mainLockID` as `acquireOrRefreshBrokerLock`. The two must stay in step, or a
// release would address a different lock from the one acquired.
void ContainerAppModelServices::releaseBrokerLockIfOwned(const std::string& instanceID) {
    container_->brokerLockRepository().releaseIfOwned(instanceID, BrokerLock::mainLockID);
}

// The repository's result is dropped on purpose with the `void` cast, so the caller is not told
// whether this instance's heartbeat was cleared.
void ContainerAppModelServices::clearBrokerHeartbeat(const std::string& instanceID,
                                                     const std::optional<std::string>& startupResult) {
    (void)container_->serviceStateRepository().clearBrokerHeartbeatIfOwned(instanceID, startupResult);
}

HelperRegistrationState ContainerAppModelServices::startHelper() {
    return container_->backgroundServiceManager()->startHelper();
}

// The freshness window is fixed here by the liveness policy and is not the caller's choice, so all
// brokers that come through this method apply the same one. The returned flag has to be checked,
// since nothing is thrown here when the lock is refused.
bool ContainerAppModelServices::acquireOrRefreshBrokerLock(const std::string& instanceID, std::int64_t pid,
                                                           const std::string& appVersion, Date now) {
    return container_->brokerLockRepository().acquireOrRefresh(
        instanceID, pid, appVersion, now, RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow,
        BrokerLock::mainLockID);
}

// The process number comes first and the instance last but one, unlike
// `acquireOrRefreshBrokerLock`, which starts with the instance. Use the same `instanceID` for the
// lock, the heartbeat and their release, as the clearing calls go by it.
void ContainerAppModelServices::recordBrokerHeartbeat(std::int64_t pid, BrokerMode mode,
                                                      const std::string& instanceID,
                                                      const std::optional<std::string>& startupResult) {
    container_->serviceStateRepository().recordBrokerHeartbeat(pid, mode, instanceID, startupResult);
}

// This class keeps no reference to the coordinator. The caller holds it and passes it to
// `reconcileWatches` and `stopWatches`.
std::shared_ptr<WatchCoordinator> ContainerAppModelServices::makeBrokerWatchCoordinator() {
    return container_->makeBrokerWatchCoordinator();
}

// Works on the coordinator passed in and not on the container, so the caller must keep that object
// alive throughout the call.
void ContainerAppModelServices::reconcileWatches(WatchCoordinator& coordinator) {
    coordinator.reconcileWatches();
}

void ContainerAppModelServices::stopWatches(WatchCoordinator& coordinator) {
    coordinator.stopAll();
}

// The callback is moved into the container's factory and the processor goes to the caller, who
// passes it to `processQueuedRequests` for each round. Whatever the callback captures must stay
// valid while the processor can still call it.
std::shared_ptr<ProtectedActionRequestProcessor>
ContainerAppModelServices::makeProtectedActionRequestProcessor(OpenOfficeFile openOfficeFile) {
    return container_->makeProtectedActionRequestProcessor(std::move(openOfficeFile));
}

void ContainerAppModelServices::processQueuedRequests(ProtectedActionRequestProcessor& processor, Date now) {
    processor.processQueuedRequests(now);
}

// Unlike the queued requests, cleanups need no processor from the caller: the container supplies
// it, and its count is returned unchanged.
std::int64_t ContainerAppModelServices::processAutomaticCleanups(Date now) {
    return container_->recoveryArtifactCleanupProcessor()->processAutomaticCleanups(now);
}

// Only the repository is called. A changed launch or monitoring choice reaches the service
// controller through `setLaunchAtLoginEnabled` and `setMonitoringEnabled`, which the caller
// invokes separately.
void ContainerAppModelServices::saveSettings(const AppSettings& settings) {
    container_->appSettingsRepository().save(settings);
}

void ContainerAppModelServices::setLaunchAtLoginEnabled(bool enabled) {
    container_->serviceController()->setLaunchAtLoginEnabled(enabled);
}

MaintenanceStats ContainerAppModelServices::loadMaintenanceStats() {
    return container_->maintenanceStatsService()->load();
}

void ContainerAppModelServices::openLoginItemsSettings() {
    container_->serviceController()->openSystemSettingsLoginItems();
}

// The blob references are handed to the caller untouched; this method takes no step of its own to
// remove the blobs they name.
std::vector<BlobReference> ContainerAppModelServices::deleteHistoryBundle(const UUID& historyID) {
    return container_->historyRepository().deleteHistoryBundle(historyID);
}

void ContainerAppModelServices::appendHealthEvent(const HealthEvent& event) {
    container_->healthEventRepository().append(event);
}

// The repository takes the flag before the identifier, the reverse of this method's order.
void ContainerAppModelServices::setSourceEnabled(const UUID& sourceID, bool enabled) {
    container_->recoverySourceRepository().setEnabled(enabled, sourceID);
}

void ContainerAppModelServices::removeSource(const UUID& sourceID) {
    container_->recoverySourceRepository().removeSource(sourceID);
}

BrokerScanResult ContainerAppModelServices::scanSourceNow(const UUID& sourceID) {
    return container_->brokerStagingService()->scanSourceNow(sourceID);
}

// The snapshot comes before the source, as in `createOperation`, while `enqueueRequest` has the
// source first. All are plain `UUID` values, so swapped arguments would compile without a warning.
std::optional<RecoveryOperation> ContainerAppModelServices::latestOperation(RecoveryOperationKind kind,
                                                                            const UUID& snapshotID,
                                                                            const UUID& sourceID,
                                                                            bool activeOnly) {
    return container_->recoveryOperationRepository().latestOperation(kind, snapshotID, sourceID, activeOnly);
}

RecoveryOperation ContainerAppModelServices::createOperation(const UUID& snapshotID, const UUID& sourceID,
                                                             RecoveryOperationKind kind,
                                                             RecoveryOperationStatus status,
                                                             const std::string& message) {
    return container_->recoveryOperationRepository().create(snapshotID, sourceID, kind, status, message);
}

// Four optional identifiers of one type follow each other, so only their order tells them apart;
// keep it equal to the repository's. An absent one is passed on as absent.
ProtectedActionRequest ContainerAppModelServices::enqueueRequest(
    ProtectedActionKind kind, const std::optional<UUID>& sourceID, const std::optional<UUID>& snapshotID,
    const std::optional<UUID>& recoveryOperationID, const std::optional<UUID>& cleanupRecordID) {
    return container_->protectedActionRequestRepository().enqueue(kind, sourceID, snapshotID,
                                                                  recoveryOperationID, cleanupRecordID);
}

RecoverySource ContainerAppModelServices::createSource(const std::filesystem::path& url,
                                                       const std::optional<Bytes>& bookmarkData,
                                                       RecoverySourceType sourceType,
                                                       bool isUserConfirmedDefault) {
    return container_->recoverySourceRepository().createSource(url, bookmarkData, sourceType,
                                                               isUserConfirmedDefault);
}

// Writes first and then reads the source back, because the write itself reports nothing about an
// unknown identifier. True means the source exists and now lies at the requested folder.
bool ContainerAppModelServices::replaceSource(const UUID& id, const std::filesystem::path& url,
                                              const std::optional<Bytes>& bookmarkData,
                                              RecoverySourceType sourceType, bool isUserConfirmedDefault) {
    const auto sources = container_->recoverySourceRepository();
    sources.replaceSource(id, url, bookmarkData, sourceType, isUserConfirmedDefault);
    // The repository ignores an identifier it does not know: only a source that is there now, at
    // the new folder, was saved. The stored path is the folder's ("/Folder/" is kept as "/Folder").
    const auto saved = sources.source(id);
    // Both sides are standardized so that spelling alone does not count as a failed save:
    // "/Folder/" was asked for and "/Folder" is stored, yet the result is true. An unknown
    // identifier leaves `saved` empty and gives false, as does a source still at its former
    // folder.
    return saved && standardizedPath(saved->displayPath) == standardizedPath(url.native());
}

// An empty result means access was not obtained and `use` never ran; otherwise the result holds
// what `use` returned. Callers must look inside it, because an optional that holds false still
// tests as true.
std::optional<bool> ContainerAppModelServices::withSourceFolderAccess(
    const RecoverySource& source, const std::function<bool(const std::filesystem::path&)>& use) {
    auto access = container_->bookmarkAccessManager().acquireAccess(source);
    if (!access) {
        return std::nullopt;
    }
    // The folder is used through the URL that came with the access, not through the source's
    // stored path. `use` should finish its work before it returns, as the access is stopped right
    // after.
    const bool result = use(access->url);
    // Access can be granted without a security scope, and then there is nothing to stop.
    if (access->securityScopedAccess) {
        access->securityScopedAccess->stop();
    }
    return result;
}

std::filesystem::path ContainerAppModelServices::restoreSnapshotCopy(const SnapshotRecord& snapshot,
                                                                     const std::filesystem::path& folder) {
    return container_->restoreService()->restoreSnapshotCopy(snapshot, folder);
}

std::vector<RecoveryArtifactCleanupRecord> ContainerAppModelServices::actionableCleanupRecords(Date now) {
    return container_->recoveryArtifactCleanupRepository().actionableRecords(now);
}

// Takes identifiers, not records, so a caller coming from `actionableCleanupRecords` has to
// collect them first.
void ContainerAppModelServices::markCleanupRecordsRequested(const std::vector<UUID>& ids, Date now) {
    container_->recoveryArtifactCleanupRepository().markRequested(ids, now);
}

void ContainerAppModelServices::setMonitoringEnabled(bool enabled) {
    container_->serviceController()->setMonitoringEnabled(enabled);
}

void ContainerAppModelServices::appendLog(std::string_view category, HealthSeverity severity,
                                          std::string_view message, const LogDetails& details) {
    container_->diagnosticsLogger()->append(category, severity, message, details);
}

}  // namespace inkvault
