#pragma once

// Measuring work in a child process of its own, so that its peak resident memory is its own.

#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace inkvault::bench {

template <class Result>
struct ChildRun {
    /// What the work returned (a value-initialised one when the child failed before).
    Result result{};
    /// The child's peak resident memory (getrusage ru_maxrss), in KiB.
    long peakKiB = 0;
    bool succeeded = false;
};

/// Runs `work` in a forked child, which hands its result back through a pipe; an exception in the
/// child is printed and fails the run.
template <class Result>
ChildRun<Result> runInChild(const std::function<Result()>& work) {
    static_assert(std::is_trivially_copyable_v<Result>);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        int status = 0;
        Result result{};
        try {
            result = work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "measurement failed: %s\n", error.what());
            status = 1;
        }
        (void)!::write(pipeEnds[1], &result, sizeof result);
        ::_exit(status);
    }
    ::close(pipeEnds[1]);
    ChildRun<Result> run;
    if (::read(pipeEnds[0], &run.result, sizeof run.result) != static_cast<ssize_t>(sizeof run.result)) {
        run.result = Result{};
    }
    ::close(pipeEnds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    run.peakKiB = usage.ru_maxrss;
    run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace inkvault::bench
