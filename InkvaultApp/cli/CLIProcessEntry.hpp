#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

/// The launch argument that selects the command-line mode, wherever it stands.
inline constexpr std::string_view commandLineLaunchArgument = ApplicationLaunchArgument::commandLine;

/// Whether the argument vector asks for the command-line mode: some argument equals
/// "--inkvault-cli" exactly. A run with the hidden-broker argument as well is a command-line run.
bool isCommandLineLaunch(const std::vector<std::string>& arguments);

/// The process exit status of a command-line result: the exit code's raw value (never 1).
int exitStatus(const CLIInvocationResult& result);

/// Writes the result: standard output first, then standard error, each in full and only when not
/// empty, and returns the exit status. A reader that has gone away (a closed pipe) changes nothing:
/// SIGPIPE is ignored, the write is dropped and the result's status stays. Any other failure to
/// write standard output (a full disk) loses the result, so the status is 6 and standard error
/// says so in one line, adding, when the run succeeded and `changedState` says the command
/// changes state, that its change was made all the same.
int writeInvocationResult(const CLIInvocationResult& result, const std::function<bool()>& changedState = {});

/// Writes one line of a stream to `descriptor` whole (waiting while a non-blocking descriptor is
/// full). Throws `CLIStreamReaderGoneError` when nobody reads it any more (EPIPE; the caller
/// ignores SIGPIPE) and the POSIX error of any other failure.
void writeStreamLine(int descriptor, std::string_view text);

/// Whether nobody reads `descriptor` any more, asked without waiting: the reading end of a pipe or
/// socket is closed, or a terminal hung up. A file or a device never reports it.
bool isOutputHungUp(int descriptor);

/// The command-line mode: `run` (the runner) runs on the calling thread, the main executor's, and
/// `write` prints its result and says the exit status; then what the command left queued on `mainExecutor` runs (a
/// broker-lock release must not be lost), after the output, so the reported duration stays that of
/// the command. A run is one command and nothing else waits on the main thread meanwhile, so the
/// command's blocking calls run on it: a second thread would cost each run its start and the
/// wake-ups between processors, a fifth of a quick command's time. Returns the exit status.
int runCommandLine(RunLoopMainExecutor& mainExecutor, const std::function<CLIInvocationResult()>& run,
                   const std::function<int(const CLIInvocationResult&)>& write);

/// The process entry of `InkvaultApp`. The mode is chosen from the arguments before anything else
/// runs. The command line runs one command on the main thread, prints the result, runs what is
/// still queued on the main executor (a pending broker lock release must not be lost) and returns
/// the exit status. Otherwise, with an argument "--inkvault-broker-hidden" anywhere,
/// `runHiddenBroker` runs and its status is returned; else `runWindow` runs the window. Without the
/// one it needs (no display for the window) the program prints its version and usage on standard
/// error and returns a failure status. Every thread of a command-line run allocates from the main
/// malloc arena (`M_ARENA_MAX` 1).
int runProcessEntry(int argc, char** argv, const std::function<int()>& runHiddenBroker = {},
                    const std::function<int()>& runWindow = {});

}  // namespace inkvault
