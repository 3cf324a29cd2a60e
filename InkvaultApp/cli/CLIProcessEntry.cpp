#include "InkvaultApp/cli/CLIProcessEntry.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIRunner.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/Errors.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {

void writeStreamLine(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EPIPE) {
            throw CLIStreamReaderGoneError();
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // A non-blocking output someone else set up: wait until it takes more.
            pollfd output{descriptor, POLLOUT, 0};
            (void)::poll(&output, 1, -1);
            continue;
        }
        throw posixError(error, "standard output");
    }
}

bool isOutputHungUp(int descriptor) {
    pollfd output{descriptor, 0, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

namespace {

void writeAll(int descriptor, std::string_view text) {
    try {
        writeStreamLine(descriptor, text);
    } catch (const std::exception&) {
        // The reader is gone or the disk is full: nothing else can report it.
    }
}

/// The bundle of the running program; without /proc, a bundle that is no application bundle.
ApplicationBundle runningBundle() {
    if (auto bundle = ApplicationBundle::main()) {
        return std::move(*bundle);
    }
    std::error_code ignored;
    return ApplicationBundle(std::filesystem::current_path(ignored), std::nullopt, {});
}

std::string versionLine(const ApplicationBundle& bundle) {
    const auto version = bundle.infoDictionaryString(ApplicationBundle::shortVersionKey);
    const auto build = bundle.infoDictionaryString(ApplicationBundle::versionKey);
    std::string line = "Quillstash " + version.value_or("development");
    if (build) {
        line += " (" + *build + ")";
    }
    return line;
}

int runWithoutCommandLine() {
    const std::string text =
        versionLine(runningBundle()) +
        "\n"
        "The window needs a desktop session: no display was found.\n"
        "Usage: InkvaultApp --inkvault-cli <command> [options]\n"
        "       InkvaultApp --inkvault-cli help    lists every command\n"
        "       InkvaultApp --inkvault-broker-hidden    runs the broker without a window\n";
    writeAll(STDERR_FILENO, text);
    return EXIT_FAILURE;
}

}  // namespace

bool isCommandLineLaunch(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), commandLineLaunchArgument) != arguments.end();
}

int exitStatus(const CLIInvocationResult& result) {
    return rawValue(result.exitCode);
}

int writeInvocationResult(const CLIInvocationResult& result, const std::function<bool()>& changedState) {
    std::signal(SIGPIPE, SIG_IGN);
    int status = exitStatus(result);
    std::string lost;
    try {
        writeStreamLine(STDOUT_FILENO, result.stdout);
    } catch (const CLIStreamReaderGoneError&) {
        // The reader went away as it wished: the result's status stands.
    } catch (const std::exception&) {
        status = rawValue(CLIExitCode::failed);
        lost = "Quillstash could not write the result of the command to standard output (" +
               localizedDescription(std::current_exception()) + ").";
        if (result.exitCode == CLIExitCode::success && changedState && changedState()) {
            lost += " The command ran to its end: its change was made.";
        }
        lost += '\n';
    }
    writeAll(STDERR_FILENO, result.stderr + lost);
    return status;
}

int runCommandLine(RunLoopMainExecutor& mainExecutor, const std::function<CLIInvocationResult()>& run,
                   const std::function<int(const CLIInvocationResult&)>& write) {
    const CLIInvocationResult result = run();
    const int status = write(result);
    mainExecutor.runPending();
    return status;
}

namespace {

/// Whether the command the arguments name changes state (its catalogue effect is not "read_only").
bool namesStateChange(const std::vector<std::string>& arguments) {
    try {
        return CLIInvocation::fromArguments(arguments).command.metadata().effect != "read_only";
    } catch (...) {
        return false;
    }
}

}  // namespace

int runProcessEntry(int argc, char** argv, const std::function<int()>& runHiddenBroker,
                    const std::function<int()>& runWindow) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (!isCommandLineLaunch(arguments)) {
        if (runHiddenBroker && std::find(arguments.begin(), arguments.end(),
                                         ApplicationLaunchArgument::hiddenBroker) != arguments.end()) {
            return runHiddenBroker();
        }
        if (runWindow) {
            return runWindow();
        }
        return runWithoutCommandLine();
    }
    // One command runs on one thread at a time: every thread allocates from the main arena, which
    // grows in large steps, where a thread's own arena would grow a page at a time (a system call
    // and a page fault for each page of the database's cache).
    ::mallopt(M_ARENA_MAX, 1);
    RunLoopMainExecutor mainExecutor;
    const Environment environment = processEnvironment();
    const bool standardOutputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
    const ApplicationBundle bundle = runningBundle();
    // A stream's lines are written as they are made, each whole before the next; its result then
    // holds nothing more to write. A stream ends once its reader is gone: a write fails with EPIPE
    // (SIGPIPE is ignored), or standard output reports the hang-up while the stream waits.
    std::signal(SIGPIPE, SIG_IGN);
    const CLILineWriter streamOutput{[](std::string_view line) { writeStreamLine(STDOUT_FILENO, line); },
                                     [] { return isOutputHungUp(STDOUT_FILENO); }};
    return runCommandLine(
        mainExecutor,
        [&] {
            return runCLIInvocation(arguments, environment, standardOutputIsTerminal, bundle, std::nullopt,
                                    executeCLICommand, defaultTimerSleeper(), streamOutput);
        },
        [&](const CLIInvocationResult& result) {
            return writeInvocationResult(result, [&] { return namesStateChange(arguments); });
        });
}

}  // namespace inkvault
