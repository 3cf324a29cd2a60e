// The idle cost of the helper (InkvaultMonitor) and whether it grows with the store: the helper
// process over an empty storage root and over one holding SNAPSHOTS snapshots (default 100,000, the
// store of bench_store_scaling, every preview current), in one run. Each helper is started, left to
// settle (its first rounds, the first search for missing previews included) and then measured over
// a stretch with nothing to do: its processor time, as a share of one core, and its resident memory.
// The empty store's figures are the floor; the aim is that the full store's are no higher.
//
//   bench_helper_idle_cost [--snapshots N] [--idle-seconds S (default 60)] [--settle-seconds S (default 5)]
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
#include <stdexcept>
#include <string>
#include <thread>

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

/// Starts a helper over `root` (already prepared), lets it settle, and measures it while idle.
IdleCost measureIdleHelper(const std::filesystem::path& root, int settleSeconds, int idleSeconds) {
    const testing::ScopedEnvironmentVariable storageRoot("INKVAULT_STORAGE_ROOT", root.string());
    MetadataStore store(StoragePaths(root).metadataDatabaseURL(), nullptr);
    const ServiceStateRepository serviceState(store);
    testing::MonitorProcess helper;
    const auto started = SteadyClock::now();
    while (serviceState.load().helperPID != helper.pid()) {
        if (SteadyClock::now() - started > startTimeout || !helper.isRunning()) {
            throw std::runtime_error("the helper did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));

    const double before = testing::processorSecondsOfProcess(helper.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const IdleCost cost = bench::idleCostSince(helper.pid(), before, idleSeconds);
    helper.signal(SIGTERM);
    if (helper.waitForExit() != 0) {
        throw std::runtime_error("the helper did not end cleanly");
    }
    return cost;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench::parseIdleRunOptions(argc, argv, {});
    if (!options) {
        return 2;
    }
    const auto [snapshots, idleSeconds, settleSeconds] = *options;

    try {
        testing::TemporaryDirectory folder;
        const auto prepare = [&](const std::string& name, long long size) {
            const std::filesystem::path root = folder / name;
            bench::seedStorageRoot(root, size);
            return root;
        };
        const std::filesystem::path empty = prepare("empty", 0);
        const std::filesystem::path full = prepare("full", snapshots);

        const IdleCost floor = measureIdleHelper(empty, settleSeconds, idleSeconds);
        const IdleCost cost = measureIdleHelper(full, settleSeconds, idleSeconds);

        std::printf(
            "helper idle for %d s after %d s to settle (heartbeat every %lld s, broker check every %lld "
            "s):\n",
            idleSeconds, settleSeconds, static_cast<long long>(HelperSchedule::heartbeatInterval.count()),
            static_cast<long long>(HelperSchedule::brokerCheckInterval.count()));
        std::printf("%-22s %12s %12s %14s %12s\n", "store", "cpu ms", "% of a core", "resident MiB",
                    "peak MiB");
        const auto row = [](const std::string& name, const IdleCost& figures) {
            std::printf("%-22s %12.0f %12.4f %14.1f %12.1f\n", name.c_str(), figures.processorMilliseconds,
                        figures.shareOfACore, figures.residentMebibytes, figures.peakMebibytes);
        };
        row("empty (the floor)", floor);
        row(std::to_string(snapshots) + " snapshots", cost);
        std::printf(
            "aim: the full store's idle cost no higher than the empty one's: cpu %.2f×, resident %+.1f MiB\n",
            floor.processorMilliseconds > 0 ? cost.processorMilliseconds / floor.processorMilliseconds : 0.0,
            cost.residentMebibytes - floor.residentMebibytes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "helper_idle_cost: %s\n", error.what());
        return 1;
    }
    return 0;
}
