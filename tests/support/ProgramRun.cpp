/*
 * Runs a program or a function in a forked child and measures the run, and reads figures of a live
 * process from /proc. Both runners take the start time just before the fork and leave the end to
 * `waitFor`, which reaps the child and fills in the exit code, times and peak memory. A pipe or
 * fork that fails yields a default `ProgramRun`, whose exit code is -1.
 */
#include "tests/support/ProgramRun.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace inkvault::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds(const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

/// Waits for a child and reports how it ran, timed from `start`.
ProgramRun waitFor(pid_t child, SteadyClock::time_point start) {
    int status = 0;
    struct rusage usage {};
    // `wait4` also returns the resource usage of this one child, where getrusage would add up all
    // children reaped so far. A signal handled meanwhile only restarts the wait.
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    ProgramRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // Linux gives ru_maxrss in KiB already.
    run.peakKiB = usage.ru_maxrss;
    return run;
}

/// Writes all of `bytes`; false when the descriptor takes no more.
bool writeAll(int descriptor, const std::string& bytes) {
    // A pipe may take only part of the bytes, so each round goes on from `offset`. Empty `bytes`
    // succeed without a write.
    for (std::size_t offset = 0; offset < bytes.size();) {
        const ssize_t written = ::write(descriptor, bytes.data() + offset, bytes.size() - offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        offset += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        // The cast is sound because exec doesn't change the strings, and `arguments` outlives the
        // call.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = SteadyClock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        return {};
    }
    if (child == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return waitFor(child, start);
}

ProgramRun runInChild(const std::function<std::string()>& work, std::string& sent) {
    sent.clear();
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return {};
    }
    const auto start = SteadyClock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        return {};
    }
    if (child == 0) {
        ::close(pipeEnds[0]);
        int status = 0;
        // An exception must not leave this block, or the child would run on in the caller's code
        // as a second copy of the test. `_exit` likewise keeps it from running the parent's exit
        // handlers.
        try {
            status = writeAll(pipeEnds[1], work()) ? 0 : 1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "the child's work failed: %s\n", error.what());
            status = 1;
        }
        ::_exit(status);
    }
    ::close(pipeEnds[1]);
    char buffer[4096];
    // Read to the end before waiting: a child that sends more than the pipe holds blocks until
    // someone reads, so waiting first would hang both. The end arrives only because the parent has
    // closed its own write end.
    for (;;) {
        const ssize_t count = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        sent.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeEnds[0]);
    return waitFor(child, start);
}

double processorSecondsOfProcess(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
        return 0;
    }
    // The name stands in parentheses and may itself contain blanks or ")", so counting starts
    // after the last ")" and its blank.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    // After the name: the state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::stoull(field);
        } else if (number == 15) {
            stime = std::stoull(field);
        }
    }
    // The fields count clock ticks: 150 + 50 at 100 ticks a second is 2.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double statusMebibytesOfProcess(int pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key + ":")) {
            // `stod` skips the blanks before the number and stops at the unit: "VmRSS:   2048 kB"
            // gives 2.0.
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
        }
    }
    return 0;
}

}  // namespace inkvault::testing
