/*
 * Starts a child process, signals it and collects its exit status. Both kill and isRunning go
 * through reap, which stores the status in exitStatus_; once that is set, neither touches the pid
 * again.
 */
#include "tests/monitor/MonitorProcess.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/TestSupport.hpp"

extern char** environ;

namespace inkvault::testing {

std::filesystem::path monitorExecutable() {
    return INKVAULT_MONITOR_PATH;
}

MonitorProcess::MonitorProcess(const std::filesystem::path& executable) {
    std::string program = executable.string();
    char* const arguments[] = {program.data(), nullptr};
    // posix_spawn returns its error number rather than setting errno.
    if (const int error = ::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, arguments, environ);
        error != 0) {
        throw std::system_error(error, std::generic_category(), program);
    }
}

MonitorProcess::~MonitorProcess() {
    if (!exitStatus_) {
        kill();
    }
}

void MonitorProcess::signal(int signalNumber) const {
    ::kill(pid_, signalNumber);
}

void MonitorProcess::kill() {
    if (!exitStatus_) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait collects the child and leaves no zombie.
        reap(/*block=*/true);
    }
}

bool MonitorProcess::reap(bool block) {
    if (exitStatus_) {
        return true;
    }
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (result != pid_) {
        return false;
    }
    // Exit code 1 stays 1; death by SIGKILL (9) gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool MonitorProcess::isRunning() {
    return !reap(/*block=*/false);
}

std::optional<int> MonitorProcess::waitForExit(std::chrono::milliseconds timeout) {
    // The polling itself fills exitStatus_, which stays empty on a timeout.
    eventually([this] { return !isRunning(); }, timeout);
    return exitStatus_;
}

}  // namespace inkvault::testing
