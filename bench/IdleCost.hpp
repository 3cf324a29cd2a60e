// What the benchmarks of idle processes measure of a process, and their common options.

#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tests/support/ProgramRun.hpp"

namespace inkvault::bench {

/// What a process cost over a stretch of idle time.
struct IdleCost {
    double processorMilliseconds = 0;
    double shareOfACore = 0;  // percent
    double residentMebibytes = 0;
    double peakMebibytes = 0;
};

/// The cost of process `pid` over the `idleSeconds` since it had used `processorSecondsBefore`
/// (`testing::processorSecondsOfProcess`), with its resident and peak memory now.
inline IdleCost idleCostSince(int pid, double processorSecondsBefore, int idleSeconds) {
    IdleCost cost;
    cost.processorMilliseconds = (testing::processorSecondsOfProcess(pid) - processorSecondsBefore) * 1000;
    cost.shareOfACore = cost.processorMilliseconds / 1000 / idleSeconds * 100;
    cost.residentMebibytes = testing::statusMebibytesOfProcess(pid, "VmRSS");
    cost.peakMebibytes = testing::statusMebibytesOfProcess(pid, "VmHWM");
    return cost;
}

/// The options of an idle benchmark: the size of the full store and how long to settle and measure.
struct IdleRunOptions {
    long long snapshots = 100'000;
    int idleSeconds = 60;
    int settleSeconds = 5;
};

/// Reads `--snapshots N`, `--idle-seconds S` and `--settle-seconds S` over `defaults`; prints the
/// usage and gives nothing for anything else.
inline std::optional<IdleRunOptions> parseIdleRunOptions(int argc, char** argv, IdleRunOptions defaults) {
    IdleRunOptions options = defaults;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 < argc && std::strcmp(argv[i], "--snapshots") == 0) {
            options.snapshots = std::max(400LL, std::atoll(argv[i + 1]));
        } else if (i + 1 < argc && std::strcmp(argv[i], "--idle-seconds") == 0) {
            options.idleSeconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (i + 1 < argc && std::strcmp(argv[i], "--settle-seconds") == 0) {
            options.settleSeconds = std::max(0, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--snapshots N] [--idle-seconds S] [--settle-seconds S]\n",
                         argv[0]);
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace inkvault::bench
