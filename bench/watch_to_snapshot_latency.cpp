// Time from the last write of a recovery file in a watched folder to its staged-candidate row, with
// the product's timings (backend latency 1.0 s, debounce 1.5 s, observation interval 0.75 s), against
// the least time those timings allow.
//
//   bench_watch_to_snapshot_latency [captures (default 5)]
//
// The least time: the backend reports a batch one latency after its first event, the scheduler
// waits one debounce interval and then needs two agreeing samples, one observation interval apart:
// 1.0 s + 1.5 s + 0.75 s = 3.25 s. Everything above it is the pipeline's own cost (listing,
// fingerprint, database writes, the durable copy into the staging queue) plus scheduling jitter.
// Each capture writes a new file into a real temporary folder watched through inotify.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/watch/FSEventsWatchBackend.hpp"
#include "tests/support/CapturePipelineFixture.hpp"

namespace {

using namespace inkvault;
using SteadyClock = std::chrono::steady_clock;

constexpr double backendLatencySeconds = 1.0;
constexpr double debounceSeconds = 1.5;
constexpr double observationIntervalSeconds = 0.75;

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

}  // namespace

int main(int argc, char** argv) {
    const int captures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double minimum = backendLatencySeconds + debounceSeconds + observationIntervalSeconds;

    testing::CapturePipelineFixture f;
    const auto folder = f.makeFolder("WordAutorecovery");
    f.addSource(folder, RecoverySourceType::wordAutoRecoverySuggested);
    const auto scheduler = f.makeScheduler(debounceSeconds, observationIntervalSeconds);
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
        "watch to staged row, product timings; least possible: %.3f s "
        "(latency %.2f + debounce %.2f + one observation interval %.2f)\n",
        minimum, backendLatencySeconds, debounceSeconds, observationIntervalSeconds);
    std::vector<double> latencies;
    for (int i = 1; i <= captures; ++i) {
        const auto candidate = folder / ("AutoRecovery save of Document " + std::to_string(i) + ".asd");
        testing::writeFile(candidate, std::string(256 * 1024, static_cast<char>('a' + i % 26)));
        const auto lastWrite = SteadyClock::now();
        const auto stagedAt = staged.waitForCount(static_cast<std::size_t>(i), std::chrono::seconds(30));
        if (!stagedAt) {
            std::fprintf(stderr, "capture %d was not staged within 30 s\n", i);
            coordinator->stopAll();
            return 1;
        }
        const double latency = seconds(*stagedAt - lastWrite);
        latencies.push_back(latency);
        std::printf("  capture %d: %.3f s (%+.0f ms over the least possible)\n", i, latency,
                    (latency - minimum) * 1000);
    }
    coordinator->stopAll();

    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    std::printf("median %.3f s, measured - least possible = %+.0f ms (goal: within 100 ms)\n", median,
                (median - minimum) * 1000);
    return 0;
}
