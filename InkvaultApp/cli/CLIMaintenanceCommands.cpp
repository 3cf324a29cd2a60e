#include "InkvaultApp/cli/CLIMaintenanceCommands.hpp"

#include "InkvaultApp/cli/CLIError.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

MaintenanceRunOutcome runMaintenance(CLIAdminServices& services, const CLIHandlerEnvironment& environment,
                                     bool bundledAppLaunch) {
    requireBundleAndForeground("maintenance.run", environment, bundledAppLaunch);
    auto summary = services.runManualMaintenanceNow(environment.clock.now());
    (void)services.processAutomaticCleanups(environment.clock.now());
    return {std::move(summary), services.loadMaintenanceStats()};
}

BlobStoreScanResult scanBlobStore(CLIAdminServices& services, const CLIHandlerEnvironment& environment) {
    return services.scanBlobStoreNow(environment.clock.now());
}

StartupMaintenanceOutcome runStartupMaintenance(CLIAdminServices& services,
                                                const CLIHandlerEnvironment& environment,
                                                bool bundledAppLaunch) {
    requireBundleAndForeground("maintenance.startup", environment, bundledAppLaunch);
    auto historyCleanup = services.runStartupMaintenance();
    return {std::move(historyCleanup), services.loadMaintenanceStats()};
}

}  // namespace inkvault::CLIPhaseTwoExecutor
