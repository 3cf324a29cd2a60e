#include <system_error>

#include "InkvaultApp/app/AppModelServices.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"

namespace inkvault {

ContainerAppModelServices::ContainerAppModelServices(std::shared_ptr<InkvaultContainer> container)
    : container_(std::move(container)) {}

ContainerAppModelServices::~ContainerAppModelServices() = default;

void ContainerAppModelServices::removePreviewCache() {
    const auto cache = container_->storagePaths().rootDirectory() / "PreviewCache";
    std::error_code error;
    if (std::filesystem::symlink_status(cache, error).type() != std::filesystem::file_type::not_found &&
        !error) {
        std::filesystem::remove_all(cache, error);
    }
}

std::optional<HistoryCleanupSummary> ContainerAppModelServices::runStartupMaintenance() {
    return container_->runStartupMaintenance();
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

std::optional<RecoveryOperation> ContainerAppModelServices::updateOperation(
    const UUID& id, RecoveryOperationStatus status, const std::string& message,
    const std::optional<std::string>& artifactPath) {
    return container_->recoveryOperationRepository().update(id, status, message, artifactPath);
}

void ContainerAppModelServices::failOutstandingRequests(const UUID& recoveryOperationID,
                                                        const std::string& message, Date now) {
    container_->protectedActionRequestRepository().failOutstandingRequests(recoveryOperationID, message, now);
}

ServiceState ContainerAppModelServices::loadServiceState() {
    return container_->serviceStateRepository().load();
}

void ContainerAppModelServices::releaseBrokerLockIfOwned(const std::string& instanceID) {
    container_->brokerLockRepository().releaseIfOwned(instanceID, BrokerLock::mainLockID);
}

void ContainerAppModelServices::clearBrokerHeartbeat(const std::optional<std::string>& startupResult) {
    container_->serviceStateRepository().clearBrokerHeartbeat(startupResult);
}

HelperRegistrationState ContainerAppModelServices::startHelper() {
    return container_->backgroundServiceManager()->startHelper();
}

void ContainerAppModelServices::appendLog(std::string_view category, HealthSeverity severity,
                                          std::string_view message, const LogDetails& details) {
    container_->diagnosticsLogger()->append(category, severity, message, details);
}

}  // namespace inkvault
