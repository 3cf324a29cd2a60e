// Time from the last write of a recovery file in a watched folder to its staged-candidate row and to
// its snapshot row, with the product's timings (backend latency 1.0 s, debounce 1.5 s, observation
// interval 0.75 s), against the least time those timings allow.
//
//   bench_watch_to_snapshot_latency [captures (default 5)]
//
// The least time: the backend reports a batch one latency after its first event, the scheduler
// waits one debounce interval and then needs two agreeing samples, one observation interval apart:
// 1.0 s + 1.5 s + 0.75 s = 3.25 s. Everything above it is the pipeline's own cost (listing,
// fingerprint, database writes, the durable copy into the staging queue, the claim, hashing, the
// move into the blob store and the snapshot transaction) plus scheduling jitter.
//
// Each capture writes a new file into a real temporary folder watched through inotify. The broker
// stages it; the helper, on its own thread and its own database connection, drains the queue as the
// product's helper does (claim, ingest, mark), but polls it every millisecond instead of pausing
// 5 s after an active cycle and 30 s after an idle one, so the figure is the pipeline's and not the
// helper's schedule. A third connection (the window's) polls for the snapshot row every millisecond.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/watch/FSEventsWatchBackend.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace {

using namespace inkvault;
using SteadyClock = std::chrono::steady_clock;

constexpr double backendLatencySeconds = 1.0;
constexpr double debounceSeconds = 1.5;
constexpr double observationIntervalSeconds = 0.75;
constexpr auto helperPollInterval = std::chrono::milliseconds(1);
constexpr auto snapshotPollInterval = std::chrono::milliseconds(1);
constexpr auto captureTimeout = std::chrono::seconds(30);

/// Waits for the staging handler to report each capture.
class StagedTimes {
  public:
    void record(SteadyClock::time_point time) {
        std::lock_guard lock(mutex_);
        times_.push_back(time);
        changed_.notify_all();
    }

    std::optional<SteadyClock::time_point> waitForCount(std::size_t count, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return times_.size() >= count; })) {
            return std::nullopt;
        }
        return times_[count - 1];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SteadyClock::time_point> times_;
};

double seconds(SteadyClock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The recovery file of capture `index`: 256 KiB that no other capture repeats.
std::string recoveryFileContent(int index) {
    std::string content = "Draft " + std::to_string(index) + "\n";
    content.resize(256 * 1024, static_cast<char>('a' + index % 26));
    return content;
}

}  // namespace

int main(int argc, char** argv) {
    const int captures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double minimum = backendLatencySeconds + debounceSeconds + observationIntervalSeconds;

    testing::CapturePipelineFixture f;
    const auto folder = f.makeFolder("WordAutorecovery");
    f.addSource(folder, RecoverySourceType::wordAutoRecoverySuggested);

    // The helper's side: its own connection, ingestor and queue, draining until told to stop.
    MetadataStore helperStore(f.paths.metadataDatabaseURL(), f.logger);
    const auto helperIngestor = f.makeIngestor(helperStore);
    const StagedCandidateRepository helperQueue(helperStore);
    std::atomic<bool> helperFailed = false;
    std::jthread helper([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            try {
                if (testing::drainStagingQueue(helperQueue, *helperIngestor, f.clock) == 0) {
                    std::this_thread::sleep_for(helperPollInterval);
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "the helper's drain failed: %s\n", error.what());
                helperFailed = true;
                return;
            }
        }
    });

    // The window's side: a connection that only reads.
    testing::RawDatabase window(f.paths.metadataDatabaseURL());
    window.exec("PRAGMA busy_timeout = 15000;");
    const auto snapshotCount = [&] { return std::stoul(window.scalar("SELECT count(*) FROM snapshot;")); };

    // The broker's side.
    const auto scheduler = f.makeScheduler(Seconds(debounceSeconds), Seconds(observationIntervalSeconds));
    const auto backend = std::make_shared<FSEventsWatchBackend>(
        FSEventsWatchBackend::Options{std::chrono::duration_cast<SteadyClock::duration>(
                                          std::chrono::duration<double>(backendLatencySeconds)),
                                      {},
                                      {}});
    const auto staging = f.makeStagingService();
    StagedTimes staged;
    const auto coordinator = f.makeCoordinator(
        *scheduler, backend, {},
        [&](const RecoverySource& source, const std::filesystem::path& candidateURL, std::stop_token) {
            if (staging->stageWatchedCandidate(source, candidateURL)) {
                staged.record(SteadyClock::now());
            }
        });
    coordinator->reconcileWatches();

    std::printf(
        "watch to staged row and to snapshot row, product timings; least possible: %.3f s "
        "(latency %.2f + debounce %.2f + one observation interval %.2f)\n"
        "the helper drains the queue on its own connection, polling every %lld ms (the product's helper "
        "pauses %.0f s after an active cycle, %.0f s after an idle one); the snapshot row is polled every "
        "%lld ms\n",
        minimum, backendLatencySeconds, debounceSeconds, observationIntervalSeconds,
        static_cast<long long>(helperPollInterval.count()),
        Seconds(RuntimeLivenessPolicy::helperActiveCycleSleepNanoseconds).count(),
        Seconds(RuntimeLivenessPolicy::helperIdleCycleSleepNanoseconds).count(),
        static_cast<long long>(snapshotPollInterval.count()));

    std::vector<double> stagedLatencies;
    std::vector<double> snapshotLatencies;
    int status = 0;
    for (int i = 1; i <= captures && status == 0; ++i) {
        const auto candidate = folder / ("AutoRecovery save of Document " + std::to_string(i) + ".asd");
        testing::writeFile(candidate, recoveryFileContent(i));
        const auto lastWrite = SteadyClock::now();

        std::optional<SteadyClock::time_point> snapshotAt;
        while (SteadyClock::now() - lastWrite < captureTimeout && !helperFailed) {
            if (snapshotCount() >= static_cast<std::size_t>(i)) {
                snapshotAt = SteadyClock::now();
                break;
            }
            std::this_thread::sleep_for(snapshotPollInterval);
        }
        const auto stagedAt = staged.waitForCount(static_cast<std::size_t>(i), captureTimeout);
        if (!snapshotAt || !stagedAt) {
            std::fprintf(stderr, "capture %d was not %s within %lld s\n", i, stagedAt ? "ingested" : "staged",
                         static_cast<long long>(captureTimeout.count()));
            status = 1;
            break;
        }
        const double toStaged = seconds(*stagedAt - lastWrite);
        const double toSnapshot = seconds(*snapshotAt - lastWrite);
        stagedLatencies.push_back(toStaged);
        snapshotLatencies.push_back(toSnapshot);
        std::printf(
            "  capture %d: staged row %.3f s, snapshot row %.3f s (%+.0f ms over the least possible)\n", i,
            toStaged, toSnapshot, (toSnapshot - minimum) * 1000);
    }
    coordinator->stopAll();
    helper.request_stop();
    helper.join();
    if (status != 0) {
        return status;
    }

    const double stagedMedian = median(stagedLatencies);
    const double snapshotMedian = median(snapshotLatencies);
    std::printf(
        "median: staged row %.3f s (%+.0f ms), snapshot row %.3f s (%+.0f ms) over the least "
        "possible %.3f s (goal: within 100 ms)\n",
        stagedMedian, (stagedMedian - minimum) * 1000, snapshotMedian, (snapshotMedian - minimum) * 1000,
        minimum);
    return 0;
}
