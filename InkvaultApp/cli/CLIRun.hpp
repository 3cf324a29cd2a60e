#pragma once

#include <stop_token>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/MainExecutor.hpp"

namespace inkvault {

class MetadataDatabaseUnavailableError;

/// What one run of the dispatcher holds while a command's handler works: the runner's arguments, the start
/// instant on the continuous clock (taken before the container was made) and the parts of the seam
/// over the run's container with the run's environment. The dispatcher owns all of it and releases
/// it when the handler returns or throws.
struct CLIRun {
    const CLIInvocation& invocation;
    const ApplicationBundle& bundle;
    /// The program runs from its application bundle.
    bool bundledAppLaunch = false;
    ContinuousClock::time_point start;
    const CLIRunContext context;
    /// Reaches the waits of the commands that wait.
    std::stop_token stopToken;
    /// Receives the lines of a streaming command as they are made; empty: they are gathered.
    const CLILineWriter& streamOutput;

    const CLICommand& command() const { return invocation.command; }
    const CLIGlobalOptions& options() const { return invocation.options; }

    /// The success completion: the envelope of the invoked command around `result`, with the whole
    /// milliseconds since `start`, written with `--pretty` when given.
    template <class Result>
    CLIInvocationResult emit(Result result) const {
        return emitSuccessEnvelope(command(), options().pretty, start, std::move(result));
    }
};

/// What a command that reads only the storage root's files and the processes (never its database)
/// works with: the run's arguments and its environment. Such a command answers also when the
/// database cannot be opened; `databaseError` then says why (it is null in an ordinary run).
struct CLIStorageRun {
    const CLIInvocation& invocation;
    const ApplicationBundle& bundle;
    ContinuousClock::time_point start;
    const CLIRunEnvironment& environment;
    std::stop_token stopToken;
    const CLILineWriter& streamOutput;
    const MetadataDatabaseUnavailableError* databaseError = nullptr;

    /// The same parts of an ordinary run.
    static CLIStorageRun of(const CLIRun& run) {
        return CLIStorageRun{run.invocation,          run.bundle,    run.start,
                             run.context.environment, run.stopToken, run.streamOutput};
    }

    const CLICommand& command() const { return invocation.command; }
    const CLIGlobalOptions& options() const { return invocation.options; }

    template <class Result>
    CLIInvocationResult emit(Result result) const {
        return emitSuccessEnvelope(command(), options().pretty, start, std::move(result));
    }
};

}  // namespace inkvault
