/*
 * Implements the reading half of the handlers' service interface, plus deleting a history and
 * recording an event, by passing each call to a repository or service of one shared container. The
 * constructor fixes what a run depends on: the container, the process table, the clock, the pid
 * and a process scope tied to the storage root. After that the object's own members do not change,
 * so results are fetched anew on each call and stored changes live behind the container. Errors
 * are not caught here, so they reach the handler as the framework threw them.
 */
#include "InkvaultApp/cli/CLIServices.hpp"

#include <chrono>

#include <unistd.h>

#include "InkvaultCore/maintenance/MaintenanceStatistics.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupStatus.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "platform/WorkspaceDesktop.hpp"

namespace inkvault {

// Members are initialized in the order the class declares them, which this list relies on: the
// scope needs container_ and processTable_, the liveness probe needs the scope, and the desktop
// needs both. The scope reads container_, not the parameter, which is empty after the move; the
// container must not be null. The table and the clock are kept by reference and must outlive this
// object. A given pid such as 4242 is used as it is; without one, getpid() supplies it.
ContainerCLIServices::ContainerCLIServices(std::shared_ptr<InkvaultContainer> container,
                                           const ProcessTable& processTable, const Clock& clock,
                                           std::optional<std::int64_t> currentPID)
    : container_(std::move(container)),
      processTable_(processTable),
      clock_(clock),
      currentPID_(currentPID.value_or(::getpid())),
      processScope_(container_->storagePaths().rootDirectory(), processTable_),
      processLiveness_(processScope_, processTable_),
      workspace_(std::make_unique<const DesktopWorkspace>(processTable_, UserHome::system(),
                                                          std::chrono::seconds(10), processScope_)) {}

// Defined here because the header only forward-declares DesktopWorkspace, and unique_ptr needs the
// complete type to delete it. Members go in reverse order, so the desktop ends before the scope
// and the container it was built from.
ContainerCLIServices::~ContainerCLIServices() = default;

const StoragePaths& ContainerCLIServices::storagePaths() {
    return container_->storagePaths();
}

// No copy is kept here, so a handler that changes a setting must load again to see it.
AppSettings ContainerCLIServices::loadSettings() {
    return container_->appSettingsRepository().load();
}

ServiceState ContainerCLIServices::loadServiceState() {
    return container_->serviceStateRepository().load();
}

// Asks the service manager, not the stored row, so the answer can differ from loadServiceState()
// until refreshHelperRegistrationState() has stored it.
HelperRegistrationState ContainerCLIServices::helperRegistrationState() {
    return container_->backgroundServiceManager()->helperRegistrationState();
}

// Goes through the health monitor because the status depends on the windows passed in. Both
// windows are doubles, the broker's first, so swapping them would still compile.
ServiceState ContainerCLIServices::currentServiceState(
    std::optional<HelperRegistrationState> registrationState, double brokerHeartbeatMaxAge,
    double helperHeartbeatMaxAge) {
    return container_->healthMonitor()->currentServiceState(registrationState, brokerHeartbeatMaxAge,
                                                            helperHeartbeatMaxAge);
}

// Loads the lock only; whether its holder still runs is a separate question for processLiveness().
std::optional<BrokerLock> ContainerCLIServices::loadBrokerLock() {
    return container_->brokerLockRepository().load(BrokerLock::mainLockID);
}

std::vector<RecoverySource> ContainerCLIServices::listSources() {
    return container_->recoverySourceRepository().listSources();
}

std::optional<RecoverySource> ContainerCLIServices::source(const UUID& id) {
    return container_->recoverySourceRepository().source(id);
}

std::vector<HistorySummary> ContainerCLIServices::listHistories() {
    return container_->historyRepository().listHistories();
}

std::optional<HistorySummary> ContainerCLIServices::historySummary(const UUID& id) {
    return container_->historyRepository().historySummary(id);
}

std::optional<DocumentHistory> ContainerCLIServices::history(const UUID& id) {
    return container_->historyRepository().history(id);
}

std::vector<SnapshotRecord> ContainerCLIServices::snapshots(const UUID& historyID) {
    return container_->historyRepository().snapshots(historyID);
}

std::optional<SnapshotRecord> ContainerCLIServices::snapshot(const UUID& id) {
    return container_->historyRepository().snapshot(id);
}

// Takes no history identifier, so unlike snapshots() it is not confined to one history.
std::optional<SnapshotRecord> ContainerCLIServices::latestAcceptedSnapshot() {
    return container_->historyRepository().latestAcceptedSnapshot();
}

std::optional<SnapshotPreview> ContainerCLIServices::preview(const UUID& snapshotID) {
    return container_->historyRepository().preview(snapshotID);
}

std::vector<BlobReference> ContainerCLIServices::deleteHistoryBundle(const UUID& historyID) {
    return container_->historyRepository().deleteHistoryBundle(historyID);
}

std::optional<CaptureAttempt> ContainerCLIServices::latestCaptureAttempt() {
    return container_->captureAttemptRepository().latestAttempt();
}

std::vector<HealthEvent> ContainerCLIServices::recentEvents(std::int64_t limit) {
    return container_->healthEventRepository().recentEvents(limit);
}

// This one append covers both the stored event and the log entry, so a handler should not repeat
// the event through appendLog().
void ContainerCLIServices::appendEvent(const HealthEvent& event) {
    container_->healthEventRepository().append(event);
}

std::vector<RecoveryOperation> ContainerCLIServices::recentOperations(const UUID& snapshotID,
                                                                      std::int64_t limit) {
    return container_->recoveryOperationRepository().recentOperations(snapshotID, limit);
}

std::vector<StagedCandidate> ContainerCLIServices::stagedCandidates(StagedCandidateStatus status) {
    return container_->stagedCandidateRepository().candidates(status);
}

// Both filters are passed on as given, and an absent one differs from a zero: no status with limit
// 20 asks for at most 20 requests of any status.
std::vector<ProtectedActionRequest> ContainerCLIServices::protectedActionRequests(
    std::optional<ProtectedActionStatus> status, std::optional<std::int64_t> limit) {
    return container_->protectedActionRequestRepository().list(status, limit);
}

MaintenanceStats ContainerCLIServices::loadMaintenanceStats() {
    return container_->maintenanceStatsService()->load();
}

// The caller supplies the time, so one reading of clock() can serve this scan and cleanupSummary()
// alike.
BlobStoreScanResult ContainerCLIServices::scanBlobStore(Date now) {
    return container_->maintenanceStatsService()->scanBlobStoreNow(now);
}

RecoveryArtifactCleanupSummary ContainerCLIServices::cleanupSummary(Date now) {
    return container_->recoveryArtifactCleanupStatusService()->load(now);
}

}  // namespace inkvault
