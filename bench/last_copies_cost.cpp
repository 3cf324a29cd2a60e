// What the broker's memory of its last copies (`Staging/.last-copies`, `LastStagedCopies`) costs each
// copy: the process's processor time per copy over bursts of new recovery files, staged through
// `BrokerStagingService::stageWatchedCandidate` as the broker's watch stages them, with the memory
// and without it (the same service built with `remembersCopies` false), side by side in one run.
//
//   bench_last_copies_cost [--bursts 100,1000,5000,10000] [--size BYTES] [--runs COUNT]
//
// Each burst is a pair of fresh storage roots, each with one watched folder holding the burst's new
// files (BYTES each, default 256, so the memory's share is visible beside a small copy), older than
// their file system's time grain when they are staged, as a stable candidate is: one staged by a
// service with the memory, one by a service without it, a copy of each in turn, so that whatever else
// runs on the machine weighs on both alike. The processor time (`CLOCK_PROCESS_CPUTIME_ID`) is taken
// around each copy alone; a burst of fewer than 2,000 files is run several times (COUNT, default
// 2000 / burst) and the run of the median ratio taken. Printed per burst:
// the processor time per copy with the memory and without, their ratio (the aim is at most 1.2 at
// every size), the same for the median copy (which leaves out the rare copies that something else on
// a busy machine held up, and the memory's rewrites, which the mean carries), and the file-status
// calls (`lstat`, `fstat`) per copy of each; then the ratio of the
// per-copy time of the 5,000 burst to that of the 100 burst with the memory (the aim is at most 2).
// Build it in release mode (-DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON, target
// bench_last_copies_cost); the copies are synced to the disk, so a burst of 10,000 takes a while.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>

#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "platform/Executor.hpp"
#include "platform/FaultInjectingFileManager.hpp"
#include "platform/Sleeper.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

using namespace inkvault;

double processSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct BurstCost {
    double secondsPerCopy = 0;
    /// The median copy's time: what a copy costs apart from the rare ones that something else on the
    /// machine held up (and from the memory's rewrites, which the mean carries).
    double medianSeconds = 0;
    double statusCallsPerCopy = 0;
};

/// A storage root with one watched folder of new files, and a service that stages them, with or
/// without the memory.
struct Burst {
    Burst(std::size_t count, std::size_t size, bool remembersCopies) {
        for (std::size_t at = 0; at < count; ++at) {
            std::string content = "Document " + std::to_string(at) + " ";
            content.resize(size, 'x');
            files.push_back(folder / ("Document" + std::to_string(at) + ".asd"));
            testing::writeFile(files.back(), content);
        }
        staging = std::make_unique<BrokerStagingService>(
            f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(), CandidateClassifier(),
            *f.healthEvents, f.logger, f.clock, f.uuids, fileManager, SystemSleeper::shared(), drains,
            remembersCopies);
    }

    /// Stages the file `at`; the processor time it took.
    double stage(std::size_t at) {
        const double start = processSeconds();
        if (!staging->stageWatchedCandidate(source, files[at])) {
            std::fprintf(stderr, "%s was not staged\n", files[at].c_str());
            std::exit(1);
        }
        return processSeconds() - start;
    }

    BurstCost cost(std::vector<double> seconds) const {
        const auto count = static_cast<double>(files.size());
        const auto calls = fileManager.callCount(FileOperation::itemStatus) +
                           fileManager.callCount(FileOperation::fileStatus);
        double total = 0;
        for (const double each : seconds) {
            total += each;
        }
        const auto middle = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
        std::nth_element(seconds.begin(), middle, seconds.end());
        return {total / count, *middle, static_cast<double>(calls) / count};
    }

    testing::CapturePipelineFixture f;
    std::filesystem::path folder = f.makeFolder("Word");
    RecoverySource source = f.addSource(folder);
    std::vector<std::filesystem::path> files;
    FaultInjectingFileManager fileManager;  // counts the calls, fails none
    ManualExecutor drains;
    std::unique_ptr<BrokerStagingService> staging;
};

