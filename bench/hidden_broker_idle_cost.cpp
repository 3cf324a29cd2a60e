// The idle cost of a hidden broker without a window (InkvaultApp --inkvault-broker-hidden, no
// display) beside the helper's, and whether either grows with the store: over an empty storage root
// and over one holding SNAPSHOTS snapshots (default 100,000, the store of bench_store_scaling), in one
// run. Monitoring is on and one watched folder (empty) is confirmed, so the broker holds the lock,
// records its heartbeat, watches the folder and keeps the helper alive: its whole idle work. Both
// programs are started from the bundle, left to settle (the first refresh and its start-up
// maintenance included) and then measured over a stretch with nothing to capture: processor time
// (each thread's, to the nanosecond), as a share of one core, and resident memory. The goal: the
// broker under 0.1 % of a core and 20 MiB resident over either store. With --beside, another build's
// bundle runs at the same time over its own copy of each store, and this build's figures are printed
// against it.
//
//   bench_hidden_broker_idle_cost [--snapshots N] [--idle-seconds S (default 60)]
//                                 [--settle-seconds S (default 10)] [--beside OTHER_BUILD/InkvaultApp.app]
//
// Build it in release mode (-DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON, target
// bench_hidden_broker_idle_cost; it builds the bundle it runs).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "platform/ProcessLiveness.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/ProgramRun.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include "bench/IdleCost.hpp"
#include "bench/ScaledStoreSeed.hpp"

