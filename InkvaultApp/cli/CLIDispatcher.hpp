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

/// `InkvaultContainer::makeDefault()` for one run of `command`: a command that only reads gets a
/// store of one connection with SQLite's default cache (it reads on one thread and ends), every
/// other the store's shared defaults. What the dispatcher makes, and the time-out race hands to it.
std::shared_ptr<InkvaultContainer> makeDefaultContainer(const CLICommand& command);

/// Runs one parsed command: takes the start instant on the continuous clock; `help`, which needs
/// nothing of the storage root, answers at once (its row's `withoutStorage`). For every other command
/// it makes the container (through `makeContainer` when given, else the default one), so the
/// command fails when no container can be made (but for the commands that need no database,
/// `paths get`, `logs path|recent|tail` and `doctor run`, which answer through their row's
/// `withoutDatabase` when the database cannot be opened, `MetadataDatabaseUnavailableError`: none,
/// an empty one beside stored blobs, a file that is no database, one that cannot be read and
/// written, no folder to hold it; the doctor with that error among its findings), runs the
/// command's case and returns its
/// success envelope (or a stream's lines). The handlers reach the core through the seam over the
/// container (`CLIRunContext`). Every error passes through unchanged; the caller builds the failure
/// envelope. The seam and the container are released before the call returns or throws.
/// `stopToken` reaches the waits of the commands that wait; `streamOutput`, when given, receives
/// each line of a streaming command as it is made (its result's standard output is then empty).
CLIInvocationResult executeCLICommand(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                      bool bundledAppLaunch, const CLIContainerFactory& makeContainer = {},
                                      std::stop_token stopToken = {}, const CLILineWriter& streamOutput = {});

/// The same run over what `makeRun` makes in place of the default (tests hook the seam's operations
/// or give their own process table, clock and pid this way).
CLIInvocationResult executeCLICommandWithResources(const CLIInvocation& invocation,
                                                   const ApplicationBundle& bundle, bool bundledAppLaunch,
                                                   const CLIRunFactory& makeRun,
                                                   std::stop_token stopToken = {},
                                                   const CLILineWriter& streamOutput = {});

}  // namespace inkvault
