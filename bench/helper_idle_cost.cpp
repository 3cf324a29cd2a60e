// The idle cost of the helper (InkvaultMonitor) and whether it grows with the store: the helper
// process over an empty storage root and over one holding SNAPSHOTS snapshots (default 100,000, the
// store of bench_store_scaling, every preview current), in one run. Each helper is started, left to
// settle (its first rounds, the first search for missing previews included) and then measured over
// a stretch with nothing to do: its processor time (each thread's, to the nanosecond), as a share of
// one core, and its resident memory. The empty store's figures are the floor; the aim is that the
// full store's are no higher. With --beside, another build's helper runs at the same time over its
// own copy of each store, and this build's figures are printed against it.
//
//   bench_helper_idle_cost [--snapshots N] [--idle-seconds S (default 60)] [--settle-seconds S (default 5)]
//                          [--beside OTHER_BUILD/InkvaultMonitor]
//
// Build it in release mode (-DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON, target
// bench_helper_idle_cost).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultMonitor/MonitorProgram.hpp"
#include "tests/monitor/MonitorProcess.hpp"
#include "tests/support/ProgramRun.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include "bench/IdleCost.hpp"
#include "bench/ScaledStoreSeed.hpp"

namespace {

using namespace inkvault;
using SteadyClock = std::chrono::steady_clock;

constexpr auto startTimeout = std::chrono::seconds(60);

using bench::IdleCost;

/// A build of the helper to measure.
struct Build {
    std::string name;
    std::filesystem::path executable;
};

/// Starts each build's helper over its own root (already prepared: `roots[i]` for `builds[i]`), lets
/// them settle, and measures them over the same stretch of idle time.
std::vector<IdleCost> measureIdleHelpers(const std::vector<Build>& builds,
                                         const std::vector<std::filesystem::path>& roots, int settleSeconds,
                                         int idleSeconds) {
    std::vector<std::unique_ptr<testing::MonitorProcess>> helpers;
    for (std::size_t index = 0; index < builds.size(); ++index) {
        const testing::ScopedEnvironmentVariable storageRoot("INKVAULT_STORAGE_ROOT", roots[index].string());
        helpers.push_back(std::make_unique<testing::MonitorProcess>(builds[index].executable));
    }
    for (std::size_t index = 0; index < builds.size(); ++index) {
        MetadataStore store(StoragePaths(roots[index]).metadataDatabaseURL(), nullptr);
        const ServiceStateRepository serviceState(store);
        const auto started = SteadyClock::now();
        while (serviceState.load().helperPID != helpers[index]->pid()) {
            if (SteadyClock::now() - started > startTimeout || !helpers[index]->isRunning()) {
                throw std::runtime_error("the helper of " + builds[index].name + " did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));

    std::vector<bench::ThreadTimes> before;
    for (const auto& helper : helpers) {
        before.push_back(bench::threadProcessorNanoseconds(helper->pid()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    std::vector<IdleCost> costs;
    for (std::size_t index = 0; index < helpers.size(); ++index) {
        costs.push_back(bench::idleCostSince(helpers[index]->pid(), before[index], idleSeconds));
    }
    for (const auto& helper : helpers) {
        helper->signal(SIGTERM);
    }
    for (std::size_t index = 0; index < helpers.size(); ++index) {
        if (helpers[index]->waitForExit() != 0) {
            throw std::runtime_error("the helper of " + builds[index].name + " did not end cleanly");
        }
    }
    return costs;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench::parseIdleRunOptions(argc, argv, {}, "OTHER_BUILD/InkvaultMonitor");
    if (!options) {
        return 2;
    }
    const auto& [snapshots, idleSeconds, settleSeconds, beside] = *options;
    std::vector<Build> builds{{"this build", testing::monitorExecutable()}};
    if (beside) {
        builds.push_back({"beside", *beside});
    }

    try {
        testing::TemporaryDirectory folder;
        const auto prepare = [&](const std::string& name, long long size) {
            bench::seedStorageRoot(folder / name, size);
            return bench::rootAndCopies(folder / name, builds.size() - 1);
        };
        const auto empty = prepare("empty", 0);
        const auto full = prepare("full", snapshots);

        const auto floor = measureIdleHelpers(builds, empty, settleSeconds, idleSeconds);
        const auto cost = measureIdleHelpers(builds, full, settleSeconds, idleSeconds);

        std::printf(
            "helper idle for %d s after %d s to settle (heartbeat every %lld s, broker check every %lld "
            "s):\n",
            idleSeconds, settleSeconds, static_cast<long long>(HelperSchedule::heartbeatInterval.count()),
            static_cast<long long>(HelperSchedule::brokerCheckInterval.count()));
        bench::printIdleHeader(beside);
        const std::string fullName = std::to_string(snapshots) + " snapshots";
        for (std::size_t index = 0; index < builds.size(); ++index) {
            bench::printIdleRow("empty (the floor)", builds[index].name, "helper", floor[index]);
            bench::printIdleRow(fullName, builds[index].name, "helper", cost[index]);
        }
        std::printf(
            "aim: the full store's idle cost no higher than the empty one's: cpu %.2fx, resident %+.1f MiB\n",
            floor[0].processorMilliseconds > 0
                ? cost[0].processorMilliseconds / floor[0].processorMilliseconds
                : 0.0,
            cost[0].residentMebibytes - floor[0].residentMebibytes);
        if (beside) {
            std::printf("aim: this build's idle cost no higher than the build beside:\n");
            bench::printBesideVerdict("helper", "empty", floor[0], floor[1]);
            bench::printBesideVerdict("helper", fullName, cost[0], cost[1]);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "helper_idle_cost: %s\n", error.what());
        return 1;
    }
    return 0;
}