namespace {

using namespace inkvault;
using SteadyClock = std::chrono::steady_clock;

const std::filesystem::path thisBundle = INKVAULT_APP_BUNDLE;

std::filesystem::path appExecutable(const std::filesystem::path& bundle) {
    return bundle / "Contents/MacOS/InkvaultApp";
}
std::filesystem::path helperExecutable(const std::filesystem::path& bundle) {
    return bundle / "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
}

constexpr auto startTimeout = std::chrono::seconds(60);
constexpr double goalShareOfACore = 0.1;  // percent
constexpr double goalResidentMebibytes = 20;

using bench::IdleCost;

struct IdlePair {
    IdleCost broker;
    IdleCost helper;
};

/// Waits until `condition` holds; throws `what` after the start timeout.
template <class Condition>
void waitFor(Condition condition, const char* what) {
    const auto started = SteadyClock::now();
    while (!condition()) {
        if (SteadyClock::now() - started > startTimeout) {
            throw std::runtime_error(what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/// A storage root with monitoring on and one confirmed, bookmarked folder to watch (the seeded
/// store's own sources, which name folders that do not exist, are switched off), holding `size`
/// snapshots.
std::filesystem::path prepareRoot(const std::filesystem::path& folder, const std::string& name,
                                  long long size) {
    const std::filesystem::path root = folder / name;
    bench::seedStorageRoot(root, size);
    MetadataStore store(StoragePaths(root).metadataDatabaseURL(), nullptr);
    const RecoverySourceRepository sources(store);
    // In place: the seeded rows keep their lower-case identifiers.
    store.execute("UPDATE recovery_source SET enabled = 0;");
    const std::filesystem::path watched = folder / (name + "-Recovery");
    std::filesystem::create_directories(watched);
    sources.createSource(watched, BookmarkAccessManager().createBookmarkData(watched),
                         RecoverySourceType::customFolder, true);
    AppSettingsRepository(store).setMonitoringEnabled(true);
    return root;
}

/// A build to measure: its bundle.
struct Build {
    std::string name;
    std::filesystem::path bundle;
};

/// One build's helper and broker while they run.
struct Running {
    std::unique_ptr<testing::ProgramProcess> helper;
    std::unique_ptr<testing::ProgramProcess> broker;
    int measuredBroker = 0;
};

/// Starts the helper and a hidden broker of `build` over `root` (its own `home` for the desktop's
/// folders) and waits until the broker holds the lock.
Running start(const Build& build, const std::filesystem::path& home, const std::filesystem::path& root) {
    const testing::ScopedEnvironmentVariable storageRoot("INKVAULT_STORAGE_ROOT", root.string());
    const testing::ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", (home / "config").string());
    const testing::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (home / "data").string());
    const testing::ScopedEnvironmentVariable dataDirectories("XDG_DATA_DIRS", (home / "system").string());
    const testing::ScopedEnvironmentVariable unmanagedHelper("INKVAULT_USE_MANAGED_HELPER", std::string("0"));
    const testing::ScopedEnvironmentVariable noDisplay("DISPLAY", std::nullopt);
    const testing::ScopedEnvironmentVariable noWayland("WAYLAND_DISPLAY", std::nullopt);
    const testing::ScopedEnvironmentVariable noPlatform("QT_QPA_PLATFORM", std::nullopt);
    MetadataStore store(StoragePaths(root).metadataDatabaseURL(), nullptr);
    const ServiceStateRepository serviceState(store);
    const BrokerLockRepository locks(store);

    // Started together: a helper that finds no process of the application at its first check
    // starts a broker of its own there and then.
    Running running;
    running.helper = std::make_unique<testing::ProgramProcess>(helperExecutable(build.bundle));
    running.broker = std::make_unique<testing::ProgramProcess>(
        appExecutable(build.bundle), std::vector<std::string>{"--inkvault-broker-hidden"});
    waitFor([&] { return serviceState.load().helperPID == running.helper->pid(); },
            "the helper did not start");
    std::optional<std::int64_t> brokerPID;
    waitFor(
        [&] {
            const auto lock = locks.load("main");
            brokerPID = lock ? std::optional(lock->brokerPID) : std::nullopt;
            return brokerPID && serviceState.load().brokerPID == brokerPID;
        },
        "no hidden broker took the lock");
    if (*brokerPID != running.broker->pid()) {
        std::fprintf(stderr,
                     "note: %s: the broker the helper started (pid %lld) holds the lock; measuring it\n",
                     build.name.c_str(), static_cast<long long>(*brokerPID));
    }
    running.measuredBroker = static_cast<int>(*brokerPID);
    return running;
}

/// Starts each build's helper and hidden broker over its own root (`roots[i]` for `builds[i]`),
/// lets them settle and measures them all over the same stretch of idle time.
std::vector<IdlePair> measureIdleBrokers(const std::filesystem::path& folder,
                                         const std::vector<Build>& builds,
                                         const std::vector<std::filesystem::path>& roots, int settleSeconds,
                                         int idleSeconds) {
    std::vector<Running> running;
    for (std::size_t index = 0; index < builds.size(); ++index) {
        running.push_back(start(builds[index], folder / ("home-" + std::to_string(index)), roots[index]));
    }
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));

    std::vector<std::pair<bench::ThreadTimes, bench::ThreadTimes>> before;
    for (const Running& pair : running) {
        before.emplace_back(bench::threadProcessorNanoseconds(pair.measuredBroker),
                            bench::threadProcessorNanoseconds(pair.helper->pid()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    std::vector<IdlePair> costs;
    for (std::size_t index = 0; index < running.size(); ++index) {
        costs.push_back(
            {bench::idleCostSince(running[index].measuredBroker, before[index].first, idleSeconds),
             bench::idleCostSince(running[index].helper->pid(), before[index].second, idleSeconds)});
    }
    for (std::size_t index = 0; index < running.size(); ++index) {
        if (!isProcessAlive(running[index].measuredBroker) || !running[index].helper->isRunning()) {
            throw std::runtime_error("the broker or the helper of " + builds[index].name +
                                     " ended while it was measured");
        }
    }
    for (const Running& pair : running) {
        ::kill(pair.measuredBroker, SIGTERM);
        pair.helper->signal(SIGTERM);
    }
    for (std::size_t index = 0; index < running.size(); ++index) {
        if (running[index].broker->waitForExit() != 0 || running[index].helper->waitForExit() != 0) {
            throw std::runtime_error("the broker or the helper of " + builds[index].name +
                                     " did not end cleanly");
        }
    }
    return costs;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench::parseIdleRunOptions(argc, argv, {.settleSeconds = 10, .beside = std::nullopt},
                                                    "OTHER_BUILD/InkvaultApp.app");
    if (!options) {
        return 2;
    }
    const auto& [snapshots, idleSeconds, settleSeconds, beside] = *options;
    std::vector<Build> builds{{"this build", thisBundle}};
    if (beside) {
        builds.push_back({"beside", *beside});
    }

    try {
        testing::TemporaryDirectory folder;
        const auto prepare = [&](const std::string& name, long long size) {
            return bench::rootAndCopies(prepareRoot(folder.path(), name, size), builds.size() - 1);
        };
        const auto empty = prepare("empty", 0);
        const auto full = prepare("full", snapshots);

        const auto floor = measureIdleBrokers(folder.path(), builds, empty, settleSeconds, idleSeconds);
        const auto cost = measureIdleBrokers(folder.path(), builds, full, settleSeconds, idleSeconds);

        std::printf(
            "hidden broker without a window, beside the helper, idle for %d s after %d s to settle:\n",
            idleSeconds, settleSeconds);
        bench::printIdleHeader(beside);
        const std::string fullName = std::to_string(snapshots) + " snapshots";
        for (std::size_t index = 0; index < builds.size(); ++index) {
            bench::printIdleRow("empty", builds[index].name, "broker", floor[index].broker);
            bench::printIdleRow("empty", builds[index].name, "helper", floor[index].helper);
            bench::printIdleRow(fullName, builds[index].name, "broker", cost[index].broker);
            bench::printIdleRow(fullName, builds[index].name, "helper", cost[index].helper);
        }
        const auto verdict = [](const IdleCost& figures) {
            return figures.shareOfACore < goalShareOfACore &&
                           figures.residentMebibytes < goalResidentMebibytes
                       ? "met"
                       : "missed";
        };
        std::printf(
            "goal: the broker under %.1f %% of a core and %.0f MiB resident, whatever the store's size\n",
            goalShareOfACore, goalResidentMebibytes);
        std::printf("  empty store:     %.4f %% and %.1f MiB: %s\n", floor[0].broker.shareOfACore,
                    floor[0].broker.residentMebibytes, verdict(floor[0].broker));
        std::printf(
            "  %-16s %.4f %% and %.1f MiB: %s (against the empty store: cpu %.2fx, resident %+.1f MiB)\n",
            (fullName + ":").c_str(), cost[0].broker.shareOfACore, cost[0].broker.residentMebibytes,
            verdict(cost[0].broker),
            floor[0].broker.processorMilliseconds > 0
                ? cost[0].broker.processorMilliseconds / floor[0].broker.processorMilliseconds
                : 0.0,
            cost[0].broker.residentMebibytes - floor[0].broker.residentMebibytes);
        if (beside) {
            std::printf("aim: this build's idle cost no higher than the build beside:\n");
            bench::printBesideVerdict("broker", "empty", floor[0].broker, floor[1].broker);
            bench::printBesideVerdict("helper", "empty", floor[0].helper, floor[1].helper);
            bench::printBesideVerdict("broker", fullName, cost[0].broker, cost[1].broker);
            bench::printBesideVerdict("helper", fullName, cost[0].helper, cost[1].helper);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hidden_broker_idle_cost: %s\n", error.what());
        return 1;
    }
    return 0;
}
