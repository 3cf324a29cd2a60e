/*
 * Starts real child processes, captures what they print and reads their state from Linux's
 * `/proc`. `runProcess` follows a child to its end and returns its output and status, while a
 * `ChildProcess` keeps one running until its destructor kills it. Each start first builds the
 * argument and environment strings and then arrays of pointers into them, so those strings must
 * stay unchanged until the child is started. `ChildProcess` returns from its constructors only
 * when `/proc` shows that the program has really replaced the spawned copy.
 */
#include "tests/support/ProcessTestSupport.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/LoginItem.hpp"
#include "tests/support/TestSupport.hpp"

// Declared outside the namespace so that it names the C library's variable and not a new one of
// `inkvault`.
extern char** environ;

namespace inkvault::testing {

namespace {

// Lays `overrides` over this process's environment. An empty value removes the variable: {"HOME",
// ""} starts the child without HOME, so a variable cannot be set to empty text this way.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto separator = text.find('=');
        if (separator != std::string::npos) {
            // Splits at the first "=", so "A=b=c" becomes the name A with the value "b=c".
            merged[text.substr(0, separator)] = text.substr(separator + 1);
        }
    }
    for (const auto& [name, value] : overrides) {
        if (value.empty()) {
            merged.erase(name);
        } else {
            merged[name] = value;
        }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : merged) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The pointers lead into `texts`, which has to outlive them and must not be changed meanwhile. The
// null pointer at the end is how exec finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// The executable is used as the path and as the first argument, with no search along PATH. The
// caller has to wait for the returned process, or it stays a zombie after its end.
pid_t spawnProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment,
                   const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = environmentWith(environment);
    const auto argvPointers = pointersTo(argv);
    const auto envpPointers = pointersTo(envp);
    pid_t pid = -1;
    // `posix_spawn` returns its error number instead of setting `errno`, so the exception is made
    // from the result.
    if (const int error = ::posix_spawn(&pid, argv.front().c_str(), actions, nullptr, argvPointers.data(),
                                        envpPointers.data());
        error != 0) {
        throw std::system_error(error, std::generic_category(), argv.front());
    }
    return pid;
}

