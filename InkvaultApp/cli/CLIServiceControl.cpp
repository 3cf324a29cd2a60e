#include "InkvaultApp/cli/CLIServiceControl.hpp"

#include <exception>
#include <string>
#include <utility>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"
#include "InkvaultApp/cli/CLIRuntimeIdentity.hpp"
#include "InkvaultApp/cli/CLIStatusSnapshot.hpp"
#include "InkvaultCore/service/BrokerJudgment.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/BundledHelperLocation.hpp"
#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

constexpr const char* helperLaunchCategory = "helper_launch";
constexpr const char* brokerLaunchCategory = "broker_launch";

/// The recorded process is alive (one of the storage root's processes, running since before its
/// heartbeat), an application with the identifier runs, or the heartbeat is fresh for the window.
/// With `endedRecordIsDown`, a recorded process that has ended (or whose pid names another process
/// now) is down whatever heartbeat it left.
bool isRuntimeHealthy(std::optional<std::int64_t> pid, std::string_view bundleIdentifier,
                      std::optional<Date> heartbeatAt, Seconds window, bool endedRecordIsDown,
                      const CLIHandlerEnvironment& environment) {
    if (pid && *pid >= 1 && environment.processes.isRecordedProcessAlive(*pid, heartbeatAt)) {
        return true;
    }
    if (environment.workspace.isApplicationRunning(bundleIdentifier)) {
        return true;
    }
    if (endedRecordIsDown && pid && *pid >= 1) {
        return false;
    }
    return heartbeatAt &&
           RuntimeLivenessPolicy::isHeartbeatFresh(*heartbeatAt, environment.clock.now(), window);
}

/// The stored service state, or the empty state when it cannot be read.
ServiceState loadServiceStateOrDefault(const CLIRunContext& context) {
    try {
        return context.service.loadServiceState();
    } catch (...) {
        return ServiceState{};
    }
}

void waitForStartup(const CLIRunContext& context, const CLIHandlerEnvironment& environment,
                    bool (*isHealthy)(const ServiceState&, const CLIHandlerEnvironment&)) {
    const Date deadline = environment.clock.now() + startupWaitSeconds;
    while (environment.clock.now() < deadline) {
        if (isHealthy(loadServiceStateOrDefault(context), environment)) {
            return;
        }
        // An interrupted sleep only shortens this turn; the deadline still decides.
        (void)environment.sleeper.sleep(startupPollInterval, {});
    }
}

/// Opens the helper program without bringing it to the front; waits for it when it started.
/// Returns the state to go on with, and the error when it could not be started.
std::pair<ServiceState, std::optional<std::string>> launchHelperThroughWorkspace(
    const CLIRunContext& context, const CLIHandlerEnvironment& environment,
    const std::filesystem::path& helperURL, ServiceState state) {
    const WorkspaceOpenConfiguration configuration{
        .activates = false, .addsToRecentItems = false, .createsNewApplicationInstance = false};
    std::optional<std::string> error;
    try {
        error = environment.workspace.openApplication(helperURL, configuration);
    } catch (...) {
        error = localizedDescription(std::current_exception());
    }
    if (error) {
        context.events.appendLog(helperLaunchCategory, HealthSeverity::error,
                                 "CLI failed to start the bundled helper program directly.",
                                 {{"helper_path", helperURL.native()}, {"error", *error}});
        return {std::move(state), error};
    }
    waitForHelperStartup(context, environment);
    return {loadServiceStateOrDefault(context), std::nullopt};
}

