#include "tests/support/ProcessTestSupport.hpp"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/LoginItem.hpp"
#include "tests/support/TestSupport.hpp"

extern char** environ;

namespace inkvault::testing {

std::filesystem::path idleProcessExecutable() {
    return INKVAULT_IDLE_PROCESS_PATH;
}

void installIdleProcess(const std::filesystem::path& destination) {
    std::filesystem::create_directories(destination.parent_path());
    std::filesystem::copy_file(idleProcessExecutable(), destination,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(destination, std::filesystem::perms::owner_all);
}

bool killProcessesRunning(const std::filesystem::path& executable) {
    return eventually([&] {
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
            return (mask >> (SIGTERM - 1)) & 1U;
        }
    }
    return false;
}

ChildProcess::ChildProcess(const std::filesystem::path& executable, bool ignoresTermination,
                           std::vector<std::string> arguments) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    if (ignoresTermination) {
        environment.emplace_back("INKVAULT_IDLE_PROCESS_IGNORES_TERM=1");
    }
    std::vector<char*> environmentPointers;
    for (auto& entry : environment) {
        environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);
    arguments.insert(arguments.begin(), executable.string());
    std::vector<char*> argumentPointers;
    for (auto& argument : arguments) {
        argumentPointers.push_back(argument.data());
    }
    argumentPointers.push_back(nullptr);
    if (const int error = ::posix_spawn(&pid_, argumentPointers[0], nullptr, nullptr, argumentPointers.data(),
                                        environmentPointers.data());
        error != 0) {
        throw std::system_error(error, std::generic_category(), arguments.front());
    }
    if (ignoresTermination && !eventually([&] { return ignoresTerminationSignal(pid_); })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the idle process did not start ignoring SIGTERM");
    }
}

ChildProcess::~ChildProcess() {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace inkvault::testing
