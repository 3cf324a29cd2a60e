#include "InkvaultApp/cli/CLIMaintenanceCommands.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

CLIMaintenanceActionResult runMaintenanceRun(CLIAdminServices& services,
                                             const CLIHandlerEnvironment& environment,
                                             bool bundledAppLaunch) {
    requireBundleAndForeground("maintenance.run", environment, bundledAppLaunch);
    const auto summary = services.runManualMaintenanceNow(environment.clock.now());
    (void)services.processAutomaticCleanups(environment.clock.now());
    return {"maintenance.run", summary.userFacingMessage(),
            CLIManualMaintenanceSummaryRecord::fromManualSummary(summary),
            CLIMaintenanceStatsRecord::fromMaintenanceStats(services.loadMaintenanceStats())};
}

CLIBlobStoreScanActionResult runMaintenanceScanBlobStore(CLIAdminServices& services,
                                                         const CLIHandlerEnvironment& environment) {
    return {"maintenance.scanBlobStore",
            CLIBlobStoreScanRecord::fromScanResult(services.scanBlobStoreNow(environment.clock.now()))};
}

CLIStartupMaintenanceActionResult runMaintenanceStartup(CLIAdminServices& services,
                                                        const CLIHandlerEnvironment& environment,
                                                        bool bundledAppLaunch) {
    requireBundleAndForeground("maintenance.startup", environment, bundledAppLaunch);
    const auto historyCleanup = services.runStartupMaintenance();
    CLIStartupMaintenanceActionResult result{
        "maintenance.startup", "Startup maintenance did not need to change anything.", std::nullopt,
        CLIMaintenanceStatsRecord::fromMaintenanceStats(services.loadMaintenanceStats())};
    if (historyCleanup) {
        result.historyCleanup = CLIHistoryCleanupSummaryRecord::fromHistoryCleanupSummary(*historyCleanup);
        result.message = historyCleanup->userFacingMessage();
    }
    return result;
}

}  // namespace inkvault::CLIPhaseTwoExecutor
