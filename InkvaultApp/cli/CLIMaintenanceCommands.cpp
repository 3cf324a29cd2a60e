/*
 * Runs the maintenance commands and describes them in one command table. The two that change data,
 * run and startup, pass a guard first, then call the maintenance service, and load the statistics
 * last so that the numbers include the work just done. The handlers further down only unpack a
 * CLIRun, call the matching function and emit its result; the blob store scan is handed to
 * CLIPhaseTwoExecutor.
 */
#include "InkvaultApp/cli/CLIMaintenanceCommands.hpp"

#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"

namespace inkvault {

CLIMaintenanceActionResult runMaintenanceRun(const CLIRunContext& context,
                                             const CLIHandlerEnvironment& environment,
                                             bool bundledAppLaunch) {
    // Nothing is returned from this guard, so it can stop the command only by throwing. It has to
    // stay ahead of the first change below.
    requireBundleAndForeground("maintenance.run", environment, bundledAppLaunch);
    // The message and the summary record describe this run alone. The result of the automatic
    // cleanups after it is discarded, so their effect can show only in the statistics.
    const auto summary = context.maintenance.runManualMaintenanceNow(environment.clock.now());
    (void)context.maintenance.processAutomaticCleanups(environment.clock.now());
    // Braced initialisers are evaluated from left to right, and both runs are complete by now, so
    // the statistics loaded here are those after the cleanups.
    return {"maintenance.run", summary.userFacingMessage(),
            CLIManualMaintenanceSummaryRecord::fromManualSummary(summary),
            CLIMaintenanceStatsRecord::fromMaintenanceStats(context.maintenance.loadMaintenanceStats())};
}

CLIStartupMaintenanceActionResult runMaintenanceStartup(const CLIRunContext& context,
                                                        const CLIHandlerEnvironment& environment,
                                                        bool bundledAppLaunch) {
    requireBundleAndForeground("maintenance.startup", environment, bundledAppLaunch);
    const StartupMaintenanceSummary summary = context.maintenance.runStartupMaintenance();
    const auto& historyCleanup = summary.historyCleanup;
    // Begins with the message for an uneventful run; the two steps below may replace it. The
    // history cleanup record stays empty unless a cleanup took place.
    CLIStartupMaintenanceActionResult result{
        "maintenance.startup", "Startup maintenance did not need to change anything.", std::nullopt,
        CLIMaintenanceStatsRecord::fromMaintenanceStats(context.maintenance.loadMaintenanceStats())};
    // A cleanup that ran but changed nothing still supplies its record and its message here.
    if (historyCleanup) {
        result.historyCleanup = CLIHistoryCleanupSummaryRecord::fromHistoryCleanupSummary(*historyCleanup);
        result.message = historyCleanup->userFacingMessage();
    }
    // Work that processes left unfinished and this run put right is said too; the history cleanup's
    // sentence stays first when it changed something.
    if (const auto settled = summary.interruptedWorkMessage()) {
        // With a cleanup that changed something, the text is its sentence, a space, then the
        // settled work. With one that changed nothing, the settled text alone replaces the message
        // set above, though the cleanup's record stays in the result. The first test also keeps an
        // empty optional from being dereferenced.
        result.message = historyCleanup && historyCleanup->didChange()
                             ? historyCleanup->userFacingMessage() + " " + *settled
                             : *settled;
    }
    return result;
}

}  // namespace inkvault

// The maintenance group: its rows, how their values are read, and their handlers.
namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;
using namespace CLIPhaseTwoExecutor;

CLIInvocationResult maintenanceStats(const CLIRun& run) {
    return run.emit(
        CLIMaintenanceStatsRecord::fromMaintenanceStats(run.context.maintenance.loadMaintenanceStats()));
}

// The launch flag is passed on because runMaintenanceRun makes its own check and does not rely on
// the row's bundledApp flag.
CLIInvocationResult maintenanceRun(const CLIRun& run) {
    return run.emit(runMaintenanceRun(run.context, run.context.handlerEnvironment(), run.bundledAppLaunch));
}

CLIInvocationResult maintenanceScanBlobStore(const CLIRun& run) {
    return run.emit(runMaintenanceScanBlobStore(run.context));
}

CLIInvocationResult maintenanceStartup(const CLIRun& run) {
    return run.emit(
        runMaintenanceStartup(run.context, run.context.handlerEnvironment(), run.bundledAppLaunch));
}

}  // namespace

const CLICommandGroup& maintenanceCommands() {
    static const CLICommandRow rows[]{
        // The identifiers of run, startup and the blob store scan are repeated as literals in the
        // results those commands return, so renaming one means changing both places.
        commandRow(CLICommandCase::maintenanceStats, "maintenance.stats", "maintenance stats", 1, readOnly,
                   safeWhileRunning, noValues(), maintenanceStats),
        commandRow(CLICommandCase::maintenanceRun, "maintenance.run", "maintenance run", 2, mutation,
                   bundledApp, noValues(), maintenanceRun),
        commandRow(CLICommandCase::maintenanceScanBlobStore, "maintenance.scanBlobStore",
                   "maintenance scan-blob-store", 2, readOnly, safeWhileRunning, noValues(),
                   maintenanceScanBlobStore),
        commandRow(CLICommandCase::maintenanceStartup, "maintenance.startup", "maintenance startup", 3,
                   adminMutation, bundledApp | internalCLI, noValues(), maintenanceStartup),
    };
    // The usage text leaves out `startup`, whose row carries the internalCLI flag.
    static constexpr CLIGroupWord words[]{
        {"maintenance", CLIGroupWord::exactly, 2, "maintenance stats|run|scan-blob-store"}};
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
