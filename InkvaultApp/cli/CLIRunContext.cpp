/*
 * Sets up what a command-line run reaches outside the core and hands it to the handlers. The run
 * environment ties the process table to the storage root once, and the context pairs it with the
 * core's parts. The handlers' environment is built from both, and its foreground guard leads back
 * to the context's own check.
 */
#include "InkvaultApp/cli/CLIRunContext.hpp"

#include <chrono>

#include <unistd.h>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "platform/WorkspaceDesktop.hpp"

namespace inkvault {

// Members initialise in declaration order, which this list relies on: the scope reads
// `storagePaths_` because the parameter is already moved from, and the probe and desktop need the
// scope.
CLIRunEnvironment::CLIRunEnvironment(StoragePaths storagePaths, const ProcessTable& processTable,
                                     const Clock& clock, std::optional<std::int64_t> currentPID)
    : storagePaths_(std::move(storagePaths)),
      processTable_(processTable),
      clock_(clock),
      currentPID_(currentPID.value_or(::getpid())),
      processScope_(storagePaths_.rootDirectory(), processTable_),
      processLiveness_(processScope_, processTable_),
      workspace_(std::make_unique<const DesktopWorkspace>(processTable_, UserHome::system(),
                                                          std::chrono::seconds(10), processScope_)) {}

// Defined here, where `DesktopWorkspace` is complete; the header only forward-declares it, and
// `unique_ptr` needs the full type to delete it.
CLIRunEnvironment::~CLIRunEnvironment() = default;

CLIRunContext CLIRunContext::over(ContainerCore& core, const CLIRunEnvironment& environment) {
    return CLIRunContext{.sources = core,
                         .histories = core,
                         .recovery = core,
                         .service = core,
                         .broker = core,
                         .maintenance = core,
                         .settings = core,
                         .events = core,
                         .environment = environment};
}

CLIHandlerEnvironment CLIRunContext::handlerEnvironment() const {
    // One terminal and sleeper for the process: a command-line run has one command. The desktop
    // and the liveness probe see the processes of the run's storage root.
    static CLITerminalFolderChooser folderChooser;
    // The guard captures a copy of the context instead of `this`, so it can be called after this
    // context object is gone; the copy still refers to the same parts.
    return CLIHandlerEnvironment{
        .workspace = environment.workspace(),
        .fileManager = FileManager::defaultManager(),
        .clock = environment.clock(),
        .sleeper = SystemSleeper::shared(),
        .processes = environment.processLiveness(),
        .folderChooser = folderChooser,
        .launchProgram = launchDetachedProgram,
        .ensureNoForegroundApp =
            [context = *this](std::string_view command) { context.ensureNoForegroundApp(command); },
        .environmentVariable = processEnvironmentVariable,
    };
}

void CLIRunContext::ensureNoForegroundApp(std::string_view command) const {
    const ServiceState state = service.loadServiceState();
    const auto status =
        CLIForegroundStatus::current(state, environment.currentPID(), environment.processTable(),
                                     environment.processScope(), environment.clock());
    // `front()` needs a non-empty list, so it is read only under this flag.
    if (status.foregroundGUIRunning) {
        throw CLIError::busyForegroundApp(command, status.foregroundApplications.front().pid);
    }
}

}  // namespace inkvault
