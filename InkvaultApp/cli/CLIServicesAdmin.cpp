/*
 * Implements the half of the service interface that changes things or reaches outside the store:
 * sources, folder access, the login item, settings, maintenance and the log. Except for
 * handlerEnvironment(), which assembles the handlers' surroundings, each method passes its call to
 * one part of the container. Login item calls go to the background service manager, while stored
 * switches and the stored registration state go through the service controller. These steps are
 * separate, so the handler must call them in the right order.
 */
#include <unistd.h>

#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIServices.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupProcessor.hpp"
#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/service/ServiceController.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"
#include "platform/WorkspaceDesktop.hpp"

// The container's side of the operations of the source, service-control, maintenance and reveal
// commands.
namespace inkvault {

// The guard function captures this, so the returned environment must not be used after these
// services are gone.
CLIHandlerEnvironment ContainerCLIServices::handlerEnvironment() {
    // One terminal and sleeper for the process: a command-line run has one command. The desktop
    // and the liveness probe see the processes of the run's storage root.
    static CLITerminalFolderChooser folderChooser;
    // Designated initializers must follow the order in which the struct declares its fields. The
    // clock comes from the virtual clock(), so an override in a derived class takes effect here,
    // whereas the desktop and the liveness probe are taken straight from the members. The sleeper
    // is the shared one whatever clock was given.
    return CLIHandlerEnvironment{
        .workspace = *workspace_,
        .fileManager = FileManager::defaultManager(),
        .clock = clock(),
        .sleeper = SystemSleeper::shared(),
        .processes = processLiveness_,
        .folderChooser = folderChooser,
        .launchProgram = launchDetachedProgram,
        .ensureNoForegroundApp =
            [this](std::string_view command) { CLIPhaseTwoExecutor::ensureNoForegroundApp(*this, command); },
        .environmentVariable = processEnvironmentVariable,
    };
}

// Makes no bookmark itself: the caller passes the result of createBookmarkData(), or nothing for a
// source without one.
RecoverySource ContainerCLIServices::createSource(const std::filesystem::path& url,
                                                  const std::optional<Bytes>& bookmarkData,
                                                  RecoverySourceType sourceType,
                                                  bool isUserConfirmedDefault) {
    return container_->recoverySourceRepository().createSource(url, bookmarkData, sourceType,
                                                               isUserConfirmedDefault);
}

// Returns nothing even when the source is gone, so a caller that must report that has to look it
// up with source() first.
void ContainerCLIServices::replaceSource(const UUID& id, const std::filesystem::path& url,
                                         const std::optional<Bytes>& bookmarkData,
                                         RecoverySourceType sourceType, bool isUserConfirmedDefault) {
    container_->recoverySourceRepository().replaceSource(id, url, bookmarkData, sourceType,
                                                         isUserConfirmedDefault);
}

void ContainerCLIServices::removeSource(const UUID& id) {
    container_->recoverySourceRepository().removeSource(id);
}

void ContainerCLIServices::setSourceEnabled(bool enabled, const UUID& id) {
    container_->recoverySourceRepository().setEnabled(enabled, id);
}

bool ContainerCLIServices::hasConfirmedSource() {
    return container_->recoverySourceRepository().hasConfirmedSource();
}

// Calling this before createSource() or replaceSource() means that a failure here leaves the
// stored source untouched.
Bytes ContainerCLIServices::createBookmarkData(const std::filesystem::path& folder) {
    return container_->bookmarkAccessManager().createBookmarkData(folder);
}

// Once a value is returned, the caller has to stop the access on every way out, early returns and
// exceptions included.
std::optional<ResolvedRecoverySourceAccess> ContainerCLIServices::acquireAccess(
    const RecoverySource& source) {
    return container_->bookmarkAccessManager().acquireAccess(source);
}

// Normalize the result before comparing it: /a/b/../c and /a/c can name one folder, yet they are
// unequal as paths.
std::filesystem::path ContainerCLIServices::recommendedRecoveryFolder() {
    return container_->recommendedRecoveryFolderGuide().recommendedLocation(FileManager::defaultManager());
}

// The new state is only returned here; refreshHelperRegistrationState() has to follow so that the
// service state records it.
HelperRegistrationState ContainerCLIServices::registerHelper() {
    return container_->backgroundServiceManager()->registerHelper();
}

HelperRegistrationState ContainerCLIServices::unregisterHelper() {
    return container_->backgroundServiceManager()->unregisterHelper();
}

// The returned state describes the login item, not a running process. Whether the helper came up
// is found by polling, as waitForHelperStartup() does every 0.5 s for up to 15 s, about 30 looks.
HelperRegistrationState ContainerCLIServices::startHelper() {
    return container_->backgroundServiceManager()->startHelper();
}

void ContainerCLIServices::refreshHelperRegistrationState() {
    container_->serviceController()->refreshHelperRegistrationState();
}

// Launching the helper and broker that monitoring needs is a further step for the handler, through
// maybeLaunchBrokerAppIfNeeded().
void ContainerCLIServices::setMonitoringEnabled(bool enabled) {
    container_->serviceController()->setMonitoringEnabled(enabled);
}

void ContainerCLIServices::setLaunchAtLoginEnabled(bool enabled) {
    container_->serviceController()->setLaunchAtLoginEnabled(enabled);
}

void ContainerCLIServices::openSystemSettingsLoginItems() {
    container_->serviceController()->openSystemSettingsLoginItems();
}

ManualMaintenanceSummary ContainerCLIServices::runManualMaintenanceNow(Date now) {
    return container_->retentionMaintenanceService()->runManualMaintenanceNow(now);
}

std::int64_t ContainerCLIServices::processAutomaticCleanups(Date now) {
    return container_->recoveryArtifactCleanupProcessor()->processAutomaticCleanups(now);
}

// Run by the container itself and, unlike the two operations above, takes no time from the caller.
StartupMaintenanceSummary ContainerCLIServices::runStartupMaintenance() {
    return container_->runStartupMaintenanceWithSummary();
}

std::optional<RecoveryOperation> ContainerCLIServices::latestOperation(const UUID& snapshotID) {
    return container_->recoveryOperationRepository().latestOperation(snapshotID);
}

// Goes straight to the logger and not through the health event repository, so use appendEvent()
// for what recentEvents() should list. The map holds one value per key.
void ContainerCLIServices::appendLog(std::string_view category, HealthSeverity severity,
                                     std::string_view message,
                                     const std::map<std::string, std::string>& details) {
    container_->diagnosticsLogger()->append(category, severity, message, details);
}

}  // namespace inkvault
