// The service group: the application's foreground status, monitoring, launch at login and the
// helper. The work is in CLIServiceActions.cpp and CLIServiceControl.cpp.
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIServiceActions.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"
#include "InkvaultApp/cli/CLIStatusSnapshot.hpp"

namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

// Reads the service state, the broker lock and the process table afresh on each run. C++ leaves
// the order of these argument calls open, so none may rely on another having run first.
CLIInvocationResult appForegroundStatus(const CLIRun& run) {
    const CLIRunContext& context = run.context;
    return run.emit(CLIForegroundStatus::current(
        context.service.loadServiceState(), context.environment.currentPID(),
        context.environment.processTable(), context.environment.processScope(), context.environment.clock(),
        context.broker.loadBrokerLock(), FileManager::defaultManager(),
        CLIDatabaseHoldLookup::of(context.environment.storagePaths())));
}

// Uses the same builder that `helper register` and `helper unregister` call for their closing
// status, so a change to it shows in all three commands.
CLIInvocationResult helperStatus(const CLIRun& run) {
    return run.emit(buildHelperStatus(run.context));
}

/// `monitoring …` and `settings launch-at-login …`.
CLIInvocationResult statusAction(const CLIRun& run) {
    const auto environment = run.context.handlerEnvironment();
    // The snapshot is passed as a callable, not a value, so that it can be built after the switch;
    // built here, it would show the state before the change. The lambda holds `run` by reference
    // and must not be kept beyond this call.
    return run.emit(runStatusAction(run.command().commandCase(), run.context, environment, run.bundle,
                                    run.bundledAppLaunch,
                                    [&run] { return buildStatusSnapshot(run.context, run.bundle); }));
}

// Success does not prove that the helper runs: with monitoring off or no confirmed source,
// registration succeeds and nothing is started. When a start is tried and the helper does not
// report in, the call throws, so `emit` is not reached.
CLIInvocationResult helperRegister(const CLIRun& run) {
    return run.emit(
        runHelperRegister(run.context, run.context.handlerEnvironment(), run.bundle, run.bundledAppLaunch));
}

// Needs no bundle, unlike registering, because it starts no program. The registration state is
// refreshed before the status is built, so the result reflects the removal.
CLIInvocationResult helperUnregister(const CLIRun& run) {
    return run.emit(runHelperUnregister(run.context, run.context.handlerEnvironment(), run.bundledAppLaunch));
}

CLIInvocationResult helperOpenLoginItems(const CLIRun& run) {
    return run.emit(runHelperOpenLoginItems(run.context));
}

}  // namespace

const CLICommandGroup& serviceCommands() {
    static const CLICommandRow rows[]{
        // Five rows share `statusAction`, which tells them apart by `commandCase` alone. The rows
        // marked `bundledApp` are those whose handlers pass on `bundledAppLaunch`; `helper
        // open-login-items` is a mutation too, but makes no such check.
        commandRow(CLICommandCase::appForegroundStatus, "app.foregroundStatus", "app foreground-status", 1,
                   readOnly, safeWhileRunning, noValues(), appForegroundStatus),
        commandRow(CLICommandCase::helperStatus, "helper.status", "helper status", 1, readOnly,
                   safeWhileRunning, noValues(), helperStatus),
        commandRow(CLICommandCase::monitoringEnable, "monitoring.enable", "monitoring enable", 2, mutation,
                   bundledApp, noValues(), statusAction),
        commandRow(CLICommandCase::monitoringDisable, "monitoring.disable", "monitoring disable", 2, mutation,
                   bundledApp, noValues(), statusAction),
        commandRow(CLICommandCase::monitoringStopAndQuit, "monitoring.stopAndQuit",
                   "monitoring stop-and-quit", 2, mutation, bundledApp, noValues(), statusAction),
        commandRow(CLICommandCase::helperRegister, "helper.register", "helper register", 2, mutation,
                   bundledApp, noValues(), helperRegister),
        commandRow(CLICommandCase::helperUnregister, "helper.unregister", "helper unregister", 2, mutation,
                   bundledApp, noValues(), helperUnregister),
        commandRow(CLICommandCase::helperOpenLoginItems, "helper.openLoginItems", "helper open-login-items",
                   2, mutation, safeWhileRunning, noValues(), helperOpenLoginItems),
        commandRow(CLICommandCase::settingsLaunchAtLoginEnable, "settings.launchAtLogin.enable",
                   "settings launch-at-login enable", 2, mutation, bundledApp, noValues(), statusAction),
        commandRow(CLICommandCase::settingsLaunchAtLoginDisable, "settings.launchAtLogin.disable",
                   "settings launch-at-login disable", 2, mutation, bundledApp, noValues(), statusAction),
    };
    // The number matches the words in the usage text: `settings launch-at-login enable` has 3,
    // `monitoring enable` has 2. The rows' commands begin with just these four words.
    static constexpr CLIGroupWord words[]{
        {"app", CLIGroupWord::exactly, 2, "app foreground-status"},
        {"monitoring", CLIGroupWord::exactly, 2, "monitoring enable|disable|stop-and-quit"},
        {"helper", CLIGroupWord::exactly, 2, "helper status|register|unregister|open-login-items"},
        {"settings", CLIGroupWord::exactly, 3, "settings launch-at-login enable|disable"}};
    // Static like the two tables it is built from, so the returned reference stays valid after the
    // call.
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
