#pragma once

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace inkvault::testing {

/// How a process ran: its exit, wall time from start to exit, processor time (user and system) and
/// peak resident memory.
struct ProgramRun {
    /// The exit code, or -1 when the process did not start or did not exit normally.
    int exitCode = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
};

/// Runs a program found on the PATH with an argument vector (never through a shell), its standard
/// output discarded, and waits for it.
ProgramRun runProgram(const std::vector<std::string>& arguments);

/// Runs `work` in a forked child and waits for it. The child sends back the bytes `work` returns
/// (into `sent`) and exits with 0, or prints the error and exits with 1 when `work` throws.
ProgramRun runInChild(const std::function<std::string()>& work, std::string& sent);

/// Processor time (user and system, seconds) that a running process has used so far, from
/// /proc/<pid>/stat; 0 when it cannot be read.
double processorSecondsOfProcess(int pid);

/// A size line of /proc/<pid>/status ("VmRSS", "VmHWM", …) in MiB; 0 when it cannot be read.
double statusMebibytesOfProcess(int pid, const std::string& key);

/// A forked child's run and the value its work returned (absent when it sent none).
template <class T>
struct ChildRun {
    ProgramRun run;
    std::optional<T> result;
};

/// `runInChild` for work that returns a plain value, such as the figures it measured.
template <class T>
requires std::is_trivially_copyable_v<T> ChildRun<T> runInChild(const std::function<T()>& work) {
    std::string sent;
    ChildRun<T> child;
    child.run = runInChild(
        [&] {
            const T value = work();
            return std::string(reinterpret_cast<const char*>(&value), sizeof value);
        },
        sent);
    if (sent.size() == sizeof(T)) {
        T value;
        std::memcpy(&value, sent.data(), sizeof value);
        child.result = value;
    }
    return child;
}

}  // namespace inkvault::testing
