#include "InkvaultApp/cli/CLIDispatcher.hpp"

#include "InkvaultApp/cli/CLICases.hpp"
#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIRun.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "platform/MainExecutor.hpp"

namespace inkvault {

std::shared_ptr<InkvaultContainer> makeDefaultContainer(const CLICommand& command) {
    return InkvaultContainer::makeDefault(command.metadata().effect == "read_only"
                                              ? InkvaultContainer::StoreConnections::singleReader()
                                              : InkvaultContainer::StoreConnections::shared());
}

CLIInvocationResult executeCLICommandWithServices(const CLIInvocation& invocation,
                                                  const ApplicationBundle& bundle, bool bundledAppLaunch,
                                                  const CLIServicesFactory& makeServices,
                                                  std::stop_token stopToken,
                                                  const CLILineWriter& streamOutput) {
    // The duration counts from before the container is made.
    const auto start = ContinuousClock::now();
    std::unique_ptr<CLIServices> services;
    try {
        services = makeServices();
    } catch (const MetadataDatabaseUnavailableError& error) {
        // The doctor still reports, with the missing database among its findings; every other
        // command fails with the error.
        if (invocation.command.commandCase() != CLICommandCase::doctorRun) {
            throw;
        }
        return CLICases::doctorRunWithoutDatabase(invocation, bundle, start, error);
    }
    const CLIRun run{.invocation = invocation,
                     .bundle = bundle,
                     .bundledAppLaunch = bundledAppLaunch,
                     .start = start,
                     .services = *services,
                     .stopToken = std::move(stopToken),
                     .streamOutput = streamOutput};
    return dispatchCase(invocation.command.commandCase())(run);
}

CLIInvocationResult executeCLICommand(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                      bool bundledAppLaunch, const CLIContainerFactory& makeContainer,
                                      std::stop_token stopToken, const CLILineWriter& streamOutput) {
    return executeCLICommandWithServices(
        invocation, bundle, bundledAppLaunch,
        [&] {
            return std::make_unique<ContainerCLIServices>(
                makeContainer ? makeContainer() : makeDefaultContainer(invocation.command));
        },
        std::move(stopToken), streamOutput);
}

CLICase dispatchCase(CLICommandCase commandCase) {
    using enum CLICommandCase;
    switch (commandCase) {
        case logsRecent:
            return CLICases::logsRecent;
        case logsTail:
            return CLICases::logsTail;
        case eventsList:
            return CLICases::eventsList;
        case eventsWatch:
            return CLICases::eventsWatch;
        case sourceGet:
            return CLICases::sourceGet;
        case sourceAdd:
            return CLICases::sourceAdd;
        case sourceReplace:
            return CLICases::sourceReplace;
        case sourceReauthorize:
            return CLICases::sourceReauthorize;
        case sourceEnable:
            return CLICases::sourceEnable;
        case sourceDisable:
            return CLICases::sourceDisable;
        case sourceRemove:
            return CLICases::sourceRemove;
        case sourceScan:
            return CLICases::sourceScan;
        case sourceReveal:
            return CLICases::sourceReveal;
        case historyGet:
            return CLICases::historyGet;
        case historyDelete:
            return CLICases::historyDelete;
        case snapshotList:
            return CLICases::snapshotList;
        case snapshotPreview:
            return CLICases::snapshotPreview;
        case snapshotOperations:
            return CLICases::snapshotOperations;
        case snapshotRestoreCopy:
            return CLICases::snapshotRestoreCopy;
        case snapshotRecoverThroughWord:
            return CLICases::snapshotRecoverThroughWord;
        case snapshotRetryLatestOperation:
            return CLICases::snapshotRetryLatestOperation;
        case snapshotRevealLatestArtifact:
            return CLICases::snapshotRevealLatestArtifact;
        case snapshotOpenRecoveryFolder:
            return CLICases::snapshotOpenRecoveryFolder;
        case adminStagedCandidates:
            return CLICases::adminStagedCandidates;
        case adminProtectedActions:
            return CLICases::adminProtectedActions;
        case adminBrokerScanSource:
            return CLICases::adminBrokerScanSource;
        case help:
            return CLICases::help;
        case statusGet:
            return CLICases::statusGet;
        case doctorRun:
            return CLICases::doctorRun;
        case pathsGet:
            return CLICases::pathsGet;
        case logsPath:
            return CLICases::logsPath;
        case appForegroundStatus:
            return CLICases::appForegroundStatus;
        case helperStatus:
            return CLICases::helperStatus;
        case helperRegister:
            return CLICases::helperRegister;
        case helperUnregister:
            return CLICases::helperUnregister;
        case helperOpenLoginItems:
            return CLICases::helperOpenLoginItems;
        case monitoringEnable:
            return CLICases::monitoringEnable;
        case monitoringDisable:
            return CLICases::monitoringDisable;
        case monitoringStopAndQuit:
            return CLICases::monitoringStopAndQuit;
        case settingsLaunchAtLoginEnable:
            return CLICases::settingsLaunchAtLoginEnable;
        case settingsLaunchAtLoginDisable:
            return CLICases::settingsLaunchAtLoginDisable;
        case sourceRecommended:
            return CLICases::sourceRecommended;
        case sourceList:
            return CLICases::sourceList;
        case sourceCreateDefault:
            return CLICases::sourceCreateDefault;
        case sourceRevealRecommended:
            return CLICases::sourceRevealRecommended;
        case wordOpen:
            return CLICases::wordOpen;
        case historyList:
            return CLICases::historyList;
        case cleanupStatus:
            return CLICases::cleanupStatus;
        case cleanupRun:
            return CLICases::cleanupRun;
        case adminServiceState:
            return CLICases::adminServiceState;
        case adminBrokerLock:
            return CLICases::adminBrokerLock;
        case adminProcessProtectedActions:
            return CLICases::adminProcessProtectedActions;
        case adminProcessCleanups:
            return CLICases::adminProcessCleanups;
        case maintenanceStats:
            return CLICases::maintenanceStats;
        case maintenanceRun:
            return CLICases::maintenanceRun;
        case maintenanceScanBlobStore:
            return CLICases::maintenanceScanBlobStore;
        case maintenanceStartup:
            return CLICases::maintenanceStartup;
    }
    throw std::invalid_argument("unknown command case");
}

}  // namespace inkvault
