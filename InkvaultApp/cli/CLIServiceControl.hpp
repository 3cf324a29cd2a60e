#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/LoginItem.hpp"

namespace inkvault {

/// How long a started helper or broker has to report in, and how often the command line looks.
inline constexpr std::chrono::seconds startupWaitSeconds{15};
inline constexpr std::chrono::nanoseconds startupPollInterval = std::chrono::milliseconds(500);

/// The helper runs: its recorded process is alive, an application with the helper's bundle
/// identifier runs, or, while no process is recorded, its heartbeat is fresh (the helper window). A recorded
/// process that has ended, or whose pid names another process now, is down. Processes and
/// applications are those of the environment's probe and workspace: the storage root's own.
bool isHelperRuntimeHealthy(const ServiceState& state, const CLIHandlerEnvironment& environment);
/// The broker runs: its recorded process is alive, an instance of the application runs (a window
/// counts too), or its heartbeat is fresh (the broker window): a broker that ended holds the lock until then.
bool isBrokerRuntimeHealthy(const ServiceState& state, const CLIHandlerEnvironment& environment);

/// Where the bundle may hold the helper application (see `bundledHelperCandidateFolders`).
std::vector<std::filesystem::path> bundledHelperCandidateURLs(const ApplicationBundle& bundle);
/// The helper application in the bundle; nothing when no candidate folder holds one.
std::optional<std::filesystem::path> bundledHelperAppURL(const ApplicationBundle& bundle,
                                                         const CLIHandlerEnvironment& environment);
/// The fault of the helper's program as registering its login item reports it (`Fault::program`),
/// while the helper bundle is where `bundle` expects it: its program is missing (ENOENT) or may not
/// be run (EACCES also for a folder in its place, as the login item says). Nothing when it can be
/// run or no helper bundle is there. Reads the disk only.
std::optional<LoginItemRegistrationError> helperProgramFault(const ApplicationBundle& bundle);
/// "the helper program <path> is missing", or "… cannot be run (<reason>)", of a program fault.
std::string helperProgramProblem(const LoginItemRegistrationError& error);

/// The helper may be started as a program when the login item did not start it:
/// `INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH` is "1" or `INKVAULT_USE_MANAGED_HELPER` is "0".
bool workspaceHelperLaunchFallbackAllowed(const CLIHandlerEnvironment& environment);

/// Polls the service state every 0.5 s until the helper (or the broker) counts as healthy or
/// 15 s have passed; a state that cannot be read counts as the empty state. Never fails.
void waitForHelperStartup(const CLIRunContext& context, const CLIHandlerEnvironment& environment);
void waitForBrokerStartup(const CLIRunContext& context, const CLIHandlerEnvironment& environment);

/// After a change that may need them: when the process runs from the bundle, monitoring is on and a
/// confirmed source exists, starts the helper through its login item (and, where the environment
/// allows it, as a program) unless it is healthy, then the hidden broker
/// (`InkvaultApp --inkvault-broker-hidden`) unless a broker is healthy or the holder of the broker
/// lock still runs (a broker that hangs is the helper's to end, one the kernel holds runs until
/// its disk answers), waiting up to 15 s for each to report in; not for a helper whose program
/// cannot run, which nothing starts. A recorded helper whose process has ended (or whose pid names
/// a later process) is down whatever its heartbeat says, so it is started at once; for the broker
/// the heartbeat still decides (`isBrokerRuntimeHealthy`). Never fails: problems go to the runtime
/// log ("helper_launch", "broker_launch"). Returns why the helper did not start when it was
/// started and still does not run (logged as an error "The helper did not start: …", naming a
/// program that cannot run); the broker is started all the same (what it stages waits for a
/// helper).
std::optional<std::string> maybeLaunchBrokerAppIfNeeded(const CLIRunContext& context,
                                                        const CLIHandlerEnvironment& environment,
                                                        const ApplicationBundle& bundle, bool bundledAppLaunch);

/// "helper_not_started" (exit status 6) for `command`, which did what `done` says, after which the
/// helper did not start (`why`): nothing is captured until it runs.
CLIError helperNotStartedError(std::string_view command, std::string_view done, std::string_view why);

/// "helper_not_started" (exit status 6) for `command`, whose registration of the helper's login item
/// failed (`error`): the helper program is missing or cannot be run, or its autostart folder cannot
/// be written; the message begins with `done` (what the command did, or "… was not registered."
/// when it did nothing, `changed` false), names that program or folder (details `helperPath` or
/// `autostartFolder`) and what to do (a missing program is installed again; one that cannot run
/// may also be made executable again).
CLIError helperRegistrationFailedError(std::string_view command, std::string_view done, bool changed,
                                       const LoginItemRegistrationError& error);

/// The failure `error` (as the runner would report it) of `command`, which had already done what
/// `done` says: its message begins with that (`CLIError::afterChange`). A busy store names who
/// holds it, a full one its file system (`storeFailureError`).
CLIError failureAfterChange(std::string_view command, std::string_view done, const std::exception_ptr& error,
                            const CLIRunEnvironment& environment);

/// `helper register`: checks the bundle and the foreground (`CLIHandlerEnvironment::ensureNoForegroundApp`),
/// registers the login item, stores the fresh registration state, starts what monitoring needs and returns
/// the helper's status; "helper_not_started" when the login item cannot be registered (its program cannot
/// run, its folder cannot be written: nothing changed) or the helper was started and does not run. A
/// failure after the registration says that it was made.
CLIHelperActionResult runHelperRegister(const CLIRunContext& context,
                                        const CLIHandlerEnvironment& environment,
                                        const ApplicationBundle& bundle, bool bundledAppLaunch);
/// `helper unregister`: the same checks, removes the login item, stores the fresh state and returns
/// the helper's status; starts nothing.
CLIHelperActionResult runHelperUnregister(const CLIRunContext& context,
                                          const CLIHandlerEnvironment& environment, bool bundledAppLaunch);

}  // namespace inkvault
