#include "tests/cli/CLITestSupport.hpp"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileManager.hpp"
#include "tests/support/TestSupport.hpp"

extern char** environ;

namespace inkvault::testing {

namespace {

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto separator = text.find('=');
        if (separator != std::string::npos) {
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

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

pid_t spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment,
            const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = environmentWith(environment);
    const auto argvPointers = pointersTo(argv);
    const auto envpPointers = pointersTo(envp);
    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, argv.front().c_str(), actions, nullptr, argvPointers.data(),
                                        envpPointers.data());
        error != 0) {
        throw std::system_error(error, std::generic_category(), argv.front());
    }
    return pid;
}

}  // namespace

std::filesystem::path appExecutable() {
    return INKVAULT_APP_EXECUTABLE;
}

ProcessOutcome runProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment) {
    int outputPipe[2];
    int errorPipe[2];
    if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const pid_t pid = spawn(executable, arguments, environment, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(outputPipe[1]);
    ::close(errorPipe[1]);

    ProcessOutcome outcome;
    pollfd descriptors[2] = {{outputPipe[0], POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
    std::string* targets[2] = {&outcome.standardOutput, &outcome.standardError};
    int open = 2;
    while (open > 0) {
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (descriptors[i].fd < 0 || descriptors[i].revents == 0) {
                continue;
            }
            char buffer[8192];
            const ssize_t count = ::read(descriptors[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                ::close(descriptors[i].fd);
                descriptors[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return outcome;
}

std::vector<RunningProcess> FakeProcessTable::allProcesses() const {
    return processes;
}

std::optional<RunningProcess> FakeProcessTable::process(pid_t pid) const {
    for (const auto& process : processes) {
        if (process.pid == pid) {
            return process;
        }
    }
    return std::nullopt;
}

bool ClockAdvancingSleeper::sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) {
    ++sleepCount;
    if (onSleep) {
        onSleep(sleepCount);
    }
    clock_.advance(std::chrono::duration<double>(duration).count());
    return !stopToken.stop_requested();
}

ContainerRoot::ContainerRoot() : paths(folder / "Inkvault") {
    paths.prepareDirectories(FileManager::defaultManager());
    container = std::make_shared<InkvaultContainer>(paths, manager, clock, uuids);
}

CLIInvocation invocationOf(const std::vector<std::string>& words) {
    std::vector<std::string> arguments{"InkvaultApp", "--inkvault-cli"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return CLIInvocation::fromArguments(arguments);
}

}  // namespace inkvault::testing
