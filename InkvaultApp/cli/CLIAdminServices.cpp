/*
 * Gives the command line's administrative handlers one interface over the container's repositories
 * and services. Calls are forwarded with no caching, checks or error handling here, so results and
 * exceptions pass straight through. Stored records come from repositories, while helper
 * registration, monitoring and maintenance go to the services that act on them. Handlers written
 * against the interface need not know which part of the container does the work.
 */
#include "InkvaultApp/cli/CLIAdminServices.hpp"

#include "InkvaultCore/service/InkvaultContainer.hpp"

namespace inkvault {

std::vector<RecoverySource> ContainerCLIAdminServices::listSources() {
    return container_.recoverySourceRepository().listSources();
}

std::optional<RecoverySource> ContainerCLIAdminServices::source(const UUID& id) {
    return container_.recoverySourceRepository().source(id);
}

// The bookmark may be absent and is passed on as it is. The new source is returned, so the caller
// has its ID without a second lookup.
RecoverySource ContainerCLIAdminServices::createSource(const std::filesystem::path& url,
                                                       const std::optional<Bytes>& bookmarkData,
                                                       RecoverySourceType sourceType,
                                                       bool isUserConfirmedDefault) {
    return container_.recoverySourceRepository().createSource(url, bookmarkData, sourceType,
                                                              isUserConfirmedDefault);
}

// Keeps the ID and exchanges the folder, bookmark, type and confirmation together. Nothing is
// returned, so a caller that wants the changed record has to read it again.
void ContainerCLIAdminServices::replaceSource(const UUID& id, const std::filesystem::path& url,
                                              const std::optional<Bytes>& bookmarkData,
                                              RecoverySourceType sourceType, bool isUserConfirmedDefault) {
    container_.recoverySourceRepository().replaceSource(id, url, bookmarkData, sourceType,
                                                        isUserConfirmedDefault);
}

void ContainerCLIAdminServices::removeSource(const UUID& id) {
    container_.recoverySourceRepository().removeSource(id);
}

// The flag comes before the ID, in the repository's own order.
void ContainerCLIAdminServices::setSourceEnabled(bool enabled, const UUID& id) {
    container_.recoverySourceRepository().setEnabled(enabled, id);
}

bool ContainerCLIAdminServices::hasConfirmedSource() {
    return container_.recoverySourceRepository().hasConfirmedSource();
}

// Returns plain bytes, so there is no empty optional to signal failure, unlike acquireAccess,
// whose result may be none.
Bytes ContainerCLIAdminServices::createBookmarkData(const std::filesystem::path& folder) {
    return container_.bookmarkAccessManager().createBookmarkData(folder);
}

std::optional<ResolvedRecoverySourceAccess> ContainerCLIAdminServices::acquireAccess(
    const RecoverySource& source) {
    return container_.bookmarkAccessManager().acquireAccess(source);
}

// The guide is given the process's default file manager, so the answer depends on the real file
// system and not on a file manager chosen by the caller.
std::filesystem::path ContainerCLIAdminServices::recommendedRecoveryFolder() {
    return container_.recommendedRecoveryFolderGuide().recommendedLocation(FileManager::defaultManager());
}

std::filesystem::path ContainerCLIAdminServices::storageRoot() {
    return container_.storagePaths().rootDirectory();
}

AppSettings ContainerCLIAdminServices::loadSettings() {
    return container_.appSettingsRepository().load();
}

// The state as stored; currentServiceState is the call that has the health monitor evaluate it.
ServiceState ContainerCLIAdminServices::loadServiceState() {
    return container_.serviceStateRepository().load();
}

// The manager comes from the container through a pointer that is used without a check, so the
// container must have one before the helper calls are made.
HelperRegistrationState ContainerCLIAdminServices::helperRegistrationState() {
    return container_.backgroundServiceManager()->helperRegistrationState();
}

// The resulting state is returned and has to be looked at: a call that returns normally does not
// by itself mean that the helper is registered.
HelperRegistrationState ContainerCLIAdminServices::registerHelper() {
    return container_.backgroundServiceManager()->registerHelper();
}

HelperRegistrationState ContainerCLIAdminServices::unregisterHelper() {
    return container_.backgroundServiceManager()->unregisterHelper();
}

HelperRegistrationState ContainerCLIAdminServices::startHelper() {
    return container_.backgroundServiceManager()->startHelper();
}

// Goes through the service controller and not the manager that answers helperRegistrationState,
// and returns nothing, so the caller reads the state separately.
void ContainerCLIAdminServices::refreshHelperRegistrationState() {
    container_.serviceController()->refreshHelperRegistrationState();
}

// The broker window comes before the helper window. Both are plain doubles, so swapping them would
// still compile.
ServiceState ContainerCLIAdminServices::currentServiceState(HelperRegistrationState registration,
                                                            double brokerWindow, double helperWindow) {
    return container_.healthMonitor()->currentServiceState(registration, brokerWindow, helperWindow);
}

// Monitoring and launch at login are changed through the service controller rather than by writing
// settings or state here, so whatever the controller does along with a change is kept.
void ContainerCLIAdminServices::setMonitoringEnabled(bool enabled) {
    container_.serviceController()->setMonitoringEnabled(enabled);
}

void ContainerCLIAdminServices::setLaunchAtLoginEnabled(bool enabled) {
    container_.serviceController()->setLaunchAtLoginEnabled(enabled);
}

void ContainerCLIAdminServices::openSystemSettingsLoginItems() {
    container_.serviceController()->openSystemSettingsLoginItems();
}

// The time comes from the caller, so a command can use one moment for all its maintenance steps.
ManualMaintenanceSummary ContainerCLIAdminServices::runManualMaintenanceNow(Date now) {
    return container_.retentionMaintenanceService()->runManualMaintenanceNow(now);
}

// The count is the processor's own, handed back unchanged.
std::int64_t ContainerCLIAdminServices::processAutomaticCleanups(Date now) {
    return container_.recoveryArtifactCleanupProcessor()->processAutomaticCleanups(now);
}

MaintenanceStats ContainerCLIAdminServices::loadMaintenanceStats() {
    return container_.maintenanceStatsService()->load();
}

// Does a scan at the given time, whereas loadMaintenanceStats asks the same service for what it
// already has.
BlobStoreScanResult ContainerCLIAdminServices::scanBlobStoreNow(Date now) {
    return container_.maintenanceStatsService()->scanBlobStoreNow(now);
}

// An empty result is passed on as none, so callers must allow for a startup run that has no
// summary to give.
std::optional<HistoryCleanupSummary> ContainerCLIAdminServices::runStartupMaintenance() {
    return container_.runStartupMaintenance();
}

std::optional<SnapshotRecord> ContainerCLIAdminServices::snapshot(const UUID& id) {
    return container_.historyRepository().snapshot(id);
}

// Looks up by snapshot ID, not by operation ID; none means that no operation was found for that
// snapshot.
std::optional<RecoveryOperation> ContainerCLIAdminServices::latestOperation(const UUID& snapshotID) {
    return container_.recoveryOperationRepository().latestOperation(snapshotID);
}

// Writes to the container's diagnostics log, so entries from the command line go through the same
// logger as the container's other users.
void ContainerCLIAdminServices::appendLog(std::string_view category, HealthSeverity severity,
                                          std::string_view message, const LogDetails& details) {
    container_.diagnosticsLogger()->append(category, severity, message, details);
}

}  // namespace inkvault