/// Starts the helper when it is not healthy and its bundle is found; returns the state to go on
/// with, and why the helper did not start when it was started and does not run.
std::pair<ServiceState, std::optional<std::string>> launchHelperIfNeeded(
    const CLIRunContext& context, const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
    ServiceState state) {
    if (isHelperRuntimeHealthy(state, environment)) {
        return {std::move(state), std::nullopt};
    }
    const auto helperURL = bundledHelperAppURL(bundle, environment);
    if (!helperURL) {
        return {std::move(state), std::nullopt};
    }
    std::string why;
    try {
        const HelperRegistrationState registration = context.service.startHelper();
        // A program that cannot run starts nothing to wait for.
        if (registration != HelperRegistrationState::notFound) {
            waitForHelperStartup(context, environment);
        }
        state = loadServiceStateOrDefault(context);
        if (registration != HelperRegistrationState::enabled) {
            context.events.appendLog(
                helperLaunchCategory, HealthSeverity::warning,
                "CLI could not start the helper because the managed login item is not enabled.",
                {{"helper_path", helperURL->native()},
                 {"registration_state", std::string(rawValue(registration))}});
            if (registration != HelperRegistrationState::notFound) {
                why = "its autostart entry is " + std::string(rawValue(registration));
            } else if (const auto fault = helperProgramFault(bundle)) {
                why = helperProgramProblem(*fault);
            } else {
                why = "the helper program is missing or cannot be run";
            }
        } else {
            why = "it did not report in within " + std::to_string(startupWaitSeconds.count()) + " s";
        }
    } catch (...) {
        why = localizedDescription(std::current_exception());
        context.events.appendLog(helperLaunchCategory, HealthSeverity::error,
                                 "CLI failed to start the bundled helper through its autostart login item.",
                                 {{"helper_path", helperURL->native()}, {"error", why}});
    }
    if (!isHelperRuntimeHealthy(state, environment) && workspaceHelperLaunchFallbackAllowed(environment)) {
        auto [started, error] = launchHelperThroughWorkspace(context, environment, *helperURL, std::move(state));
        state = std::move(started);
        if (error) {
            why = *error;
        } else {
            why = "it did not report in within " + std::to_string(startupWaitSeconds.count()) + " s";
        }
    }
    if (isHelperRuntimeHealthy(state, environment)) {
        return {std::move(state), std::nullopt};
    }
    context.events.appendLog(helperLaunchCategory, HealthSeverity::error,
                             "The helper did not start: " + why + (why.ends_with('.') ? "" : "."),
                             {{"helper_path", helperURL->native()}});
    return {std::move(state), why};
}

/// Whether the holder of the broker lock, another process than this one, still runs (also one whose
/// heartbeat is stale: the helper ends one that hangs; the kernel may hold one it could not end), and
/// may run its code (one with SIGKILL pending never does: its lock is taken over).
bool brokerLockHolderRuns(const CLIRunContext& context, const CLIHandlerEnvironment& environment) {
    const auto lock = context.broker.loadBrokerLock();
    return lock && lock->brokerPID != context.environment.currentPID() &&
           keepsAnotherBrokerOut(brokerProcessState(environment.processes, lock->brokerPID, lock->acquiredAt));
}

/// Starts the application bundle's executable as the hidden broker unless a broker is healthy or
/// the holder of the broker lock still runs.
void launchBrokerIfNeeded(const CLIRunContext& context, const CLIHandlerEnvironment& environment,
                          const ApplicationBundle& bundle, const ServiceState& state) {
    if (isBrokerRuntimeHealthy(state, environment) || brokerLockHolderRuns(context, environment)) {
        return;
    }
    const std::filesystem::path appURL(standardizedPath(bundle.bundleURL().native()));
    if (!bundle.isApplicationBundle() || !environment.fileManager.fileExists(appURL)) {
        return;
    }
    std::optional<std::string> error;
    if (!bundle.executableURL()) {
        error = "The application bundle names no executable.";
    } else {
        try {
            error = environment.launchProgram(*bundle.executableURL(),
                                              {std::string(InkvaultLaunchArgument::brokerHiddenMode)});
        } catch (...) {
            error = localizedDescription(std::current_exception());
        }
    }
    if (error) {
        context.events.appendLog(brokerLaunchCategory, HealthSeverity::error,
                                 "CLI failed to launch the hidden broker app.",
                                 {{"app_path", appURL.native()}, {"error", *error}});
        return;
    }
    waitForBrokerStartup(context, environment);
}

}  // namespace

