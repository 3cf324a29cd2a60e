#include "InkvaultApp/cli/CLIServiceActions.hpp"

#include <stdexcept>

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

namespace {

struct StatusAction {
    void (CLIAdminServices::*change)(bool);
    bool value;
    bool launchesAfterwards;
    const char* message;
};

StatusAction statusAction(CLICommandCase commandCase) {
    switch (commandCase) {
        case CLICommandCase::monitoringEnable:
            return {&CLIAdminServices::setMonitoringEnabled, true, true, "Monitoring enabled."};
        case CLICommandCase::monitoringDisable:
            return {&CLIAdminServices::setMonitoringEnabled, false, true, "Monitoring disabled."};
        case CLICommandCase::monitoringStopAndQuit:
            return {&CLIAdminServices::setMonitoringEnabled, false, false,
                    "Monitoring disabled. No foreground app was running to quit."};
        case CLICommandCase::settingsLaunchAtLoginEnable:
            return {&CLIAdminServices::setLaunchAtLoginEnabled, true, true, "Launch at login enabled."};
        case CLICommandCase::settingsLaunchAtLoginDisable:
            return {&CLIAdminServices::setLaunchAtLoginEnabled, false, true, "Launch at login disabled."};
        default:
            throw std::invalid_argument("not a monitoring or launch-at-login command");
    }
}

}  // namespace

CLIStatusActionResult runStatusAction(CLICommandCase commandCase, CLIAdminServices& services,
                                      const CLIHandlerEnvironment& environment,
                                      const ApplicationBundle& bundle, bool bundledAppLaunch,
                                      const CLIStatusSnapshotBuilder& buildStatusSnapshot) {
    const StatusAction action = statusAction(commandCase);
    const std::string command(commandID(commandCase));
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    (services.*action.change)(action.value);
    if (action.launchesAfterwards) {
        maybeLaunchBrokerAppIfNeeded(services, environment, bundle, true);
    }
    return {command, action.message, buildStatusSnapshot()};
}

CLISourceActionResult runSourceEnablement(bool enabled, const UUID& sourceID, CLIAdminServices& services,
                                          const CLIHandlerEnvironment& environment,
                                          const ApplicationBundle& bundle, bool bundledAppLaunch) {
    const std::string command = enabled ? "source.enable" : "source.disable";
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    if (!services.source(sourceID)) {
        throw CLIError::sourceNotFound(sourceID);
    }
    services.setSourceEnabled(enabled, sourceID);
    maybeLaunchBrokerAppIfNeeded(services, environment, bundle, true);
    const auto source = services.source(sourceID);
    if (!source) {
        throw CLIError::sourceNotFound(sourceID);
    }
    return {command, enabled ? "Recovery folder enabled." : "Recovery folder disabled.",
            CLIRecoverySourceSummary::fromRecoverySource(*source)};
}

CLIPathActionResult runHelperOpenLoginItems(CLIAdminServices& services) {
    services.openSystemSettingsLoginItems();
    return {"helper.openLoginItems", loginItemsSettingsAddress, true};
}

}  // namespace inkvault::CLIPhaseTwoExecutor
