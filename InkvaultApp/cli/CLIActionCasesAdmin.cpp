// The dispatcher's cases of the source, monitoring, launch-at-login, helper, maintenance and reveal
// commands: each takes its values out of the command, runs its handler with the run's services and
// their handler environment, and emits the result.
#include "InkvaultApp/cli/CLICases.hpp"
#include "InkvaultApp/cli/CLIMaintenanceCommands.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIRevealOpen.hpp"
#include "InkvaultApp/cli/CLIServiceActions.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"
#include "InkvaultApp/cli/CLISourceCommands.hpp"

namespace inkvault::CLICases {

namespace {

using namespace CLIPhaseTwoExecutor;

// Shared body of the three monitoring cases and the two launch-at-login cases. They add nothing of
// their own, so the command case read from the run is what tells runStatusAction which of the five
// to carry out; a further caller needs a case that runStatusAction handles.
CLIInvocationResult statusAction(const CLIRun& run) {
    const auto environment = run.services.handlerEnvironment();
    // The snapshot goes in as a callable, so it is built when runStatusAction calls it and not
    // while the arguments are evaluated; a finished snapshot passed here would show the state from
    // before the action. The callable holds run by reference and must not be kept after this call.
    return run.emit(runStatusAction(run.command().commandCase(), run.services, environment, run.bundle,
                                    run.bundledAppLaunch,
                                    [&run] { return buildStatusSnapshot(run.services, run.bundle); }));
}

// Both source switches share this body and differ in the flag alone. The type given to as has to
// be the payload the command was parsed into, here the one that carries a source ID.
CLIInvocationResult sourceEnablement(const CLIRun& run, bool enabled) {
    return run.emit(runSourceEnablement(enabled, run.command().as<CLIPayload::Source>().sourceID,
                                        run.services, run.services.handlerEnvironment(), run.bundle,
                                        run.bundledAppLaunch));
}

/// The text of an optional path argument.
std::optional<std::string> pathText(const std::optional<CLIText>& path) {
    // A missing path stays nullopt and does not become an empty string, so the handlers can tell
    // an omitted argument from a given one. The text is copied, so the result does not depend on
    // the command's payload.
    return path ? std::optional(path->value) : std::nullopt;
}

}  // namespace

CLIInvocationResult monitoringEnable(const CLIRun& run) {
    return statusAction(run);
}

CLIInvocationResult monitoringDisable(const CLIRun& run) {
    return statusAction(run);
}

CLIInvocationResult monitoringStopAndQuit(const CLIRun& run) {
    return statusAction(run);
}

CLIInvocationResult settingsLaunchAtLoginEnable(const CLIRun& run) {
    return statusAction(run);
}

CLIInvocationResult settingsLaunchAtLoginDisable(const CLIRun& run) {
    return statusAction(run);
}

CLIInvocationResult sourceEnable(const CLIRun& run) {
    return sourceEnablement(run, true);
}

CLIInvocationResult sourceDisable(const CLIRun& run) {
    return sourceEnablement(run, false);
}

// The handler gets the services alone; no handler environment, bundle or launch flag is passed,
// unlike in the two registration cases below.
CLIInvocationResult helperOpenLoginItems(const CLIRun& run) {
    return run.emit(runHelperOpenLoginItems(run.services));
}

// Registration is given the bundle as well as the launch flag, while helperUnregister passes the
// flag without the bundle.
CLIInvocationResult helperRegister(const CLIRun& run) {
    return run.emit(
        runHelperRegister(run.services, run.services.handlerEnvironment(), run.bundle, run.bundledAppLaunch));
}

CLIInvocationResult helperUnregister(const CLIRun& run) {
    return run.emit(
        runHelperUnregister(run.services, run.services.handlerEnvironment(), run.bundledAppLaunch));
}

// No payload is read, so which folder becomes the default source is settled behind
// runSourceCreateDefault and not by the command's arguments.
CLIInvocationResult sourceCreateDefault(const CLIRun& run) {
    return run.emit(runSourceCreateDefault(run.services, run.services.handlerEnvironment(), run.bundle,
                                           run.bundledAppLaunch));
}

// A missing path is not refused here. It is passed on together with the interactive option, so the
// handler has both facts when it decides how to get a folder.
CLIInvocationResult sourceAdd(const CLIRun& run) {
    return run.emit(runSourceAdd(pathText(run.command().as<CLIPayload::OptionalPath>().path),
                                 run.options().interactive, run.services, run.services.handlerEnvironment(),
                                 run.bundle, run.bundledAppLaunch));
}

CLIInvocationResult sourceReplace(const CLIRun& run) {
    // A reference into the run's command, which stays valid for the whole handler call; the source
    // ID comes from the same payload as the optional path.
    const auto& payload = run.command().as<CLIPayload::SourcePath>();
    return run.emit(runSourceReplace(payload.sourceID, pathText(payload.path), run.options().interactive,
                                     run.services, run.services.handlerEnvironment(), run.bundle,
                                     run.bundledAppLaunch));
}

// Reads the same payload and passes the same arguments as sourceReplace; the handler is the
// difference, so a change to that payload type touches both cases.
CLIInvocationResult sourceReauthorize(const CLIRun& run) {
    const auto& payload = run.command().as<CLIPayload::SourcePath>();
    return run.emit(runSourceReauthorize(payload.sourceID, pathText(payload.path), run.options().interactive,
                                         run.services, run.services.handlerEnvironment(), run.bundle,
                                         run.bundledAppLaunch));
}

CLIInvocationResult sourceRemove(const CLIRun& run) {
    return run.emit(runSourceRemove(run.command().as<CLIPayload::Source>().sourceID, run.services,
                                    run.services.handlerEnvironment(), run.bundledAppLaunch));
}

CLIInvocationResult maintenanceRun(const CLIRun& run) {
    return run.emit(runMaintenanceRun(run.services, run.services.handlerEnvironment(), run.bundledAppLaunch));
}

CLIInvocationResult maintenanceStartup(const CLIRun& run) {
    return run.emit(
        runMaintenanceStartup(run.services, run.services.handlerEnvironment(), run.bundledAppLaunch));
}

// The noOpen option is passed on and not tested here, so the handler still runs and gives emit a
// result when the option is set.
CLIInvocationResult sourceReveal(const CLIRun& run) {
    return run.emit(runSourceReveal(run.command().as<CLIPayload::Source>().sourceID, run.options().noOpen,
                                    run.services, run.services.handlerEnvironment()));
}

// There is no source ID to read for the recommended folder, so the options and services are the
// whole input.
CLIInvocationResult sourceRevealRecommended(const CLIRun& run) {
    return run.emit(
        runSourceRevealRecommended(run.options().noOpen, run.services, run.services.handlerEnvironment()));
}

CLIInvocationResult wordOpen(const CLIRun& run) {
    return run.emit(openWordApplication(run.options().noOpen, run.services.handlerEnvironment()));
}

// The snapshot ID selects the artifact. As in the other reveal cases, neither the bundle nor the
// launch flag is passed.
CLIInvocationResult snapshotRevealLatestArtifact(const CLIRun& run) {
    return run.emit(runSnapshotRevealLatestArtifact(run.command().as<CLIPayload::Snapshot>().snapshotID,
                                                    run.options().noOpen, run.services,
                                                    run.services.handlerEnvironment()));
}

CLIInvocationResult snapshotOpenRecoveryFolder(const CLIRun& run) {
    return run.emit(runSnapshotOpenRecoveryFolder(run.command().as<CLIPayload::Snapshot>().snapshotID,
                                                  run.options().noOpen, run.services,
                                                  run.services.handlerEnvironment()));
}

}  // namespace inkvault::CLICases
