#include "InkvaultApp/cli/CLIDispatcher.hpp"

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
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

CLIInvocationResult executeCLICommandWithResources(const CLIInvocation& invocation,
                                                   const ApplicationBundle& bundle, bool bundledAppLaunch,
                                                   const CLIRunFactory& makeRun, std::stop_token stopToken,
                                                   const CLILineWriter& streamOutput) {
    // The duration counts from before the container is made.
    const auto start = ContinuousClock::now();
    const CLICommandRow& row = commandRowOf(invocation.command.commandCase());
    if (row.withoutStorage != nullptr) {
        return row.withoutStorage(invocation, start);
    }
    CLIRunResources resources;
    try {
        resources = makeRun();
    } catch (const MetadataDatabaseUnavailableError& error) {
        // The commands that need no database still answer (the doctor with the database's problem
        // among its findings); every other command fails with the error.
        const CLIStorageHandler withoutDatabase = row.withoutDatabase;
        if (withoutDatabase == nullptr) {
            throw;
        }
        // The database lies in the storage root's Metadata folder.
        const CLIRunEnvironment environment(StoragePaths(error.databaseURL().parent_path().parent_path()));
        return withoutDatabase(CLIStorageRun{invocation, bundle, start, environment, std::move(stopToken),
                                             streamOutput, &error});
    }
    const CLIRun run{.invocation = invocation,
                     .bundle = bundle,
                     .bundledAppLaunch = bundledAppLaunch,
                     .start = start,
                     .context = CLIRunContext::over(*resources.core, *resources.environment),
                     .stopToken = std::move(stopToken),
                     .streamOutput = streamOutput};
    return row.handler(run);
}

CLIInvocationResult executeCLICommand(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                      bool bundledAppLaunch, const CLIContainerFactory& makeContainer,
                                      std::stop_token stopToken, const CLILineWriter& streamOutput) {
    return executeCLICommandWithResources(
        invocation, bundle, bundledAppLaunch,
        [&] {
            CLIRunResources resources;
            resources.container = makeContainer ? makeContainer() : makeDefaultContainer(invocation.command);
            resources.core = std::make_unique<ContainerCore>(resources.container);
            resources.environment = std::make_unique<CLIRunEnvironment>(resources.container->storagePaths());
            return resources;
        },
        std::move(stopToken), streamOutput);
}

}  // namespace inkvault
