// How soon monitoring starts while another program holds the metadata database's write lock (a
// `sqlite3` session inside `BEGIN IMMEDIATE`, here this program's own connection), against the same
// start without a hold, in one run:
//
// - a log-in: the helper starts (monitoring on, one confirmed folder, no broker) and starts a hidden
//   broker; measured from the helper's start to the broker's first pass over the folder. Goal: the
//   broker started within 12 s of the helper, hold or not.
// - a broker started by itself (as the helper starts one in place of a broker killed inside a
//   hold): from its start to its first pass. Goal: within two seconds, hold or not (inside a hold
//   its lock's write waits one moment, `HeldDatabaseWrites::briefWait`, before it is taken for a
//   hold; nothing else waits).
//
// Each road runs RUNS times (default 5) over a storage root of its own; the median and the longest
// are printed.
//
//   bench_startup_during_hold [--runs N]
//
// Build it in release mode (-DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON, target
// bench_startup_during_hold; it builds the bundle it runs).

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
#include <vector>

#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "platform/ExclusiveFileLock.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessLiveness.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

using namespace inkvault;
using SteadyClock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

const std::filesystem::path bundle = INKVAULT_APP_BUNDLE;
const std::filesystem::path appExecutable = bundle / "Contents/MacOS/InkvaultApp";
const std::filesystem::path helperExecutable =
    bundle / "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";

constexpr auto roadTimeout = std::chrono::seconds(90);
constexpr double logInGoalSeconds = 12;
constexpr double brokerGoalSeconds = 2;

/// A storage root with monitoring on and one confirmed, bookmarked folder to watch, which holds
/// what an earlier session left there.
std::filesystem::path prepareRoot(const std::filesystem::path& folder) {
    const std::filesystem::path root = folder / "Inkvault";
    const std::filesystem::path watched = folder / "Recovery";
    std::filesystem::create_directories(watched);
    testing::writeFile(watched / "Earlier.asd", std::string(8192, 'x'));
    MetadataStore store(StoragePaths(root).metadataDatabaseURL(), nullptr);
    RecoverySourceRepository(store).createSource(watched, BookmarkAccessManager().createBookmarkData(watched),
                                                 RecoverySourceType::customFolder, true);
    AppSettingsRepository(store).setMonitoringEnabled(true);
    return root;
}

/// Whether a broker's watch has made its first pass over a folder (the runtime log tells of it).
bool firstPassMade(const std::filesystem::path& root) {
    for (const auto& entry : testing::readRuntimeLog(StoragePaths(root).logsDirectory() / "runtime.log")) {
        if (entry.category.starts_with("directory_activity")) {
            return true;
        }
    }
    return false;
}

/// The process that holds the broker watch lock of `root`.
std::optional<std::int64_t> watchingBroker(const std::filesystem::path& root) {
    return ExclusiveFileLock::holder(StoragePaths(root).brokerWatchLockURL(), FileManager::defaultManager());
}

enum class Road { logIn, brokerAlone };

/// One start over a new root: the time from the start of the helper (a log-in) or of the broker to
/// the broker's first pass.
double measureOnce(Road road, bool held) {
    testing::TemporaryDirectory folder;
    const auto root = prepareRoot(folder.path());
    const testing::ScopedEnvironmentVariable storageRoot("INKVAULT_STORAGE_ROOT", root.string());
    const testing::ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", (folder / "config").string());
    const testing::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
    const testing::ScopedEnvironmentVariable dataDirectories("XDG_DATA_DIRS", (folder / "system").string());
    const testing::ScopedEnvironmentVariable unmanagedHelper("INKVAULT_USE_MANAGED_HELPER", std::string("0"));
    const testing::ScopedEnvironmentVariable noDisplay("DISPLAY", std::nullopt);
    const testing::ScopedEnvironmentVariable noWayland("WAYLAND_DISPLAY", std::nullopt);
    const testing::ScopedEnvironmentVariable noPlatform("QT_QPA_PLATFORM", std::nullopt);

    std::optional<testing::RawDatabase> holder;
    if (held) {
        holder.emplace(StoragePaths(root).metadataDatabaseURL());
        holder->exec("BEGIN IMMEDIATE;");
    }
    const auto started = SteadyClock::now();
    std::optional<testing::ProgramProcess> helper;
    std::optional<testing::ProgramProcess> broker;
    if (road == Road::logIn) {
        helper.emplace(helperExecutable);
    } else {
        broker.emplace(appExecutable, std::vector<std::string>{"--inkvault-broker-hidden"});
    }
    while (!firstPassMade(root)) {
        if (SteadyClock::now() - started > roadTimeout) {
            throw std::runtime_error("no broker made its first pass");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took = Milliseconds(SteadyClock::now() - started).count() / 1000;

    if (holder) {
        holder->exec("ROLLBACK;");
    }
    const auto watching = watchingBroker(root);
    if (helper) {
        helper->signal(SIGTERM);
        (void)helper->waitForExit(std::chrono::seconds(30));
    }
    if (watching && (!broker || *watching != broker->pid())) {
        ::kill(static_cast<pid_t>(*watching), SIGTERM);
        for (int wait = 0; wait < 300 && isProcessAlive(static_cast<pid_t>(*watching)); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (broker) {
        broker->signal(SIGTERM);
        (void)broker->waitForExit(std::chrono::seconds(30));
    }
    return took;
}

struct Figures {
    double median;
    double longest;
};

Figures measure(Road road, bool held, int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        times.push_back(measureOnce(road, held));
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--runs") == 0 && index + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++index]));
        } else {
            std::fprintf(stderr, "usage: bench_startup_during_hold [--runs N]\n");
            return 2;
        }
    }
    try {
        std::printf("from the start to the broker's first pass over the watched folder, %d runs each (s):\n",
                    runs);
        std::printf("  %-38s %10s %10s %10s\n", "road", "median", "longest", "goal");
        bool met = true;
        for (const auto road : {Road::logIn, Road::brokerAlone}) {
            const double goal = road == Road::logIn ? logInGoalSeconds : brokerGoalSeconds;
            for (const bool held : {false, true}) {
                const auto figures = measure(road, held, runs);
                const std::string name = std::string(road == Road::logIn ? "log-in (helper's start)"
                                                                         : "broker alone (its start)") +
                                         (held ? ", database held" : ", no hold");
                std::printf("  %-38s %10.3f %10.3f %10.1f\n", name.c_str(), figures.median, figures.longest,
                            goal);
                met = met && figures.longest < goal;
            }
        }
        std::printf("goal: %s (the held roads beside the same roads without a hold)\n",
                    met ? "met" : "missed");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "startup_during_hold: %s\n", error.what());
        return 1;
    }
    return 0;
}
