/*
 * Starts a program with fork and exec, and follows it until it has ended and been reaped. The
 * constructor returns only once the child has left for the new program, and otherwise throws the
 * child's own error. Every wait goes through `reap`, which stores the exit status once; the stored
 * status then tells the destructor, `kill` and `waitForExit` that the process is gone.
 */
#include "tests/support/ProgramProcess.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/TestSupport.hpp"

extern char** environ;

namespace inkvault::testing {

ProgramProcess::ProgramProcess(const std::filesystem::path& executable, std::vector<std::string> arguments) {
    // `argv` points into these strings, so the vector must not change after the loop. It is built
    // before the fork because the child may not allocate memory.
    arguments.insert(arguments.begin(), executable.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The child tells why it could not run the program through a pipe that its exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    // Taken before the fork: a parent that dies before the child's prctl sends no death signal,
    // and the child notices that only by a changed parent.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only system calls, safe after a fork of a process with threads, up to the exec.
        int error = 0;
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
            error = errno;
        } else if (::getppid() != parent) {
            ::_exit(127);  // the test ended before the child was told to end with it
        } else {
            ::execve(argv.front(), argv.data(), environ);
            error = errno;
        }
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved at once, since `close` may overwrite errno.
    const int forkError = errno;
    ::close(report[1]);
    if (pid_ < 0) {
        ::close(report[0]);
        throw std::system_error(forkError, std::generic_category(), arguments.front());
    }
    int error = 0;
    ssize_t received;
    do {
        received = ::read(report[0], &error, sizeof error);
    } while (received < 0 && errno == EINTR);
    ::close(report[0]);
    // A successful exec closes the pipe, so the read yields 0 bytes; a whole int is the child's
    // errno. The child is reaped here because no destructor runs when a constructor throws.
    if (received == static_cast<ssize_t>(sizeof error)) {
        reap(/*block=*/true);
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
    // 0 means that the child still runs (WNOHANG only).
    if (result != pid_) {
        return false;
    }
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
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
