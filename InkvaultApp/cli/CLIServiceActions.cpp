#include "InkvaultApp/cli/CLIServiceActions.hpp"

#include <stdexcept>

#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"
#include "InkvaultCore/service/HelperLoginItem.hpp"

namespace inkvault {

namespace {

struct StatusAction {
    void (ServiceControl::*change)(bool);
    /// The stored switch the change sets to `value`.
    bool AppSettings::*setting;
    bool value;
    bool launchesAfterwards;
    const char* message;
};

StatusAction statusAction(CLICommandCase commandCase) {
    switch (commandCase) {
        case CLICommandCase::monitoringEnable:
            return {&ServiceControl::setMonitoringEnabled, &AppSettings::monitoringEnabled, true, true,
                    "Monitoring enabled."};
        case CLICommandCase::monitoringDisable:
            return {&ServiceControl::setMonitoringEnabled, &AppSettings::monitoringEnabled, false, true,
                    "Monitoring disabled."};
        case CLICommandCase::monitoringStopAndQuit:
            return {&ServiceControl::setMonitoringEnabled, &AppSettings::monitoringEnabled, false, false,
                    "Monitoring disabled. No foreground app was running to quit."};
        case CLICommandCase::settingsLaunchAtLoginEnable:
            return {&ServiceControl::setLaunchAtLoginEnabled, &AppSettings::launchAtLoginEnabled, true, true,
                    "Launch at login enabled."};
        case CLICommandCase::settingsLaunchAtLoginDisable:
            return {&ServiceControl::setLaunchAtLoginEnabled, &AppSettings::launchAtLoginEnabled, false, true,
                    "Launch at login disabled."};
        default:
            throw std::invalid_argument("not a monitoring or launch-at-login command");
    }
}

}  // namespace

CLIStatusActionResult runStatusAction(CLICommandCase commandCase, const CLIRunContext& context,
                                      const CLIHandlerEnvironment& environment,
                                      const ApplicationBundle& bundle, bool bundledAppLaunch,
                                      const CLIStatusSnapshotBuilder& buildStatusSnapshot) {
    const StatusAction action = statusAction(commandCase);
    const std::string command(commandID(commandCase));
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    const bool before = context.settings.loadSettings().*action.setting;
    try {
        (context.service.*action.change)(action.value);
    } catch (const LoginItemRegistrationError& error) {
        // The switch is stored; only the helper's login item could not be registered. The stored
        // registration state follows what the login item says now, where it can.
        try {
            context.service.refreshHelperRegistrationState();
        } catch (...) {
            // The failure below says what matters.
        }
        throw helperRegistrationFailedError(command, action.message, true, error);
    } catch (...) {
        const auto error = std::current_exception();
        // A switch that the failed change left set (the store refused putting it back) is said.
        bool changed = false;
        try {
            changed =
                before != action.value && context.settings.loadSettings().*action.setting == action.value;
        } catch (...) {
            // Unknown: the failure says what is known.
        }
        if (changed) {
            throw failureAfterChange(command, action.message, error, context.environment);
        }
        throw;
    }
    // Monitoring switched on while launch at login is off, or launch at login while monitoring is
    // off, registers nothing; a helper program that cannot run is said now all the same, in the
    // words of its registration, not after a wait for a helper that cannot start.
    if ((commandCase == CLICommandCase::monitoringEnable ||
         commandCase == CLICommandCase::settingsLaunchAtLoginEnable) &&
        context.service.helperRegistrationState() == HelperRegistrationState::notFound) {
        if (const auto fault = helperProgramFault(bundle)) {
            context.events.appendLog("helper_launch", HealthSeverity::error,
                                     "The helper did not start: " + helperProgramProblem(*fault) + ".",
                                     {{"helper_path", fault->path().string()}});
            throw helperRegistrationFailedError(command, action.message, true, *fault);
        }
    }
    std::optional<std::string> why;
    if (action.launchesAfterwards) {
        why = maybeLaunchBrokerAppIfNeeded(context, environment, bundle, true);
    }
    if (why) {
        throw helperNotStartedError(command, action.message, *why);
    }
    try {
        auto status = buildStatusSnapshot();
        // A broker that the kernel holds is neither stopped by the switch nor replaced: said with it.
        std::string message = action.message;
        if (status.broker.heldBroker) {
            message += " " + status.broker.heldBroker->message;
        }
        return {command, std::move(message), std::move(status)};
    } catch (...) {
        throw failureAfterChange(command, action.message, std::current_exception(), context.environment);
    }
}

CLISourceActionResult runSourceEnablement(bool enabled, const UUID& sourceID, const CLIRunContext& context,
                                          const CLIHandlerEnvironment& environment,
                                          const ApplicationBundle& bundle, bool bundledAppLaunch) {
    const std::string command = enabled ? "source.enable" : "source.disable";
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    if (!context.sources.source(sourceID)) {
        throw CLIError::sourceNotFound(sourceID);
    }
    context.sources.setSourceEnabled(sourceID, enabled);
    // A helper that did not start is in the runtime log; the folder's change stands.
    (void)maybeLaunchBrokerAppIfNeeded(context, environment, bundle, true);
    const auto source = context.sources.source(sourceID);
    if (!source) {
        throw CLIError::sourceNotFound(sourceID);
    }
    return {command, enabled ? "Recovery folder enabled." : "Recovery folder disabled.",
            CLIRecoverySourceSummary::fromRecoverySource(*source)};
}

CLIPathActionResult runHelperOpenLoginItems(const CLIRunContext& context) {
    context.service.openLoginItemsSettings();
    const auto& root = context.environment.storagePaths().rootDirectory();
    const auto entry = helperLoginItemEntryURL(root);
    return {"helper.openLoginItems",
            entry ? entry->string() : helperLoginItemConfiguration(root).identifier + ".desktop", true};
}

}  // namespace inkvault
