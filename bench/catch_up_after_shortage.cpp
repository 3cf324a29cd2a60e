// How soon the broker catches up once room comes back on the storage volume: the time from the room's
// return to the last waiting file copied into `Staging` with its row (queued), for bursts of files,
// beside the time the same files take to copy with no shortage, in one run.
//
//   bench_catch_up_after_shortage [--files 8,64] [--size BYTES] [--runs COUNT]
//
// Each burst is a storage root of its own (in the temporary folder) with one watched folder holding
// the burst's files (BYTES each, default 256 KiB), the broker's watch coordinator and staging service
// wired as the container wires them, on a pool of four threads like the container's. No shortage:
// the files are handed to the watch as stable candidates at once, and the time runs until the last
// one's row is queued. The catch-up: another program takes all the volume's room but a mebibyte (the
// service's file manager tells no more), the same files' new versions are handed on and passed over,
// each file waiting; then the other program gives the room back, and the time runs from that moment,
// anywhere between two of the broker's glances at the room (`StagingRoomPolicy::roomGlanceInterval`),
// until the last waiting file's row is queued. The process's processor time is taken over a second
// while the files wait (nothing but the broker's glances at the room runs then) and over one while
// nothing waits. Each burst runs COUNT times (default 5); printed per burst: the median of each time,
// their ratio, and the processor time per second while the files wait and while nothing does. The
// aim: the catch-up of 8 files takes at most twice their copy with no shortage. Build it in release
// mode (-DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON, target bench_catch_up_after_shortage).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "InkvaultCore/model/StagingRoom.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/Executor.hpp"
#include "platform/FileManager.hpp"
#include "platform/Sleeper.hpp"
#include "platform/Timer.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/TestSupport.hpp"
#include "tests/watch/WatchTestSupport.hpp"

namespace {

using namespace inkvault;
using Clock = std::chrono::steady_clock;

/// The volume as the broker sees it while another program holds all of its room but `left`.
class SharedVolume final : public FileManager {
  public:
    std::optional<FileSystemSpace> fileSystemSpace(const std::filesystem::path& path) const override {
        auto space = FileManager::fileSystemSpace(path);
        if (const auto left = left_.load(); space && left >= 0) {
            space->availableBytes = std::min<std::uint64_t>(space->availableBytes, std::uint64_t(left));
        }
        return space;
    }
    /// Takes all the room but `left`.
    void take(std::uint64_t left) { left_ = std::int64_t(left); }
    void giveBack() { left_ = -1; }

  private:
    std::atomic<std::int64_t> left_ = -1;
};

/// A storage root with one watched folder of `count` files, the broker's watch and staging over it.
struct Burst {
    Burst(std::size_t count, std::size_t size) {
        staging = std::make_shared<BrokerStagingService>(
            f.paths, f.sources(), *f.stagedCandidates, BookmarkAccessManager(), CandidateClassifier(),
            *f.healthEvents, f.logger, f.clock, f.uuids, volume, SystemSleeper::shared(), pool,
            /*remembersCopies=*/true, std::make_shared<HeldDatabaseWrites>(), timer);
        coordinator = f.makeCoordinator(
            *scheduler, std::make_shared<testing::RecordingWatchBackend>(),
            [](const RecoverySource&, const std::filesystem::path&, std::stop_token) {},
            [this](const RecoverySource& stableSource, const std::filesystem::path& candidateURL, std::stop_token) {
                if (staging->stageWatchedCandidate(stableSource, candidateURL)) {
                    const std::lock_guard lock(mutex);
                    ++copied;
                    lastCopiedAt = Clock::now();
                }
            },
            pool);
        staging->offerPassedOverVersionsThrough(coordinator);
        coordinator->reconcileWatches();  // the folder's baseline, empty
        for (std::size_t at = 0; at < count; ++at) {
            files.push_back(folder / ("Document" + std::to_string(at) + ".asd"));
        }
        writeVersions("first", size);
    }
    ~Burst() { coordinator->stopAll(); }

    void writeVersions(const std::string& label, std::size_t size) {
        for (const auto& file : files) {
            std::string content = label + " " + file.filename().string() + " ";
            content.resize(size, 'x');
            testing::writeFile(file, content);
        }
        // Listed by a pass, as the watch lists a changed folder; then stable.
        coordinator->handleDirectoryActivity({source.id});
        scheduler->cancelAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f.clock.set(SystemClock::shared().now());
    }

    /// Hands every file to the watch as a stable candidate.
    void offerAll() {
        for (const auto& file : files) {
            pool.post([this, file] { coordinator->handleStableCandidate(source, file, {}); });
        }
    }
    std::size_t copies() {
        const std::lock_guard lock(mutex);
        return copied;
    }
    /// Waits until `expected` copies were made; when the last was made.
    Clock::time_point waitForCopies(std::size_t expected) {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (copies() < expected) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "only %zu of %zu files were copied\n", copies(), expected);
                std::exit(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const std::lock_guard lock(mutex);
        return lastCopiedAt;
    }

