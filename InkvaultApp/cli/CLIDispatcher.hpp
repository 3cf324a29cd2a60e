#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/Errors.hpp"

namespace inkvault {

class InkvaultContainer;

/// Makes the container of one command-line run, or throws why it cannot.
using CLIContainerFactory = std::function<std::shared_ptr<InkvaultContainer>()>;
/// What one command-line run holds of the core and around it: the container, the seam over it and
/// the environment of its storage root. Released, container and all, when the run ends.
struct CLIRunResources {
    std::shared_ptr<InkvaultContainer> container;
    std::unique_ptr<ContainerCore> core;
    std::unique_ptr<CLIRunEnvironment> environment;
};

/// Makes the resources of one command-line run (over a container it makes), or throws why it cannot.
using CLIRunFactory = std::function<CLIRunResources()>;
/// Makes the environment of the run's storage root alone, without a container (no database is
/// opened): what the commands that need no database run with.
using CLIEnvironmentFactory = std::function<std::unique_ptr<CLIRunEnvironment>()>;

/// The environment of the storage root this process resolves (`StoragePaths::makeDefault`, its
/// folders made where they can be), with the system's processes and clock; the root is named also
/// when one of its folders cannot be made.
std::unique_ptr<CLIRunEnvironment> makeDefaultRunEnvironment();

/// `InkvaultContainer::makeDefault()` for one run of `command`: a command that only reads gets a
/// store of one connection with SQLite's default cache (it reads on one thread and ends), every
/// other the store's shared defaults. What the dispatcher makes, and the time-out race hands to it.
std::shared_ptr<InkvaultContainer> makeDefaultContainer(const CLICommand& command);

/// Runs one parsed command: takes the start instant on the continuous clock; `help`, which needs
/// nothing of the storage root, answers at once (its row's `withoutStorage`), and `paths get` and
/// `logs path|recent|tail`, which read only the root's files, answer over the root's environment
/// without opening the database (`opensNoDatabase`). For every other command it makes the container
/// (through `makeContainer` when given, else the default one), so the command fails when no
/// container can be made; `doctor run` answers all the same through its row's `withoutDatabase`,
/// with the database's problem among its findings: when the database cannot be opened
/// (`MetadataDatabaseUnavailableError`: none, an empty one beside stored blobs, a file that is no
/// database, one that cannot be read and written, no folder to hold it, no room on its file
/// system), and, without waiting for the store's timeout, when another process holds it locked for
/// itself (`lockedDatabase`). It runs the command's case and returns its success envelope (or a
/// stream's lines). The handlers reach the core through the seam over the container
/// (`CLIRunContext`). Errors pass through unchanged, but for a store that another process kept busy
/// ("database_busy" naming the database and who holds it) and a full file system
/// ("metadata_database_disk_full"); the caller builds the failure envelope. The seam and the
/// container are released before the call returns or throws.
/// `stopToken` reaches the waits of the commands that wait; `streamOutput`, when given, receives
/// each line of a streaming command as it is made (its result's standard output is then empty).
CLIInvocationResult executeCLICommand(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                      bool bundledAppLaunch, const CLIContainerFactory& makeContainer = {},
                                      std::stop_token stopToken = {}, const CLILineWriter& streamOutput = {});

/// The same run over what `makeRun` makes in place of the default, and, for what needs no
/// database, over what `makeEnvironment` makes (tests hook the seam's operations or give their own
/// storage root, process table, clock and pid this way).
CLIInvocationResult executeCLICommandWithResources(const CLIInvocation& invocation,
                                                   const ApplicationBundle& bundle, bool bundledAppLaunch,
                                                   const CLIRunFactory& makeRun,
                                                   std::stop_token stopToken = {},
                                                   const CLILineWriter& streamOutput = {},
                                                   const CLIEnvironmentFactory& makeEnvironment = {});

}  // namespace inkvault