bool isHelperRuntimeHealthy(const ServiceState& state, const CLIHandlerEnvironment& environment) {
    // A helper that has ended leaves a heartbeat that looks fresh for the helper window: it must be started
    // again at once, not then.
    return isRuntimeHealthy(state.helperPID, InkvaultBundleConfiguration::helperBundleIdentifier,
                            state.lastHeartbeatAt, RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow,
                            /*endedRecordIsDown=*/true, environment);
}

bool isBrokerRuntimeHealthy(const ServiceState& state, const CLIHandlerEnvironment& environment) {
    // A broker that has ended leaves a heartbeat that looks fresh for the broker window: the helper, told
    // of its end at once, starts the next one, so here its heartbeat window decides.
    return isRuntimeHealthy(state.brokerPID, InkvaultBundleConfiguration::appBundleIdentifier,
                            state.brokerLastHeartbeatAt,
                            RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow,
                            /*endedRecordIsDown=*/false, environment);
}

std::vector<std::filesystem::path> bundledHelperCandidateURLs(const ApplicationBundle& bundle) {
    return bundledHelperCandidateFolders(bundle.bundleURL(), bundle.executableURL());
}

std::optional<std::filesystem::path> bundledHelperAppURL(const ApplicationBundle& bundle,
                                                         const CLIHandlerEnvironment& environment) {
    return locateBundledHelperApplication(bundledHelperCandidateURLs(bundle), environment.fileManager);
}

std::optional<LoginItemRegistrationError> helperProgramFault(const ApplicationBundle& bundle) {
    const CLIRuntimeIdentity identity = CLIRuntimeIdentity::current(bundle);
    const std::error_code error = helperProgramError(identity);
    if (!error) {
        return std::nullopt;
    }
    // A folder in the program's place may not be run, as the login item says of it.
    return LoginItemRegistrationError(
        error == std::errc::is_a_directory ? std::make_error_code(std::errc::permission_denied) : error,
        LoginItemRegistrationError::Fault::program, *expectedHelperProgramURL(identity));
}

std::string helperProgramProblem(const LoginItemRegistrationError& error) {
    const bool missing = error.code() == std::errc::no_such_file_or_directory;
    return "the helper program " + error.path().string() +
           (missing ? " is missing" : " cannot be run (" + error.code().message() + ")");
}

bool workspaceHelperLaunchFallbackAllowed(const CLIHandlerEnvironment& environment) {
    return environment.environmentVariable("INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH") == "1" ||
           environment.environmentVariable("INKVAULT_USE_MANAGED_HELPER") == "0";
}

void waitForHelperStartup(const CLIRunContext& context, const CLIHandlerEnvironment& environment) {
    waitForStartup(context, environment, &isHelperRuntimeHealthy);
}

void waitForBrokerStartup(const CLIRunContext& context, const CLIHandlerEnvironment& environment) {
    waitForStartup(context, environment, &isBrokerRuntimeHealthy);
}