    testing::CapturePipelineFixture f;
    std::filesystem::path folder = f.makeFolder("Word");
    RecoverySource source = f.addSource(folder);
    std::vector<std::filesystem::path> files;
    SharedVolume volume;
    ThreadPoolExecutor pool{4};
    SystemTimer timer;
    std::unique_ptr<StabilizationScheduler> scheduler = f.makeScheduler(Seconds(3600), Seconds(1), pool, timer);
    std::shared_ptr<BrokerStagingService> staging;
    std::shared_ptr<WatchCoordinator> coordinator;
    std::mutex mutex;
    std::size_t copied = 0;           // guarded by mutex
    Clock::time_point lastCopiedAt;  // guarded by mutex
};

struct Times {
    double copySeconds = 0;
    double catchUpSeconds = 0;
    /// The process's processor time per second while the files wait.
    double waitingCPUPerSecond = 0;
    double idleCPUPerSecond = 0;
};

double processSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Times runBurst(std::size_t count, std::size_t size) {
    Burst burst(count, size);
    Times times;
    // No shortage: from the offers to the last row queued.
    const auto offered = Clock::now();
    burst.offerAll();
    times.copySeconds = std::chrono::duration<double>(burst.waitForCopies(count) - offered).count();

    // Copied, nothing waits: the processor time of the idle process, beside that of the glances below.
    {
        const double idleStart = processSeconds();
        const auto idleFrom = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        times.idleCPUPerSecond =
            (processSeconds() - idleStart) / std::chrono::duration<double>(Clock::now() - idleFrom).count();
    }
    // New versions while another program holds the room: each is passed over and its file waits.
    burst.volume.take(StagingRoomPolicy::mebibyte);
    burst.writeVersions("second", size);
    burst.offerAll();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto told = PassedOverVersionsRecord(burst.f.paths.stagingDirectory(), FileManager::defaultManager())
                              .load();
        if (told && told->filesWaiting == static_cast<std::int64_t>(count)) {
            break;
        }
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the files were not all passed over\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // While the files wait, only the broker's glances at the room run: their processor time.
    const double waitStart = processSeconds();
    const auto waitFrom = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + std::rand() % 100));
    times.waitingCPUPerSecond =
        (processSeconds() - waitStart) / std::chrono::duration<double>(Clock::now() - waitFrom).count();
    const auto returned = Clock::now();
    burst.volume.giveBack();
    times.catchUpSeconds = std::chrono::duration<double>(burst.waitForCopies(2 * count) - returned).count();
    return times;
}

std::vector<std::size_t> sizesOf(const std::string& text) {
    std::vector<std::size_t> sizes;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        sizes.push_back(std::stoul(item));
    }
    return sizes;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> bursts{8, 64};
    std::size_t size = 256 * 1024;
    int runs = 5;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string option = argv[at];
        if (option == "--files") {
            bursts = sizesOf(argv[at + 1]);
        } else if (option == "--size") {
            size = std::stoul(argv[at + 1]);
        } else if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[at + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--files 8,64] [--size BYTES] [--runs COUNT]\n", argv[0]);
            return 2;
        }
    }
    std::printf("Time from room coming back to the last waiting file copied into Staging with its row\n");
    std::printf("(queued), beside the time to copy the same files with no shortage; %zu bytes a file,\n",
                size);
    std::printf("median of %d runs, the broker glancing at the room every %lld ms.\n\n", runs,
                static_cast<long long>(inkvault::StagingRoomPolicy::roomGlanceInterval.count()));
    std::printf("%8s %20s %14s %8s %28s\n", "files", "copy, no shortage", "catch-up", "ratio",
                "processor: waiting / idle");
    for (const std::size_t count : bursts) {
        std::vector<double> copies;
        std::vector<double> catchUps;
        std::vector<double> waiting;
        std::vector<double> idle;
        for (int run = 0; run < runs; ++run) {
            const auto times = runBurst(count, size);
            copies.push_back(times.copySeconds);
            catchUps.push_back(times.catchUpSeconds);
            waiting.push_back(times.waitingCPUPerSecond);
            idle.push_back(times.idleCPUPerSecond);
        }
        const double copy = median(copies);
        const double catchUp = median(catchUps);
        std::printf("%8zu %17.1f ms %11.1f ms %8.2f %13.2f / %.2f ms per s%s\n", count, copy * 1000,
                    catchUp * 1000, catchUp / copy, median(waiting) * 1000, median(idle) * 1000,
                    count == 8 ? "  (aim: ratio at most 2)" : "");
    }
    return 0;
}
