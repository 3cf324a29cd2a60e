// The idle cost of a hidden broker without a window (InkvaultApp --inkvault-broker-hidden, no
// display) beside the helper's, and whether either grows with the store: over an empty storage root
// and over one holding SNAPSHOTS snapshots (default 100,000, the store of bench_store_scaling), in one
// run. Monitoring is on and one watched folder (empty) is confirmed, so the broker holds the lock,
// records its heartbeat, watches the folder and keeps the helper alive: its whole idle work. Both
// programs are started from the bundle, left to settle (the first refresh and its start-up
// maintenance included) and then measured over a stretch with nothing to capture: processor time, as
// a share of one core, and resident memory. The goal: the broker under 0.1 % of a core and 20 MiB
// resident over either store.
//
//   bench_hidden_broker_idle_cost [--snapshots N] [--idle-seconds S (default 60)]
//                                 [--settle-seconds S (default 10)]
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
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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

const std::filesystem::path bundle = INKVAULT_APP_BUNDLE;
const std::filesystem::path appExecutable = bundle / "Contents/MacOS/InkvaultApp";
const std::filesystem::path helperExecutable =
    bundle / "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";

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

/// Starts the helper and a hidden broker over `root`, lets them settle and measures both while idle.
IdlePair measureIdleBroker(const std::filesystem::path& folder, const std::filesystem::path& root,
                           int settleSeconds, int idleSeconds) {
    const testing::ScopedEnvironmentVariable storageRoot("INKVAULT_STORAGE_ROOT", root.string());
    const testing::ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", (folder / "config").string());
    const testing::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
    const testing::ScopedEnvironmentVariable dataDirectories("XDG_DATA_DIRS", (folder / "system").string());
    const testing::ScopedEnvironmentVariable unmanagedHelper("INKVAULT_USE_MANAGED_HELPER", std::string("0"));
    const testing::ScopedEnvironmentVariable noDisplay("DISPLAY", std::nullopt);
    const testing::ScopedEnvironmentVariable noWayland("WAYLAND_DISPLAY", std::nullopt);
    const testing::ScopedEnvironmentVariable noPlatform("QT_QPA_PLATFORM", std::nullopt);
    MetadataStore store(StoragePaths(root).metadataDatabaseURL(), nullptr);
    const ServiceStateRepository serviceState(store);
    const BrokerLockRepository locks(store);

    testing::ProgramProcess helper(helperExecutable);
    waitFor([&] { return serviceState.load().helperPID == helper.pid(); }, "the helper did not start");
    testing::ProgramProcess broker(appExecutable, {"--inkvault-broker-hidden"});
    std::optional<std::int64_t> brokerPID;
    waitFor(
        [&] {
            const auto lock = locks.load("main");
            brokerPID = lock ? std::optional(lock->brokerPID) : std::nullopt;
            return brokerPID && serviceState.load().brokerPID == brokerPID;
        },
        "no hidden broker took the lock");
    if (*brokerPID != broker.pid()) {
        std::fprintf(stderr, "note: the broker the helper started (pid %lld) holds the lock; measuring it\n",
                     static_cast<long long>(*brokerPID));
    }
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));

    const int measuredBroker = static_cast<int>(*brokerPID);
    const double brokerBefore = testing::processorSecondsOfProcess(measuredBroker);
    const double helperBefore = testing::processorSecondsOfProcess(helper.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const IdlePair pair{bench::idleCostSince(measuredBroker, brokerBefore, idleSeconds),
                        bench::idleCostSince(helper.pid(), helperBefore, idleSeconds)};
    if (!isProcessAlive(measuredBroker) || !helper.isRunning()) {
        throw std::runtime_error("the broker or the helper ended while it was measured");
    }

    ::kill(measuredBroker, SIGTERM);
    helper.signal(SIGTERM);
    if (broker.waitForExit() != 0 || helper.waitForExit() != 0) {
        throw std::runtime_error("the broker or the helper did not end cleanly");
    }
    return pair;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench::parseIdleRunOptions(argc, argv, {.settleSeconds = 10});
    if (!options) {
        return 2;
    }
    const auto [snapshots, idleSeconds, settleSeconds] = *options;

    try {
        testing::TemporaryDirectory folder;
        const std::filesystem::path empty = prepareRoot(folder.path(), "empty", 0);
        const std::filesystem::path full = prepareRoot(folder.path(), "full", snapshots);

        const IdlePair floor = measureIdleBroker(folder.path(), empty, settleSeconds, idleSeconds);
        const IdlePair cost = measureIdleBroker(folder.path(), full, settleSeconds, idleSeconds);

        std::printf(
            "hidden broker without a window, beside the helper, idle for %d s after %d s to settle:\n",
            idleSeconds, settleSeconds);
        std::printf("%-20s %-8s %10s %12s %14s %10s\n", "store", "process", "cpu ms", "% of a core",
                    "resident MiB", "peak MiB");
        const auto row = [](const std::string& store, const char* process, const IdleCost& figures) {
            std::printf("%-20s %-8s %10.0f %12.4f %14.1f %10.1f\n", store.c_str(), process,
                        figures.processorMilliseconds, figures.shareOfACore, figures.residentMebibytes,
                        figures.peakMebibytes);
        };
        const std::string fullName = std::to_string(snapshots) + " snapshots";
        row("empty", "broker", floor.broker);
        row("empty", "helper", floor.helper);
        row(fullName, "broker", cost.broker);
        row(fullName, "helper", cost.helper);
        const auto verdict = [](const IdleCost& figures) {
            return figures.shareOfACore < goalShareOfACore &&
                           figures.residentMebibytes < goalResidentMebibytes
                       ? "met"
                       : "missed";
        };
        std::printf(
            "goal: the broker under %.1f %% of a core and %.0f MiB resident, whatever the store's size\n",
            goalShareOfACore, goalResidentMebibytes);
        std::printf("  empty store:     %.4f %% and %.1f MiB: %s\n", floor.broker.shareOfACore,
                    floor.broker.residentMebibytes, verdict(floor.broker));
        std::printf(
            "  %-16s %.4f %% and %.1f MiB: %s (against the empty store: cpu %.2fx, resident %+.1f MiB)\n",
            (fullName + ":").c_str(), cost.broker.shareOfACore, cost.broker.residentMebibytes,
            verdict(cost.broker),
            floor.broker.processorMilliseconds > 0
                ? cost.broker.processorMilliseconds / floor.broker.processorMilliseconds
                : 0.0,
            cost.broker.residentMebibytes - floor.broker.residentMebibytes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hidden_broker_idle_cost: %s\n", error.what());
        return 1;
    }
    return 0;
}
