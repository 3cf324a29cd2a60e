#include "InkvaultApp/cli/CLIDispatcher.hpp"

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"
#include "InkvaultApp/cli/CLIRun.hpp"
#include "InkvaultApp/cli/CLIStatusSnapshot.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "platform/FileManager.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {

std::shared_ptr<InkvaultContainer> makeDefaultContainer(const CLICommand& command) {
    return InkvaultContainer::makeDefault(command.metadata().effect == "read_only"
                                              ? InkvaultContainer::StoreConnections::singleReader()
                                              : InkvaultContainer::StoreConnections::shared());
}

namespace {

/// The environment of the storage root whose database `error` names (it lies in the root's
/// Metadata folder).
std::unique_ptr<CLIRunEnvironment> environmentOfRootOf(const MetadataDatabaseUnavailableError& error) {
    return std::make_unique<CLIRunEnvironment>(StoragePaths(error.databaseURL().parent_path().parent_path()));
}

/// `error` (this run could not open the database) saying also that the root's helper runs and
/// waits for the database, where one does (`helperWaitingForUnavailableStore`): the message ends with
/// that, and the details "helperPID" and "helperState" ("waitingForDatabase") tell it.
CLIError withHelperStoreWait(CLIError error, const CLIRunEnvironment& environment) {
    const auto waiting = helperWaitingForUnavailableStore(environment, error.message());
    if (!waiting) {
        return error;
    }
    auto details = error.details();
    details["helperPID"] = std::to_string(waiting->pid);
    details["helperState"] = "waitingForDatabase";
    return CLIError(error.code(),
                    error.message() + " The helper (pid " + std::to_string(waiting->pid) +
                        ") runs and waits for the database; it begins its work once the database opens.",
                    error.exitCode(), std::move(details), error.agent());
}

}  // namespace

std::unique_ptr<CLIRunEnvironment> makeDefaultRunEnvironment() {
    try {
        return std::make_unique<CLIRunEnvironment>(
            StoragePaths::makeDefault(FileManager::defaultManager(),
                                      InkvaultBundleConfiguration::appGroupIdentifier, processEnvironment()));
    } catch (const MetadataDatabaseUnavailableError& error) {
        return environmentOfRootOf(error);  // a folder that cannot be made: the root is still named
    }
}

CLIInvocationResult executeCLICommandWithResources(const CLIInvocation& invocation,
                                                   const ApplicationBundle& bundle, bool bundledAppLaunch,
                                                   const CLIRunFactory& makeRun, std::stop_token stopToken,
                                                   const CLILineWriter& streamOutput,
                                                   const CLIEnvironmentFactory& makeEnvironment) {
    // The duration counts from before the container is made.
    const auto start = ContinuousClock::now();
    const CLICommandRow& row = commandRowOf(invocation.command.commandCase());
    if (row.withoutStorage != nullptr) {
        return row.withoutStorage(invocation, start);
    }
    const std::string command(invocation.command.commandID());
    // The environment of the storage root alone, for what needs no database: the given one, else
    // that of the root the failed container named, else the process's own; made once, when needed.
    std::unique_ptr<CLIRunEnvironment> storageEnvironment;
    const auto storageOnly = [&](const MetadataDatabaseUnavailableError* error) -> const CLIRunEnvironment& {
        if (!storageEnvironment) {
            if (makeEnvironment) {
                storageEnvironment = makeEnvironment();
            } else if (error != nullptr) {
                storageEnvironment = environmentOfRootOf(*error);
            } else {
                storageEnvironment = makeDefaultRunEnvironment();
            }
        }
        return *storageEnvironment;
    };
    const auto runWithoutDatabase = [&](const MetadataDatabaseUnavailableError* error) {
        return row.withoutDatabase(
            CLIStorageRun{invocation, bundle, start, storageOnly(error), stopToken, streamOutput, error});
    };
    if (row.opensNoDatabase) {
        return runWithoutDatabase(nullptr);
    }
    // A command that also answers without the database does not wait behind another process that
    // holds it locked for itself: the store would wait for it, and then fail. (Only where the
    // storage root is known without a container.)
    if (row.withoutDatabase != nullptr && makeEnvironment) {
        if (const auto locked = lockedDatabase(storageOnly(nullptr))) {
            return runWithoutDatabase(&*locked);
        }
    }
    CLIRunResources resources;
    try {
        resources = makeRun();
    } catch (const MetadataDatabaseUnavailableError& error) {
        // The commands that need no database still answer (the doctor with the database's problem
        // among its findings); every other command fails with the error.
        if (row.withoutDatabase == nullptr) {
            throw withHelperStoreWait(CLIError::metadataDatabaseUnavailable(command, error), storageOnly(&error));
        }
        return runWithoutDatabase(&error);
    } catch (const MetadataStoreError& error) {
        const auto& environment = storageOnly(nullptr);
        // Still busy after the store's wait: the doctor answers with the lock as its finding.
        if (row.withoutDatabase != nullptr && error.isBusy()) {
            const auto locked = busyDatabaseError(environment);
            return runWithoutDatabase(&locked);
        }
        if (auto explained = storeFailureError(command, std::current_exception(), &environment)) {
            throw withHelperStoreWait(std::move(*explained), environment);
        }
        throw;
    }
    const CLIRun run{.invocation = invocation,
                     .bundle = bundle,
                     .bundledAppLaunch = bundledAppLaunch,
                     .start = start,
                     .context = CLIRunContext::over(*resources.core, *resources.environment),
                     .stopToken = std::move(stopToken),
                     .streamOutput = streamOutput};
    try {
        return row.handler(run);
    } catch (const CLIError&) {
        throw;
    } catch (const MetadataDatabaseUnavailableError&) {
        throw;
    } catch (...) {
        // A busy database names who holds it; a full file system is said as such.
        if (auto explained =
                storeFailureError(command, std::current_exception(), resources.environment.get())) {
            throw std::move(*explained);
        }
        throw;
    }
}

CLIInvocationResult executeCLICommand(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                      bool bundledAppLaunch, const CLIContainerFactory& makeContainer,
                                      std::stop_token stopToken, const CLILineWriter& streamOutput) {
    // A container of the caller's may serve another storage root than the process's: then only
    // what its failure names is known of the root without it.
    const CLIEnvironmentFactory makeEnvironment =
        makeContainer ? CLIEnvironmentFactory() : CLIEnvironmentFactory(makeDefaultRunEnvironment);
    return executeCLICommandWithResources(
        invocation, bundle, bundledAppLaunch,
        [&] {
            CLIRunResources resources;
            resources.container = makeContainer ? makeContainer() : makeDefaultContainer(invocation.command);
            resources.core = std::make_unique<ContainerCore>(resources.container);
            resources.environment = std::make_unique<CLIRunEnvironment>(resources.container->storagePaths());
            return resources;
        },
        std::move(stopToken), streamOutput, makeEnvironment);
}

}  // namespace inkvault
