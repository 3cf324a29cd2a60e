#include "InkvaultApp/cli/CLIServiceActions.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIDatabaseLockHolder.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/HelperLoginItem.hpp"
#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/ProcessScope.hpp"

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

/// The storage root's helpers and hidden brokers that run now, ascending by pid.
struct RunningRuntimes {
    std::vector<std::int64_t> helpers;
    std::vector<std::int64_t> brokers;
};

RunningRuntimes runningRuntimes(const CLIRunEnvironment& environment) {
    const auto& scope = environment.processScope();
    const auto processes = environment.processTable().processes(
        [](std::string_view executable) { return liesInApplicationBundle(executable); });
    RunningRuntimes running;
    for (const auto& helper :
         runningApplications(processes, InkvaultBundleConfiguration::helperBundleIdentifier, scope)) {
        running.helpers.push_back(helper.process.pid);
    }
    for (const auto& application :
         runningApplications(processes, InkvaultBundleConfiguration::appBundleIdentifier, scope)) {
        if (application.activationPolicy == ApplicationActivationPolicy::accessory &&
            !application.process.mainThreadEnded) {
            running.brokers.push_back(application.process.pid);
        }
    }
    std::sort(running.helpers.begin(), running.helpers.end());
    std::sort(running.brokers.begin(), running.brokers.end());
    return running;
}

/// The first of `after` that is not in `before`.
std::optional<std::int64_t> startedOne(const std::vector<std::int64_t>& before,
                                       const std::vector<std::int64_t>& after) {
    for (const auto pid : after) {
        if (std::find(before.begin(), before.end(), pid) == before.end()) {
            return pid;
        }
    }
    return std::nullopt;
}

std::string runtimeText(std::string_view role, std::int64_t pid) {
    return std::string(role) + " (pid " + std::to_string(pid) + ")";
}

/// Starts what monitoring needs (`maybeLaunchBrokerAppIfNeeded`) while monitoring is on as stored
/// and the store is held by another program, so that the helper and the hidden broker run and copy
/// before the switch is stored: what it started, and beside what already ran, in words; nothing when
/// it started nothing.
std::optional<std::string> startWhatMonitoringNeeds(const CLIRunContext& context,
                                                    const CLIHandlerEnvironment& environment,
                                                    const ApplicationBundle& bundle) {
    const RunningRuntimes before = runningRuntimes(context.environment);
    const auto helperFailure = maybeLaunchBrokerAppIfNeeded(context, environment, bundle, true);
    const RunningRuntimes after = runningRuntimes(context.environment);
    const auto helper = startedOne(before.helpers, after.helpers);
    const auto broker = startedOne(before.brokers, after.brokers);
    if (!helper && !broker) {
        return std::nullopt;
    }
    std::vector<std::string> started;
    std::vector<std::string> running;
    if (!after.helpers.empty()) {
        (helper ? started : running)
            .push_back(runtimeText("the helper", helper.value_or(after.helpers.front())));
    }
    if (!after.brokers.empty()) {
        (broker ? started : running)
            .push_back(runtimeText("the hidden broker", broker.value_or(after.brokers.front())));
    }
    const auto joined = [](const std::vector<std::string>& items) {
        return items.size() == 2 ? items[0] + " and " + items[1] : items.front();
    };
    std::string done = "Monitoring is on: " + joined(started) +
                       (started.size() == 2 ? " were started and run" : " was started and runs");
    if (!running.empty()) {
        done += ", beside " + joined(running) + ", which already ran";
    }
    done += ".";
    if (after.helpers.empty() && helperFailure) {
        done += " The helper did not start (" + *helperFailure + "), so nothing is captured until it runs.";
    } else if (!after.helpers.empty() && !after.brokers.empty()) {
        done +=
            " The broker copies the new versions of the recovery files meanwhile, and they are captured "
            "once the database is free.";
    }
    return done;
}

/// The answer of `monitoring enable` whose switch the store refused as busy (`busy`, as
/// `storeFailureError` says it; `holder`, the process that held the database then, in words): what
/// the command did (`started`, what `startWhatMonitoringNeeds` started, the change made,
/// `changeMade`; else that it started nothing and monitoring stays as it was) and did not do (the
/// switch is not stored), as "database_busy".
CLIError switchNotStored(const CLIError& busy, const std::string& holder,
                         const std::optional<std::string>& started, bool monitoringOn) {
    const auto path = busy.details().find("databasePath");
    const bool named = busy.details().contains("holderPID");
    const std::string held = holder + " holds the metadata database" +
                             (path != busy.details().end() ? " " + path->second : std::string()) +
                             ". Run the command again once it lets go of the database" +
                             (named ? "; doctor run tells which process holds it." : ".");
    std::string message;
    if (started) {
        message = *started + " But the command could not store the switch: " + held;
    } else if (monitoringOn) {
        message =
            "Monitoring is on as stored; the command started nothing (what it needs runs already, or "
            "could not start), and could not store the switch: " +
            held;
    } else {
        message =
            "Monitoring stays off, and nothing was started: the command could not store the switch: " + held;
    }
    auto details = busy.details();
    if (started) {
        details.insert_or_assign("changeMade", *started);
    }
    return CLIError(busy.code(), std::move(message), busy.exitCode(), std::move(details), busy.agent());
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
    // Another program that has held the database's write lock for a second (a `sqlite3` session
    // inside a transaction, a database browser with an unsaved edit) may hold it for long: while
    // monitoring is on as stored, the helper and the broker, which copy meanwhile, start at once,
    // before the switch waits for the store as every change does.
    std::optional<std::string> startedWhileHeld;
    bool monitoringOnAsStored = false;
    if (commandCase == CLICommandCase::monitoringEnable) {
        auto hold = heldDatabaseWriteLock(context.environment);
        if (isStorageRootProcess(hold, context.environment.processTable(),
                                 context.environment.processScope())) {
            hold.reset();
        }
        monitoringOnAsStored = before;
        if (hold && monitoringOnAsStored) {
            startedWhileHeld = startWhatMonitoringNeeds(context, environment, bundle);
        }
    }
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
        if (commandCase == CLICommandCase::monitoringEnable && isBusyStoreFailure(error)) {
            // Held by another process for as long as the store waits: monitoring that is on as stored
            // (before, or left on by a put-back the store refused) starts what it needs all the
            // same, and the answer says what the command did and did not do.
            // Who held it when the store gave up, before a start takes its time.
            const auto holder =
                databaseBusyLockHolder(context.environment.storagePaths().metadataDatabaseURL());
            const std::string holderText = databaseLockHolderText(holder, context.environment);
            bool on = monitoringOnAsStored;
            try {
                on = context.settings.loadSettings().monitoringEnabled;
            } catch (...) {
                // Unknown: as it was before the change.
            }
            // A switch stored before a later step failed is a failure after the change (below).
            if (on == monitoringOnAsStored) {
                if (on && !startedWhileHeld) {
                    startedWhileHeld = startWhatMonitoringNeeds(context, environment, bundle);
                }
                const auto busy = storeFailureError(command, error, &context.environment);
                throw switchNotStored(busy ? *busy : CLIError::fromError(command, error), holderText,
                                      startedWhileHeld, on);
            }
        }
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