/// One burst of `count` new files of `size` bytes, staged by a service with the memory and by one
/// without it, a copy of each in turn (the first of the pair alternating), so that whatever else
/// runs on the machine weighs on both alike.
std::pair<BurstCost, BurstCost> runBursts(std::size_t count, std::size_t size) {
    Burst with(count, size, /*remembersCopies=*/true);
    Burst without(count, size, /*remembersCopies=*/false);
    // Stable candidates: their times are older than the grain when they are copied.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    with.f.clock.set(SystemClock::shared().now());
    without.f.clock.set(SystemClock::shared().now());
    std::vector<double> withSeconds;
    std::vector<double> withoutSeconds;
    for (std::size_t at = 0; at < count; ++at) {
        if (at % 2 == 0) {
            withSeconds.push_back(with.stage(at));
            withoutSeconds.push_back(without.stage(at));
        } else {
            withoutSeconds.push_back(without.stage(at));
            withSeconds.push_back(with.stage(at));
        }
    }
    return {with.cost(std::move(withSeconds)), without.cost(std::move(withoutSeconds))};
}

/// The median of `runs` pairs of bursts, by the ratio of their times.
std::pair<BurstCost, BurstCost> medianBursts(std::size_t count, std::size_t size, int runs) {
    std::vector<std::pair<BurstCost, BurstCost>> costs;
    for (int run = 0; run < runs; ++run) {
        costs.push_back(runBursts(count, size));
    }
    const auto ratio = [](const auto& pair) {
        return pair.first.secondsPerCopy / pair.second.secondsPerCopy;
    };
    std::sort(costs.begin(), costs.end(), [&](const auto& a, const auto& b) { return ratio(a) < ratio(b); });
    return costs[costs.size() / 2];
}

std::vector<std::size_t> parseSizes(const std::string& text) {
    std::vector<std::size_t> sizes;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        sizes.push_back(static_cast<std::size_t>(std::stoul(item)));
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> bursts = {100, 1000, 5000, 10000};
    std::size_t size = 256;
    int runs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--bursts") {
            bursts = parseSizes(argv[i + 1]);
        } else if (option == "--size") {
            size = static_cast<std::size_t>(std::stoul(argv[i + 1]));
        } else if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--bursts 100,1000,5000,10000] [--size BYTES] [--runs COUNT]\n",
                         argv[0]);
            return 2;
        }
    }
    if ((argc % 2) == 0 || bursts.empty()) {
        std::fprintf(stderr, "usage: %s [--bursts 100,1000,5000,10000] [--size BYTES] [--runs COUNT]\n",
                     argv[0]);
        return 2;
    }

    std::printf("%8s %14s %14s %7s %16s %14s %7s %18s %8s\n", "burst", "with (us/copy)", "without", "ratio",
                "median copy with", "without", "ratio", "status calls with", "without");
    std::map<std::size_t, double> withMemory;
    bool withinAim = true;
    for (const auto count : bursts) {
        const int burstRuns = runs > 0 ? runs : static_cast<int>(std::max<std::size_t>(1, 2000 / count));
        const auto [with, without] = medianBursts(count, size, burstRuns);
        const double ratio = with.secondsPerCopy / without.secondsPerCopy;
        withinAim = withinAim && ratio <= 1.2;
        withMemory[count] = with.secondsPerCopy;
        std::printf("%8zu %14.1f %14.1f %7.3f %16.1f %14.1f %7.3f %18.2f %8.2f\n", count,
                    with.secondsPerCopy * 1e6, without.secondsPerCopy * 1e6, ratio, with.medianSeconds * 1e6,
                    without.medianSeconds * 1e6, with.medianSeconds / without.medianSeconds,
                    with.statusCallsPerCopy, without.statusCallsPerCopy);
        std::fflush(stdout);
    }
    std::printf("with the memory / without: %s the aim of at most 1.2 at every burst\n",
                withinAim ? "within" : "ABOVE");
    if (withMemory.contains(5000) && withMemory.contains(100)) {
        const double growth = withMemory[5000] / withMemory[100];
        std::printf(
            "per-copy time of the 5000 burst / the 100 burst, with the memory: %.3f (aim: at most 2)\n",
            growth);
    }
    return 0;
}