std::optional<std::string> maybeLaunchBrokerAppIfNeeded(const CLIRunContext& context,
                                                        const CLIHandlerEnvironment& environment,
                                                        const ApplicationBundle& bundle, bool bundledAppLaunch) {
    if (!bundledAppLaunch) {
        return std::nullopt;
    }
    try {
        if (!context.settings.loadSettings().monitoringEnabled || !context.sources.hasConfirmedSource()) {
            return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
    auto [state, helperFailure] =
        launchHelperIfNeeded(context, environment, bundle, loadServiceStateOrDefault(context));
    launchBrokerIfNeeded(context, environment, bundle, state);
    return helperFailure;
}

CLIError helperNotStartedError(std::string_view command, std::string_view done, std::string_view why) {
    CLIAgentGuidance guidance;
    guidance.suggestedCommands = {"doctor run", "logs recent --limit 20"};
    guidance.requiresUserInput = true;
    guidance.reason = "helper_not_started";
    return CLIError("helper_not_started",
                    std::string(done) + " But the helper did not start (" + std::string(why) +
                        "), so nothing is captured until it runs.",
                    CLIExitCode::failed, {{"command", std::string(command)}, {"error", std::string(why)}},
                    std::move(guidance));
}

CLIError helperRegistrationFailedError(std::string_view command, std::string_view done, bool changed,
                                       const LoginItemRegistrationError& error) {
    const std::string path = error.path().string();
    const std::string reason = error.code().message();
    std::string message(done);
    message += changed ? " But " : " ";
    CLIError::Details details{{"command", std::string(command)}, {"error", reason}};
    if (error.fault() == LoginItemRegistrationError::Fault::program) {
        // A missing program is put back by installing again; one that is there may have lost its mode.
        const bool missing = error.code() == std::errc::no_such_file_or_directory;
        const std::string problem = helperProgramProblem(error);
        message +=
            (changed ? problem : sentenceStart(problem)) + (missing ? " (" + reason + ")" : "") +
            ", so the helper cannot start and nothing is captured until it runs. " +
            (missing ? "Reinstall Quillstash"
                     : "Reinstall Quillstash, or make the program an executable file again (chmod +x)") +
            "; then run the command again.";
        details.emplace("helperPath", path);
    } else {
        message += std::string(changed ? "its" : "Its") +
                   " autostart entry cannot be written in the folder " + path + " (" + reason +
                   "), so the helper does not start and nothing is captured until it runs. Make " + path +
                   " a folder that the user who runs Quillstash can write to; then run the command again.";
        details.emplace("autostartFolder", path);
    }
    CLIAgentGuidance guidance;
    guidance.suggestedCommands = {"doctor run", "logs recent --limit 20"};
    guidance.requiresUserInput = true;
    guidance.reason = "helper_not_started";
    return CLIError("helper_not_started", std::move(message), CLIExitCode::failed, std::move(details),
                    std::move(guidance));
}

CLIError failureAfterChange(std::string_view command, std::string_view done, const std::exception_ptr& error,
                            const CLIRunEnvironment& environment) {
    if (auto explained = storeFailureError(command, error, &environment)) {
        return explained->afterChange(done);
    }
    return CLIError::fromError(command, error).afterChange(done);
}

CLIHelperActionResult runHelperRegister(const CLIRunContext& context,
                                        const CLIHandlerEnvironment& environment,
                                        const ApplicationBundle& bundle, bool bundledAppLaunch) {
    constexpr std::string_view command = "helper.register";
    constexpr std::string_view registered = "Launch at login registered.";
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    try {
        (void)context.service.registerHelper();
    } catch (const LoginItemRegistrationError& error) {
        throw helperRegistrationFailedError(command, "Launch at login was not registered.", false, error);
    }
    std::optional<std::string> why;
    CLIHelperStatusResult status;
    try {
        context.service.refreshHelperRegistrationState();
        why = maybeLaunchBrokerAppIfNeeded(context, environment, bundle, true);
        if (!why) {
            status = inkvault::buildHelperStatus(context);
        }
    } catch (...) {
        // The autostart entry stands (and the helper was started): said with the failure.
        throw failureAfterChange(command, registered, std::current_exception(), context.environment);
    }
    if (why) {
        throw helperNotStartedError(command, registered, *why);
    }
    return {std::string(command), std::string(registered), std::move(status)};
}

CLIHelperActionResult runHelperUnregister(const CLIRunContext& context,
                                          const CLIHandlerEnvironment& environment, bool bundledAppLaunch) {
    constexpr std::string_view command = "helper.unregister";
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    (void)context.service.unregisterHelper();
    context.service.refreshHelperRegistrationState();
    return {std::string(command), "Launch at login unregistered.", inkvault::buildHelperStatus(context)};
}

}  // namespace inkvault