namespace {

/// The entries each followed by a NUL byte, as `/proc/<pid>/cmdline` and `environ` give them.
std::string nulTerminated(const std::vector<std::string>& entries) {
    // {"a", "b"} becomes four bytes: a, NUL, b, NUL. An empty entry still leaves its NUL, so the
    // text can be compared with `/proc` byte for byte.
    std::string text;
    for (const auto& entry : entries) {
        text += entry;
        text += '\0';
    }
    return text;
}

/// What `/proc/<pid>/<name>` of the process reads now (nothing once it has ended).
std::string processFileText(pid_t pid, const std::string& name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A write may take just part of the text, so the loop drops what was written and goes on with the
// rest. A write interrupted by a signal is repeated.
bool writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t count = ::write(descriptor, text.data(), text.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

/// This process's environment, one `NAME=value` text an entry.
std::vector<std::string> currentEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    return environment;
}

}  // namespace

std::filesystem::path idleProcessExecutable() {
    return INKVAULT_IDLE_PROCESS_PATH;
}

void installIdleProcess(const std::filesystem::path& destination) {
    std::filesystem::create_directories(destination.parent_path());
    std::filesystem::copy_file(idleProcessExecutable(), destination,
                               std::filesystem::copy_options::overwrite_existing);
    // Replaces the copied mode: the owner may read, write and execute, and other users get no
    // access.
    std::filesystem::permissions(destination, std::filesystem::perms::owner_all);
}

ProcessOutcome runProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment,
                          const std::optional<std::string>& standardInput,
                          const std::function<void(const std::string&)>& onStandardOutput) {
    int outputPipe[2];
    int errorPipe[2];
    // With close-on-exec the child keeps just the copies that `dup2` makes on its standard
    // descriptors. A pipe's write end inherited by another child would hold back the end of the
    // output.
    if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    // The input is a file in memory read from its start: the child reads as much of it as it
    // wants and then meets its end, and nothing here waits for it to read.
    int input = -1;
    if (standardInput) {
        input = ::memfd_create("standard-input", MFD_CLOEXEC);
        // The child shares the file offset, which stands at the end after writing. Without the
        // seek it would read nothing.
        if (input < 0 || !writeAll(input, *standardInput) || ::lseek(input, 0, SEEK_SET) != 0) {
            throw std::system_error(errno, std::generic_category(), "standard input");
        }
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    // Without given input the child reads from `/dev/null` and meets the end at once, instead of
    // taking the test's own standard input.
    if (standardInput) {
        ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // The parent's write ends are closed right after the spawn: while one is open, `read` could
    // not report the end of the output.
    const pid_t pid = spawnProcess(executable, arguments, environment, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(outputPipe[1]);
    ::close(errorPipe[1]);
    if (input >= 0) {
        ::close(input);
    }

    ProcessOutcome outcome;
    pollfd descriptors[2] = {{outputPipe[0], POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
    std::string* targets[2] = {&outcome.standardOutput, &outcome.standardError};
    int open = 2;
    // Both pipes are served in one loop, since a child blocked on a full error pipe would never
    // finish its standard output. The loop goes on until each holder of the write ends has closed
    // them, including processes the child has started.
    while (open > 0) {
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for a nonzero `revents`, not just POLLIN: a closed pipe without data reports a
            // hang-up, and the read that returns 0 has to follow.
            if (descriptors[i].fd < 0 || descriptors[i].revents == 0) {
                continue;
            }
            char buffer[8192];
            const ssize_t count = ::read(descriptors[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(count));
                if (i == 0 && onStandardOutput) {
                    // Passes on the whole output so far, not just the new piece, so the callback
                    // can find text that arrived in two reads.
                    onStandardOutput(outcome.standardOutput);
                }
            } else if (count == 0 || errno != EINTR) {
                ::close(descriptors[i].fd);
                // `poll` skips negative descriptors, so the closed pipe drops out while the other
                // is still read.
                descriptors[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit code is returned as it is and a fatal signal as its negative number: `exit(3)` gives
    // 3, SIGKILL gives -9.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return outcome;
}

bool killProcessesRunning(const std::filesystem::path& executable) {
    return eventually([&] {
        // Lists again on each attempt and succeeds only when a listing is empty, so processes
        // killed in one pass are confirmed gone by a later one.
        const auto running = runningProcessIDs(executable);
        for (const pid_t pid : running) {
            ::kill(pid, SIGKILL);
        }
        return running.empty();
    });
}

bool ignoresTerminationSignal(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("SigIgn:")) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            // Signal n is bit n - 1 of the mask. SIGTERM is 15, so bit 14 counts: a mask of 4000
            // in hexadecimal means it is ignored.
            return (mask >> (SIGTERM - 1)) & 1U;
        }
    }
    return false;
}

bool isStopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "<pid> (<name>) <state> …": the state follows the last closing parenthesis.
    const auto close = text.rfind(')');
    // For "12 (a) b) T 1" the last parenthesis is the one before T, and the state stands two
    // characters after it. The text of an ended process is empty and gives false.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

ChildProcess::ChildProcess(const std::filesystem::path& executable, bool ignoresTermination,
                           std::vector<std::string> arguments) {
    std::vector<std::string> environment = currentEnvironment();
    if (ignoresTermination) {
        environment.emplace_back("INKVAULT_IDLE_PROCESS_IGNORES_TERM=1");
    }
    std::vector<char*> environmentPointers = pointersTo(environment);
    // The path has to be inserted before the pointers are taken, because the insertion moves the
    // strings.
    arguments.insert(arguments.begin(), executable.string());
    std::vector<char*> argumentPointers = pointersTo(arguments);
    if (const int error = ::posix_spawn(&pid_, argumentPointers[0], nullptr, nullptr, argumentPointers.data(),
                                        environmentPointers.data());
        error != 0) {
        throw std::system_error(error, std::generic_category(), arguments.front());
    }
    // The spawn returns part-way through the child's exec, before the kernel has laid out its
    // arguments: a listing made now could read them empty.
    if (!eventually([&] { return processFileText(pid_, "cmdline") == nulTerminated(arguments); })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The child is killed and reaped before the throw, since the destructor does not run for
        // an object whose constructor throws.
        throw std::runtime_error("the child did not start " + executable.string());
    }
    // Waits until the kernel shows SIGTERM as ignored. Otherwise a test that sends it at once
    // could end the child before its program has set this up.
    if (ignoresTermination && !eventually([&] { return ignoresTerminationSignal(pid_); })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the idle process did not start ignoring SIGTERM");
    }
}

// Uses fork and exec because the folder and the user must change in the child, before the program
// starts. A given `environment` replaces the inherited one completely, so an empty map means no
// variables.
ChildProcess::ChildProcess(const std::filesystem::path& executable, std::vector<std::string> arguments,
                           const ChildProcessSetting& setting) {
    std::vector<std::string> environment;
    if (setting.environment) {
        for (const auto& [name, value] : *setting.environment) {
            environment.push_back(name + "=" + value);
        }
    } else {
        environment = currentEnvironment();
    }
    std::vector<char*> environmentPointers = pointersTo(environment);
    arguments.insert(arguments.begin(), executable.string());
    std::vector<char*> argumentPointers = pointersTo(arguments);
    const std::string folder = setting.currentDirectory ? setting.currentDirectory->string() : std::string();
    // Everything is prepared before the fork: the child only makes system calls.
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        // The group is changed before the user, because a process that has given up its privileged
        // user may no longer change its group. The folder is entered first, still with the
        // parent's rights. `_exit` ends the child without running the exit handlers or flushing
        // the buffers copied from the parent.
        if ((!folder.empty() && ::chdir(folder.c_str()) != 0) ||
            (setting.userID && (::setresgid(*setting.userID, *setting.userID, *setting.userID) != 0 ||
                                ::setresuid(*setting.userID, *setting.userID, *setting.userID) != 0))) {
            ::_exit(126);
        }
        ::execve(argumentPointers[0], argumentPointers.data(), environmentPointers.data());
        ::_exit(127);
    }
    std::error_code ignored;
    // The `/proc` link gives the resolved path, so symbolic links in `executable` must be resolved
    // too or the two would never compare equal.
    const auto target = std::filesystem::weakly_canonical(executable, ignored);
    const auto link = "/proc/" + std::to_string(pid_) + "/exe";
    // The program's link turns to the executable part-way through exec, before the kernel lays
    // out the new environment (until then the process's environment reads empty): both are
    // awaited, so that a test reading the child's environment reads the one it was given.
    const std::string expectedEnvironment = nulTerminated(environment);
    if (!eventually([&] {
            // Takes the error as a value: a link that cannot be read yet gives an empty path, and
            // the check is simply tried again.
            std::error_code error;
            return std::filesystem::read_symlink(link, error) == target &&
                   processFileText(pid_, "environ") == expectedEnvironment;
        })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the child did not start " + executable.string());
    }
}

ChildProcess::~ChildProcess() {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be ignored and also ends a stopped process, so this wait returns. It reaps
    // the child, so no zombie is left in later process listings.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace inkvault::testing
