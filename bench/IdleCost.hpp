// What the benchmarks of idle processes measure of a process, and their common options.

#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/ProgramRun.hpp"

namespace inkvault::bench {

/// The processor time of each thread of process `pid` now, in nanoseconds, by thread id: the
/// scheduler's own count (`/proc/<pid>/task/<tid>/schedstat`), exact where the process's clock
/// ticks (`/proc/<pid>/stat`) count in steps of 10 ms.
using ThreadTimes = std::map<std::string, unsigned long long>;

inline ThreadTimes threadProcessorNanoseconds(int pid) {
    ThreadTimes times;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long nanoseconds = 0;
        if (schedstat >> nanoseconds) {
            times.emplace(task.path().filename().string(), nanoseconds);
        }
    }
    return times;
}

/// What a process cost over a stretch of idle time.
struct IdleCost {
    double processorMilliseconds = 0;
    double shareOfACore = 0;  // percent
    double residentMebibytes = 0;
    double peakMebibytes = 0;
    /// Threads that ended while it was measured: what they used since the start is not counted.
    int endedThreads = 0;
};

/// The cost of process `pid` over the `idleSeconds` since its threads had used `before`
/// (`threadProcessorNanoseconds`), with its resident and peak memory now.
inline IdleCost idleCostSince(int pid, const ThreadTimes& before, int idleSeconds) {
    IdleCost cost;
    const ThreadTimes after = threadProcessorNanoseconds(pid);
    unsigned long long used = 0;
    for (const auto& [thread, nanoseconds] : after) {
        const auto earlier = before.find(thread);
        used += nanoseconds - (earlier != before.end() ? std::min(earlier->second, nanoseconds) : 0);
    }
    cost.endedThreads = static_cast<int>(std::count_if(
        before.begin(), before.end(), [&](const auto& thread) { return !after.contains(thread.first); }));
    cost.processorMilliseconds = static_cast<double>(used) / 1e6;
    cost.shareOfACore = cost.processorMilliseconds / 1000 / idleSeconds * 100;
    cost.residentMebibytes = testing::statusMebibytesOfProcess(pid, "VmRSS");
    cost.peakMebibytes = testing::statusMebibytesOfProcess(pid, "VmHWM");
    return cost;
}

/// The options of an idle benchmark: the size of the full store, how long to settle and measure,
/// and another build to measure beside this one at the same time.
struct IdleRunOptions {
    long long snapshots = 100'000;
    int idleSeconds = 60;
    int settleSeconds = 5;
    /// Another build's program (or bundle) to run beside this build's, each over its own copy of
    /// the same store, measured over the same stretch of time.
    std::optional<std::filesystem::path> beside;
};

/// Reads `--snapshots N`, `--idle-seconds S`, `--settle-seconds S` and `--beside PATH` over
/// `defaults`; prints the usage and gives nothing for anything else.
inline std::optional<IdleRunOptions> parseIdleRunOptions(int argc, char** argv, IdleRunOptions defaults,
                                                         const char* besideWhat) {
    IdleRunOptions options = defaults;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 < argc && std::strcmp(argv[i], "--snapshots") == 0) {
            options.snapshots = std::max(400LL, std::atoll(argv[i + 1]));
        } else if (i + 1 < argc && std::strcmp(argv[i], "--idle-seconds") == 0) {
            options.idleSeconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (i + 1 < argc && std::strcmp(argv[i], "--settle-seconds") == 0) {
            options.settleSeconds = std::max(0, std::atoi(argv[i + 1]));
        } else if (i + 1 < argc && std::strcmp(argv[i], "--beside") == 0) {
            options.beside = std::filesystem::absolute(argv[i + 1]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--snapshots N] [--idle-seconds S] [--settle-seconds S] [--beside %s]\n",
                         argv[0], besideWhat);
            return std::nullopt;
        }
    }
    return options;
}

/// `root` and `copies` copies of it beside it (`<root>-1`, `<root>-2` …), made while no process
/// has it open: one root for each build measured at the same time.
inline std::vector<std::filesystem::path> rootAndCopies(const std::filesystem::path& root,
                                                        std::size_t copies) {
    std::vector<std::filesystem::path> roots{root};
    for (std::size_t index = 1; index <= copies; ++index) {
        roots.push_back(root.string() + "-" + std::to_string(index));
        std::filesystem::copy(root, roots.back(), std::filesystem::copy_options::recursive);
    }
    return roots;
}

/// Prints one row of an idle table: the store, the build, the process and its figures.
inline void printIdleRow(const std::string& store, const std::string& build, const char* process,
                         const IdleCost& figures) {
    std::printf("%-18s %-14s %-8s %10.1f %12.4f %14.1f %10.1f%s\n", store.c_str(), build.c_str(), process,
                figures.processorMilliseconds, figures.shareOfACore, figures.residentMebibytes,
                figures.peakMebibytes,
                figures.endedThreads > 0 ? "  (threads ended meanwhile: not all counted)" : "");
}

/// Prints the head of an idle table, after the build measured beside this one, if any.
inline void printIdleHeader(const std::optional<std::filesystem::path>& beside) {
    if (beside) {
        std::printf("beside: %s, run at the same time over its own copy of each store\n",
                    beside->string().c_str());
    }
    std::printf("%-18s %-14s %-8s %10s %12s %14s %10s\n", "store", "build", "process", "cpu ms",
                "% of a core", "resident MiB", "peak MiB");
}

/// "this build" against the other build: the ratio of their processor times.
inline void printBesideVerdict(const char* process, const std::string& store, const IdleCost& mine,
                               const IdleCost& other) {
    std::printf(
        "  %-8s %-18s this build %.1f ms against %.1f ms beside: %.2fx\n", process, store.c_str(),
        mine.processorMilliseconds, other.processorMilliseconds,
        other.processorMilliseconds > 0 ? mine.processorMilliseconds / other.processorMilliseconds : 0.0);
}

}  // namespace inkvault::bench
