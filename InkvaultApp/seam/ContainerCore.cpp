/*
 * Carries out the application's operations on one shared container: each operation first reports
 * its name through `enter`, then calls the repository or service that does the work and hands back
 * its answer. Most of them add nothing to that call. The ones that decide something here are the
 * read-back after a source is replaced, the judging of another broker's process before its lock is
 * taken, and the scoped use of a source's folder. The calls about hung processes share one memory
 * and one stop source, so what one call learns serves the next. `stopForTermination` ends that
 * work for good, and its steps depend on their order.
 */
#include "InkvaultApp/seam/ContainerCore.hpp"

#include <system_error>

#include "InkvaultCore/maintenance/MaintenanceStatistics.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupProcessor.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupStatus.hpp"
#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/BrokerJudgment.hpp"
#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultCore/service/HelperLoginItem.hpp"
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
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/ProcessScope.hpp"

// Each operation names itself to the hook with `__func__`, its function's unqualified name.
namespace inkvault {

namespace {

/// The ender of hung processes over the container's store, log and clock, judging liveness by `liveness`.
/// What it learns is kept in `memory` from one ending to the next; it takes the storage root's
/// process-ending lock, and ends nothing once `stop` is requested (the process ends).
HungRuntimeEnder hungRuntimeEnder(InkvaultContainer& container, const ProcessLivenessProbe& liveness,
                                  std::shared_ptr<HungRuntimeEnderMemory> memory, const FileManager& files,
                                  std::stop_token stop) {
    // A new ender is built for each call, so whatever must outlast the call has to go into
    // `memory`. The callback holds its own handle to the staging service and does not refer to
    // `container`.
    return HungRuntimeEnder(
        *container.metadataStore(), container.diagnosticsLogger(), liveness, container.clock(),
        RuntimeHangPolicy::terminationGrace, std::move(memory), files,
        container.storagePaths().stagingDirectory(),
        [staging = container.brokerStagingService()](const std::filesystem::path& copy) {
            // A staged copy with no known recovery file stands for itself: when the lookup finds
            // nothing for "/staging/a", the ender gets "/staging/a" back, so it has a path to work
            // with in either case.
            return staging->recoveryFileOfStagedCopy(copy).value_or(copy);
        },
        container.storagePaths().processEndingLockURL(), std::move(stop));
}

}  // namespace

// Only stores what it is given: no repository is asked for and nothing is reported to the hook
// until the first operation. The hook may be empty.
ContainerCore::ContainerCore(std::shared_ptr<InkvaultContainer> container, OperationHook hook,
                             const FileManager& fileManager)
    : container_(std::move(container)), hook_(std::move(hook)), fileManager_(fileManager) {}

// Destroying the object does not request a stop, since a stop source that goes away leaves its
// tokens as they were. An owner that wants running endings to give up calls `stopForTermination`
// first.
ContainerCore::~ContainerCore() = default;

// Runs the hook on the caller's thread before the operation does any work, so an exception from
// the hook leaves the operation undone. The hook sees the method's own name, "listSources" for
// example: renaming a method changes what the hook receives, and calling this from inside a lambda
// would report the lambda's "operator()" instead.
void ContainerCore::enter(std::string_view operation) const {
    // The hook is optional; without one the operation simply goes on unreported.
    if (hook_) {
        hook_(operation);
    }
}

// MARK: SourceCatalog

std::vector<RecoverySource> ContainerCore::listSources() {
    enter(__func__);
    return container_->recoverySourceRepository().listSources();
}

std::optional<RecoverySource> ContainerCore::source(const UUID& id) {
    enter(__func__);
    return container_->recoverySourceRepository().source(id);
}

bool ContainerCore::hasConfirmedSource() {
    enter(__func__);
    return container_->recoverySourceRepository().hasConfirmedSource();
}

RecoverySource ContainerCore::createSource(const std::filesystem::path& url,
                                           const std::optional<Bytes>& bookmarkData,
                                           RecoverySourceType sourceType, bool isUserConfirmedDefault) {
    enter(__func__);
    return container_->recoverySourceRepository().createSource(url, bookmarkData, sourceType,
                                                               isUserConfirmedDefault);
}

// The answer comes from reading the source back, not from the write itself, which reports nothing
// here. True means that the identifier exists after the write and that its folder is the requested
// one; the bookmark, the type and the confirmed flag are not compared.
bool ContainerCore::replaceSource(const UUID& id, const std::filesystem::path& url,
                                  const std::optional<Bytes>& bookmarkData, RecoverySourceType sourceType,
                                  bool isUserConfirmedDefault) {
    enter(__func__);
    const auto sources = container_->recoverySourceRepository();
    sources.replaceSource(id, url, bookmarkData, sourceType, isUserConfirmedDefault);
    // The repository ignores an identifier it does not know: only a source that is there now, at
    // the new folder, was saved. The stored path is the folder's ("/Folder/" is kept as "/Folder").
    const auto saved = sources.source(id);
    // An unknown identifier gives false before the path is looked at. Both sides are standardized
    // because the request may be spelled differently from the stored path: asked for "/Folder/"
    // and stored as "/Folder", a plain text comparison would report a saved source as not saved.
    return saved && standardizedPath(saved->displayPath) == standardizedPath(url.native());
}

void ContainerCore::removeSource(const UUID& sourceID) {
    enter(__func__);
    container_->recoverySourceRepository().removeSource(sourceID);
}

void ContainerCore::setSourceEnabled(const UUID& sourceID, bool enabled) {
    enter(__func__);
    container_->recoverySourceRepository().setEnabled(enabled, sourceID);
}

// The caller's own token is the one that can cut the scan short; the stop source behind
// `stopForTermination` is not connected to it. The same holds for `restoreSnapshotCopy` and
// `processRequestedCleanups`.
BrokerScanResult ContainerCore::scanSourceNow(const UUID& sourceID, std::stop_token stopToken) {
    enter(__func__);
    return container_->brokerStagingService()->scanSourceNow(sourceID, std::move(stopToken));
}

Bytes ContainerCore::createBookmarkData(const std::filesystem::path& folder) {
    enter(__func__);
    return container_->bookmarkAccessManager().createBookmarkData(folder);
}

// Hands the access over as acquired, without stopping it, so ending a security-scoped access is up
// to the caller. `withSourceFolderAccess` is the form that brackets a single use instead.
std::optional<ResolvedRecoverySourceAccess> ContainerCore::acquireAccess(const RecoverySource& source) {
    enter(__func__);
    return container_->bookmarkAccessManager().acquireAccess(source);
}

// Has three outcomes, which callers must keep apart: nothing when access was not obtained, in
// which case `use` is not called, and otherwise the true or false that `use` returned. Testing
// only whether the optional holds a value would take a false from `use` for success.
std::optional<bool> ContainerCore::withSourceFolderAccess(
    const RecoverySource& source, const std::function<bool(const std::filesystem::path&)>& use) {
    enter(__func__);
    auto access = container_->bookmarkAccessManager().acquireAccess(source);
    if (!access) {
        return std::nullopt;
    }
    // Uses the folder of the acquired access rather than a path from `source`. The result is kept
    // in a variable because the access has to last until `use` is done and is stopped only after
    // that.
    const bool result = use(access->url);
    // Access can be granted without a security scope; then there is nothing to stop.
    if (access->securityScopedAccess) {
        access->securityScopedAccess->stop();
    }
    return result;
}

std::filesystem::path ContainerCore::recommendedRecoveryFolder() {
    enter(__func__);
    return container_->recommendedRecoveryFolderGuide().recommendedLocation(fileManager_);
}

std::string ContainerCore::recommendedRecoveryFolderExplanation(const std::filesystem::path& folder) {
    enter(__func__);
    return container_->recommendedRecoveryFolderGuide().explanation(folder);
}

// MARK: HistoryArchive

std::vector<HistorySummary> ContainerCore::listHistories() {
    enter(__func__);
    return container_->historyRepository().listHistories();
}

std::optional<HistorySummary> ContainerCore::historySummary(const UUID& id) {
    enter(__func__);
    return container_->historyRepository().historySummary(id);
}

std::optional<DocumentHistory> ContainerCore::history(const UUID& id) {
    enter(__func__);
    return container_->historyRepository().history(id);
}

std::vector<SnapshotRecord> ContainerCore::snapshots(const UUID& historyID) {
    enter(__func__);
    return container_->historyRepository().snapshots(historyID);
}

std::optional<SnapshotRecord> ContainerCore::snapshot(const UUID& id) {
    enter(__func__);
    return container_->historyRepository().snapshot(id);
}

std::optional<SnapshotRecord> ContainerCore::latestAcceptedSnapshot() {
    enter(__func__);
    return container_->historyRepository().latestAcceptedSnapshot();
}

std::optional<SnapshotPreview> ContainerCore::preview(const UUID& snapshotID) {
    enter(__func__);
    return container_->historyRepository().preview(snapshotID);
}

// The references the repository returns are passed on untouched; whatever is to be done with them
// is for the caller to decide.
std::vector<BlobReference> ContainerCore::deleteHistoryBundle(const UUID& historyID) {
    enter(__func__);
    return container_->historyRepository().deleteHistoryBundle(historyID);
}

std::filesystem::path ContainerCore::restoreSnapshotCopy(const SnapshotRecord& snapshot,
                                                         const std::filesystem::path& folder,
                                                         std::stop_token stopToken) {
    enter(__func__);
    return container_->restoreService()->restoreSnapshotCopy(snapshot, folder, std::move(stopToken));
}

std::optional<CaptureAttempt> ContainerCore::latestCaptureAttempt() {
    enter(__func__);
    return container_->captureAttemptRepository().latestAttempt();
}

// MARK: RecoveryWork

std::vector<RecoveryOperation> ContainerCore::recentOperations(const UUID& snapshotID, std::int64_t limit) {
    enter(__func__);
    return container_->recoveryOperationRepository().recentOperations(snapshotID, limit);
}

std::optional<RecoveryOperation> ContainerCore::operation(const UUID& id) {
    enter(__func__);
    return container_->recoveryOperationRepository().operation(id);
}

std::optional<RecoveryOperation> ContainerCore::latestOperation(RecoveryOperationKind kind,
                                                                const UUID& snapshotID, const UUID& sourceID,
                                                                bool activeOnly) {
    enter(__func__);
    return container_->recoveryOperationRepository().latestOperation(kind, snapshotID, sourceID, activeOnly);
}

// Asks by snapshot alone, so kind, source and whether the operation is active do not narrow the
// result as they do in `latestOperation`. Both reach repository functions of the same name, but
// the hook can tell them apart by the names used here.
std::optional<RecoveryOperation> ContainerCore::latestSnapshotOperation(const UUID& snapshotID) {
    enter(__func__);
    return container_->recoveryOperationRepository().latestOperation(snapshotID);
}

RecoveryOperation ContainerCore::createOperation(const UUID& snapshotID, const UUID& sourceID,
                                                 RecoveryOperationKind kind, RecoveryOperationStatus status,
                                                 const std::string& message) {
    enter(__func__);
    return container_->recoveryOperationRepository().create(snapshotID, sourceID, kind, status, message);
}

std::optional<RecoveryOperation> ContainerCore::updateOperation(
    const UUID& id, RecoveryOperationStatus status, const std::string& message,
    const std::optional<std::string>& artifactPath) {
    enter(__func__);
    return container_->recoveryOperationRepository().update(id, status, message, artifactPath);
}

// The identifiers go through as they come: this layer does not check that those given fit `kind`.
ProtectedActionRequest ContainerCore::enqueueRequest(ProtectedActionKind kind,
                                                     const std::optional<UUID>& sourceID,
                                                     const std::optional<UUID>& snapshotID,
                                                     const std::optional<UUID>& recoveryOperationID,
                                                     const std::optional<UUID>& cleanupRecordID) {
    enter(__func__);
    return container_->protectedActionRequestRepository().enqueue(kind, sourceID, snapshotID,
                                                                  recoveryOperationID, cleanupRecordID);
}

void ContainerCore::failOutstandingRequests(const UUID& recoveryOperationID, const std::string& message,
                                            Date now) {
    enter(__func__);
    container_->protectedActionRequestRepository().failOutstandingRequests(recoveryOperationID, message, now);
}

std::vector<ProtectedActionRequest> ContainerCore::protectedActionRequests(
    std::optional<ProtectedActionStatus> status, std::optional<std::int64_t> limit) {
    enter(__func__);
    return container_->protectedActionRequestRepository().list(status, limit);
}

// `runningBefore` is a point in time, not a duration: a caller that allows ten minutes passes
// 11:50 when `now` is 12:00. Both instants come from the caller, as no clock is read here.
bool ContainerCore::requeueStaleRunningRequest(const UUID& id, Date runningBefore, Date now) {
    enter(__func__);
    return container_->protectedActionRequestRepository().requeueStaleRunningRequest(id, runningBefore, now);
}

std::shared_ptr<ProtectedActionRequestProcessor> ContainerCore::makeProtectedActionRequestProcessor(
    OpenOfficeFile openOfficeFile) {
    enter(__func__);
    return container_->makeProtectedActionRequestProcessor(std::move(openOfficeFile));
}

// Works on the processor it is given and does not touch the container. Calling the processor
// directly would do the same work, but the hook would not see it. `reconcileWatches` and
// `stopWatches` are built the same way around a coordinator.
void ContainerCore::processQueuedRequests(ProtectedActionRequestProcessor& processor, Date now) {
    enter(__func__);
    processor.processQueuedRequests(now);
}

std::vector<StagedCandidate> ContainerCore::stagedCandidates(StagedCandidateStatus status) {
    enter(__func__);
    return container_->stagedCandidateRepository().candidates(status);
}

// MARK: ServiceControl

ServiceState ContainerCore::loadServiceState() {
    enter(__func__);
    return container_->serviceStateRepository().load();
}

// Goes through the health monitor with the caller's limits for the age of each heartbeat, whereas
// `loadServiceState` reads the repository and applies no limits. Use this one when the answer must
// take into account how old a heartbeat is.
ServiceState ContainerCore::currentServiceState(std::optional<HelperRegistrationState> registrationState,
                                                Seconds brokerHeartbeatMaxAge, Seconds helperHeartbeatMaxAge,
                                                RolesCountedPresent countedPresent) {
    enter(__func__);
    return container_->healthMonitor()->currentServiceState(registrationState, brokerHeartbeatMaxAge,
                                                            helperHeartbeatMaxAge, countedPresent);
}

HelperRegistrationState ContainerCore::helperRegistrationState() {
    enter(__func__);
    return container_->backgroundServiceManager()->helperRegistrationState();
}

HelperRegistrationState ContainerCore::registerHelper() {
    enter(__func__);
    return container_->backgroundServiceManager()->registerHelper();
}

HelperRegistrationState ContainerCore::unregisterHelper() {
    enter(__func__);
    return container_->backgroundServiceManager()->unregisterHelper();
}

HelperRegistrationState ContainerCore::startHelper() {
    enter(__func__);
    return container_->backgroundServiceManager()->startHelper();
}

// Goes through the service controller and returns nothing, unlike the calls above that ask the
// background service manager and return the state. A caller that needs the value asks
// `helperRegistrationState`.
void ContainerCore::refreshHelperRegistrationState() {
    enter(__func__);
    container_->serviceController()->refreshHelperRegistrationState();
}

void ContainerCore::setMonitoringEnabled(bool enabled) {
    enter(__func__);
    container_->serviceController()->setMonitoringEnabled(enabled);
}

void ContainerCore::setLaunchAtLoginEnabled(bool enabled) {
    enter(__func__);
    container_->serviceController()->setLaunchAtLoginEnabled(enabled);
}

void ContainerCore::openLoginItemsSettings() {
    enter(__func__);
    container_->serviceController()->openSystemSettingsLoginItems();
}

std::optional<std::filesystem::path> ContainerCore::helperLoginItemEntry() {
    enter(__func__);
    return helperLoginItemEntryURL(container_->storagePaths().rootDirectory());
}

// MARK: BrokerControl

std::optional<BrokerLock> ContainerCore::loadBrokerLock() {
    enter(__func__);
    return container_->brokerLockRepository().load(BrokerLock::mainLockID);
}

// Works in two steps: the process behind another instance's row is judged first, then the
// repository decides with that judgment and the heartbeat window. The judgment can refuse the lock
// outright, permit a take-over before the window has passed, or leave the decision to the window.
bool ContainerCore::acquireOrRefreshBrokerLock(const std::string& instanceID, std::int64_t pid,
                                               const std::string& appVersion, Date now) {
    enter(__func__);
    const auto locks = container_->brokerLockRepository();
    // Another instance's row, judged by its process. One that has ended (no process has its pid; a
    // process under it that the table cannot show keeps the row to its heartbeat, as before), or can
    // never run again (SIGKILL pending), is taken over at once, however fresh its row. One whose main
    // thread has ended without SIGKILL pending may still run code: not taken over, however stale,
    // until it has ended. Between this look and the take-over below it can only end.
    std::optional<std::string> takeOverFrom;
    // Without a row, or with this instance's own, there is no one to judge: the process lookup is
    // skipped and `takeOverFrom` stays empty, which makes the call below a plain acquire or
    // refresh.
    if (const auto lock = locks.load(BrokerLock::mainLockID); lock && lock->brokerInstanceID != instanceID) {
        // The probe looks within the current user's scope and may return nothing for a process
        // that exists, so an empty result does not yet mean that the broker has ended.
        const auto process = ScopedProcessLivenessProbe(ProcessScope::currentUser())
                                 .recordedProcess(lock->brokerPID, std::nullopt);
        // Take a row with pid 4242. If the probe finds the process, its state is judged in detail.
        // If it finds nothing but the pid is alive, the broker counts as running, the cautious
        // choice. Only when both looks find nothing does it count as ended.
        const auto state = process                           ? brokerProcessState(process)
                           : isProcessAlive(lock->brokerPID) ? BrokerProcessState::runs
                                                             : BrokerProcessState::ended;
        // There is no default case: a state added to the enumeration without a case here would
        // leave `takeOverFrom` empty and so be treated like a running broker.
        switch (state) {
            // Returns before the repository is asked, because the repository would hand over a row
            // whose heartbeat is older than the window, and here age must not count.
            case BrokerProcessState::heldByKernel:
                return false;
            case BrokerProcessState::ended:
            case BrokerProcessState::cannotRunAgain:
                // Passes on which instance was judged instead of a mere yes. If instance B was
                // found ended but C has written the row in the meantime, the name B no longer
                // matches the row, and the judgment about B says nothing about C.
                takeOverFrom = lock->brokerInstanceID;
                break;
            case BrokerProcessState::runs:
                // Nothing is set, so a running broker keeps its row for as long as its heartbeat
                // is fresh enough.
                break;
        }
    }
    // With a fresh row of instance B whose process has ended, `takeOverFrom` is B and the row can
    // be taken now; were B still running, it would be empty and the freshness window alone would
    // protect the row.
    return locks.acquireOrRefresh(instanceID, pid, appVersion, now,
                                  RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow,
                                  BrokerLock::mainLockID, takeOverFrom);
}

void ContainerCore::releaseBrokerLockIfOwned(const std::string& instanceID) {
    enter(__func__);
    container_->brokerLockRepository().releaseIfOwned(instanceID, BrokerLock::mainLockID);
}

void ContainerCore::recordBrokerHeartbeat(std::int64_t pid, BrokerMode mode, const std::string& instanceID,
                                          const std::optional<std::string>& startupResult) {
    enter(__func__);
    container_->serviceStateRepository().recordBrokerHeartbeat(pid, mode, instanceID, startupResult);
}

// The repository's result is dropped deliberately: finding another broker's heartbeat there is a
// normal outcome, and the caller is not told of it.
void ContainerCore::clearBrokerHeartbeat(const std::string& instanceID,
                                         const std::optional<std::string>& startupResult) {
    enter(__func__);
    (void)container_->serviceStateRepository().clearBrokerHeartbeatIfOwned(instanceID, startupResult);
}

std::shared_ptr<WatchCoordinator> ContainerCore::makeBrokerWatchCoordinator() {
    enter(__func__);
    return container_->makeBrokerWatchCoordinator();
}

std::optional<std::int64_t> ContainerCore::brokerWatchHolder() {
    enter(__func__);
    return container_->brokerWatchHolder();
}

void ContainerCore::beatBrokerWatch() {
    enter(__func__);
    container_->beatBrokerWatch();
}

std::shared_ptr<HeldDatabaseWrites> ContainerCore::heldDatabaseWrites() {
    enter(__func__);
    return container_->heldDatabaseWrites();
}

// Asks about the database by its file's path, not through a query. The answer holds for the moment
// of the call only, as the holder may let go right after it.
std::optional<DatabaseLockHolder> ContainerCore::databaseHolder() {
    enter(__func__);
    return databaseBusyLockHolder(container_->metadataStore()->databaseURL(), fileManager_);
}

void ContainerCore::reconcileWatches(WatchCoordinator& coordinator) {
    enter(__func__);
    coordinator.reconcileWatches();
}

// Stopping the coordinator also gives up the broker watch lock it has held since
// `makeBrokerWatchCoordinator`, after which another process can start to watch.
void ContainerCore::stopWatches(WatchCoordinator& coordinator) {
    enter(__func__);
    coordinator.stopAll();
}

std::optional<HungProcessEnding> ContainerCore::endHungBroker(std::int64_t pid,
                                                              const ProcessLivenessProbe& liveness) {
    enter(__func__);
    // The ender lives only for this statement, while `hungRuntimeMemory_` stays. That is how
    // observations from earlier `watchBrokerIO` calls reach this ending; a fresh memory here would
    // lose them.
    return hungRuntimeEnder(*container_, liveness, hungRuntimeMemory_, fileManager_, termination_.get_token())
        .endHungBroker(pid);
}

void ContainerCore::watchBrokerIO(std::int64_t pid, const ProcessLivenessProbe& liveness) {
    enter(__func__);
    // Uses the same memory and stop token as `endHungBroker`, so that a later ending can build on
    // what is seen now.
    hungRuntimeEnder(*container_, liveness, hungRuntimeMemory_, fileManager_, termination_.get_token())
        .watchIO(pid);
}

void ContainerCore::stopForTermination() {
    enter(__func__);
    // Comes first so that no ending starts while the rest shuts down. Tokens share the state of
    // their source: an ender already at work on another thread sees the request, and one built
    // later starts out stopped. A stop source cannot be reset, so this is final.
    termination_.request_stop();
    // Must come before `stopQueueing`: with waiting still allowed, that call could be held up for
    // as long as another process keeps the database.
    container_->metadataStore()->stopWaiting();
    // Its wait for the database ends at once now; the rows in hand stay for the next broker.
    container_->brokerStagingService()->stopQueueing();
}

// The helper's counterpart of `watchBrokerIO`. Both make the same `watchIO` call over the same
// memory, so only the pid tells the ender which process is meant.
void ContainerCore::watchHelperIO(std::int64_t pid, const ProcessLivenessProbe& liveness) {
    enter(__func__);
    hungRuntimeEnder(*container_, liveness, hungRuntimeMemory_, fileManager_, termination_.get_token())
        .watchIO(pid);
}

// Differs from `endHungBroker` only in the ender's final call; the memory and the stop token are
// shared, so `stopForTermination` covers both roles.
std::optional<HungProcessEnding> ContainerCore::endHungHelper(std::int64_t pid,
                                                              const ProcessLivenessProbe& liveness) {
    enter(__func__);
    return hungRuntimeEnder(*container_, liveness, hungRuntimeMemory_, fileManager_, termination_.get_token())
        .endHungHelper(pid);
}

// MARK: MaintenanceWork

void ContainerCore::removePreviewCache() {
    enter(__func__);
    // Nothing there is no error; a cache that cannot be removed now is tried again at the next start.
    try {
        // Only system errors, which include those of the filesystem library, are swallowed; any
        // other exception still reaches the caller.
        fileManager_.removeItem(container_->storagePaths().rootDirectory() / "PreviewCache");
    } catch (const std::system_error&) {
    }
}

StartupMaintenanceSummary ContainerCore::runStartupMaintenance() {
    enter(__func__);
    return container_->runStartupMaintenanceWithSummary();
}

void ContainerCore::verifyMetadataDatabaseFile() {
    enter(__func__);
    container_->metadataStore()->verifyDatabaseFile();
}

void ContainerCore::releaseCachedMemory() {
    enter(__func__);
    container_->metadataStore()->releaseCachedPages();
}

MaintenanceStats ContainerCore::loadMaintenanceStats() {
    enter(__func__);
    return container_->maintenanceStatsService()->load();
}

BlobStoreScanResult ContainerCore::scanBlobStore(Date now) {
    enter(__func__);
    return container_->maintenanceStatsService()->scanBlobStoreNow(now);
}

ManualMaintenanceSummary ContainerCore::runManualMaintenanceNow(Date now) {
    enter(__func__);
    return container_->retentionMaintenanceService()->runManualMaintenanceNow(now);
}

RecoveryArtifactCleanupSummary ContainerCore::recoveryArtifactCleanupSummary(Date now) {
    enter(__func__);
    return container_->recoveryArtifactCleanupStatusService()->load(now);
}

std::vector<RecoveryArtifactCleanupRecord> ContainerCore::actionableCleanupRecords(Date now) {
    enter(__func__);
    return container_->recoveryArtifactCleanupRepository().actionableRecords(now);
}

// Only the repository is involved here; the cleanup work itself goes through
// `processRequestedCleanups`, which has to be called afterwards. The identifiers typically come
// from `actionableCleanupRecords`.
void ContainerCore::markCleanupRecordsRequested(const std::vector<UUID>& ids, Date now) {
    enter(__func__);
    container_->recoveryArtifactCleanupRepository().markRequested(ids, now);
}

void ContainerCore::processRequestedCleanups(Date now, std::stop_token stopToken) {
    enter(__func__);
    container_->recoveryArtifactCleanupProcessor()->processRequestedCleanups(now, std::move(stopToken));
}

// Takes no stop token, unlike `processRequestedCleanups`, so a caller cannot cut this run short
// once it has begun.
std::int64_t ContainerCore::processAutomaticCleanups(Date now) {
    enter(__func__);
    return container_->recoveryArtifactCleanupProcessor()->processAutomaticCleanups(now);
}

// MARK: SettingsStore

AppSettings ContainerCore::loadSettings() {
    enter(__func__);
    return container_->appSettingsRepository().load();
}

// Takes the whole settings object. To change one value, start from `loadSettings` and alter that,
// or the other settings are saved with whatever the new object holds.
void ContainerCore::saveSettings(const AppSettings& settings) {
    enter(__func__);
    container_->appSettingsRepository().save(settings);
}

// MARK: EventLog

std::vector<HealthEvent> ContainerCore::recentEvents(std::int64_t limit) {
    enter(__func__);
    return container_->healthEventRepository().recentEvents(limit);
}

void ContainerCore::appendHealthEvent(const HealthEvent& event) {
    enter(__func__);
    container_->healthEventRepository().append(event);
}

void ContainerCore::appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                              const LogDetails& details) {
    // Logging is reported like any other operation, so a hook must not call `appendLog` on this
    // same object without a guard: it would enter itself again without end.
    enter(__func__);
    container_->diagnosticsLogger()->append(category, severity, message, details);
}

}  // namespace inkvault
