// Time from a staged row appearing in the queue to its snapshot row, through a running helper process
// (InkvaultMonitor), for 32 KiB recovery files; beside the floor of the same work done directly in
// this process (claim, ingest, mark: no process boundary, no wake-up). Then the helper's idle cost:
// its processor time and resident memory over a stretch with nothing to do.
//
//   bench_staged_to_snapshot_latency [--captures N (default 40)] [--idle-seconds S (default 60)]
//
// Each capture is written as the broker writes one (the staging service copies the file into
// `Staging` and then inserts its row); the clock starts when the row has been inserted. A second
// connection polls for the snapshot row every 0.2 ms. Captures are 250 ms apart, so each one meets
// an idle helper that must be woken, as a recovery file saved every few minutes does.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultMonitor/MonitorProgram.hpp"
#include "tests/monitor/MonitorProcess.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/ProgramRun.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace {

using namespace inkvault;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t fileSize = 32 * 1024;
constexpr auto snapshotPollInterval = std::chrono::microseconds(200);
constexpr auto pauseBetweenCaptures = std::chrono::milliseconds(250);
constexpr auto captureTimeout = std::chrono::seconds(30);

double milliseconds(SteadyClock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

using testing::processorSecondsOfProcess;
using testing::statusMebibytesOfProcess;

struct Bench {
    testing::CapturePipelineFixture f;
    testing::ScopedEnvironmentVariable storageRoot{"INKVAULT_STORAGE_ROOT", f.paths.rootDirectory().string()};
    std::filesystem::path folder = f.makeFolder("Recovery");
    RecoverySource source = f.addSource(folder);
    std::shared_ptr<BrokerStagingService> staging = f.makeStagingService();
    testing::RawDatabase window{f.paths.metadataDatabaseURL()};
    int written = 0;

    Bench() { window.exec("PRAGMA busy_timeout = 15000;"); }

    /// Writes a new 32 KiB recovery file and stages it as the broker does.
    void stage() {
        ++written;
        std::string content = "Draft " + std::to_string(written) + " " + UUID::random().uuidString() + "\n";
        content.resize(fileSize, static_cast<char>('a' + written % 26));
        const auto file = folder / ("Document" + std::to_string(written) + ".asd");
        testing::writeFile(file, content);
        f.clock.advance(Seconds(1));
        if (!staging->stageWatchedCandidate(source, file)) {
            throw std::runtime_error("not staged: " + file.string());
        }
    }

    std::size_t snapshotCount() { return std::stoul(window.scalar("SELECT count(*) FROM snapshot;")); }
};

}  // namespace

int main(int argc, char** argv) {
    int captures = 40;
    int idleSeconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--captures") == 0) {
            captures = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--idle-seconds") == 0) {
            idleSeconds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    Bench bench;

    // The floor: the helper's work on one row, done here.
    std::vector<double> floor;
    for (int i = 0; i < captures; ++i) {
        bench.stage();
        const auto start = SteadyClock::now();
        if (bench.f.drainStagingQueue() != 1) {
            std::fprintf(stderr, "the direct ingest did not take the row\n");
            return 1;
        }
        floor.push_back(milliseconds(SteadyClock::now() - start));
    }

    testing::MonitorProcess helper;
    const ServiceStateRepository serviceState(bench.f.store());
    const auto started = SteadyClock::now();
    while (serviceState.load().helperPID != helper.pid()) {
        if (SteadyClock::now() - started > captureTimeout || !helper.isRunning()) {
            std::fprintf(stderr, "the helper did not start\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<double> latencies;
    for (int i = 0; i < captures; ++i) {
        const std::size_t expected = bench.snapshotCount() + 1;
        bench.stage();
        const auto rowAt = SteadyClock::now();
        while (bench.snapshotCount() < expected) {
            if (SteadyClock::now() - rowAt > captureTimeout) {
                std::fprintf(stderr, "capture %d was not ingested within %lld s\n", i + 1,
                             static_cast<long long>(captureTimeout.count()));
                return 1;
            }
            std::this_thread::sleep_for(snapshotPollInterval);
        }
        latencies.push_back(milliseconds(SteadyClock::now() - rowAt));
        std::this_thread::sleep_for(pauseBetweenCaptures);
    }
    std::printf("staged row to snapshot row, %d captures of %zu KiB, helper process %d:\n", captures,
                fileSize / 1024, static_cast<int>(helper.pid()));
    std::printf(
        "  through the helper:  median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (goal: median under 50 ms)\n",
        percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 1.0));
    std::printf("  floor, in process:   median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (claim, ingest, mark)\n",
                percentile(floor, 0.5), percentile(floor, 0.9), percentile(floor, 1.0));

    // Idle: nothing staged, nothing to back fill; the helper only keeps its heartbeat and checks for a
    // broker.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpuBefore = processorSecondsOfProcess(helper.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpu = processorSecondsOfProcess(helper.pid()) - cpuBefore;
    std::printf(
        "idle for %d s: %.0f ms of processor time, %.4f %% of a core (goal: under 0.1 %%); resident %.1f "
        "MiB, "
        "peak %.1f MiB (goal: under 20 MB); heartbeat every %lld s, broker check every %lld s\n",
        idleSeconds, cpu * 1000, cpu / idleSeconds * 100, statusMebibytesOfProcess(helper.pid(), "VmRSS"),
        statusMebibytesOfProcess(helper.pid(), "VmHWM"),
        static_cast<long long>(HelperSchedule::heartbeatInterval.count()),
        static_cast<long long>(HelperSchedule::brokerCheckInterval.count()));

    helper.signal(SIGTERM);
    return helper.waitForExit() == 0 ? 0 : 1;
}
