#include "tests/support/ProgramProcess.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/TestSupport.hpp"

extern char** environ;

namespace inkvault::testing {

ProgramProcess::ProgramProcess(const std::filesystem::path& executable, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), executable.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (const int error = ::posix_spawn(&pid_, argv.front(), nullptr, nullptr, argv.data(), environ);
        error != 0) {
        throw std::system_error(error, std::generic_category(), arguments.front());
    }
}

ProgramProcess::~ProgramProcess() {
    if (!exitStatus_) {
        kill();
    }
}

void ProgramProcess::signal(int signalNumber) const {
    ::kill(pid_, signalNumber);
}

void ProgramProcess::kill() {
    if (!exitStatus_) {
        ::kill(pid_, SIGKILL);
        reap(/*block=*/true);
    }
}

bool ProgramProcess::reap(bool block) {
    if (exitStatus_) {
        return true;
    }
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result != pid_) {
        return false;
    }
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool ProgramProcess::isRunning() {
    return !reap(/*block=*/false);
}

std::optional<int> ProgramProcess::waitForExit(std::chrono::milliseconds timeout) {
    eventually([this] { return !isRunning(); }, timeout);
    return exitStatus_;
}

}  // namespace inkvault::testing
