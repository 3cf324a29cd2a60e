#include "InkvaultApp/cli/CLIMaintenanceCommands.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

CLIMaintenanceActionResult runMaintenanceRun(CLIServices& services, const CLIHandlerEnvironment& environment,
                                             bool bundledAppLaunch) {
    requireBundleAndForeground("maintenance.run", environment, bundledAppLaunch);
    const auto summary = services.runManualMaintenanceNow(environment.clock.now());
    (void)services.processAutomaticCleanups(environment.clock.now());
    return {"maintenance.run", summary.userFacingMessage(),
            CLIManualMaintenanceSummaryRecord::fromManualSummary(summary),
            CLIMaintenanceStatsRecord::fromMaintenanceStats(services.loadMaintenanceStats())};
}

CLIStartupMaintenanceActionResult runMaintenanceStartup(CLIServices& services,
                                                        const CLIHandlerEnvironment& environment,
                                                        bool bundledAppLaunch) {
    requireBundleAndForeground("maintenance.startup", environment, bundledAppLaunch);
    const StartupMaintenanceSummary summary = services.runStartupMaintenance();
    const auto& historyCleanup = summary.historyCleanup;
    CLIStartupMaintenanceActionResult result{
        "maintenance.startup", "Startup maintenance did not need to change anything.", std::nullopt,
        CLIMaintenanceStatsRecord::fromMaintenanceStats(services.loadMaintenanceStats())};
    if (historyCleanup) {
        result.historyCleanup = CLIHistoryCleanupSummaryRecord::fromHistoryCleanupSummary(*historyCleanup);
        result.message = historyCleanup->userFacingMessage();
    }
    // Work that processes left unfinished and this run put right is said too; the history cleanup's
    // sentence stays first when it changed something.
    if (const auto settled = summary.interruptedWorkMessage()) {
        result.message = historyCleanup && historyCleanup->didChange()
                             ? historyCleanup->userFacingMessage() + " " + *settled
                             : *settled;
    }
    return result;
}

}  // namespace inkvault::CLIPhaseTwoExecutor
