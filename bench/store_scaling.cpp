// How the history store's costs grow with the store: the queries of the window's refresh, the preview
// backfill's selection, the deletion of one history and the pruning of old snapshots, on stores of
// growing size.
//
//   bench_store_scaling [--sizes 1000,10000,100000] [--runs COUNT] [--work DIR] [--page-caches KIB,...]
//
// Each size is a fresh storage root (under DIR, default a temporary folder) holding SIZE snapshots in
// 100 histories, a capture a minute, built with plain SQL: one blob reference per snapshot (every
// 20th snapshot shares the blob of the one before), binding evidence and a current text preview of
// about 800 characters for each, one capture attempt and one health event per snapshot, a recovery
// run for every 100th snapshot and a cleanup record for every 1000th. Measured on each store, in
// this order (times are wall time and the processor time of the measuring thread, which a busy
// machine inflates less):
//   refresh    every query of the window's refresh cycle, COUNT times (default 5): median, slowest
//              and median processor time; the aim is 20 ms for each at every size. Measured once per
//              page cache size of --page-caches (KiB per connection; default SQLite's own 2000 and
//              the store's default), each through a store opened with it
//   no text    the history summaries again once the previews of 10 histories are unreadable, so the
//              search for each one's first text preview reads every snapshot of those histories
//   backfill   the preview backfill's selection when every preview is current (it finds nothing)
//   delete     `deleteHistoryBundle` of one history (SIZE / 100 snapshots)
//   prune      `HistoryRepository::pruneSnapshots` of the oldest quarter of the snapshots
//   retention  a forced retention pass (`RetentionMaintenanceService::runIfNeeded`, with its pauses
//              between batches) that prunes the second quarter, and the capture attempts and health
//              events past their windows; with its longest batch (the work between two of its
//              pauses: a transaction, and any checkpoint SQLite runs after the commit, when the lock
//              is already free), beside the aim of 100 ms
// While prune and retention run, another connection makes a capture-sized write transaction every
// 5 ms: the longest of those writes (waiting for the lock included) shows how long pruning keeps a
// capture waiting, beside the aim of 100 ms; writes that fail (busy timeout) are counted. The last table sets
// each size's processor time per row deleted beside the smallest size's: the aim is at most 2×. Build it in
// release mode (-DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON, target bench_store_scaling).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "InkvaultCore/maintenance/RecoveryArtifactCleanupStatus.hpp"
#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

#include "bench/ScaledStoreSeed.hpp"

namespace fs = std::filesystem;
using namespace inkvault;
using Stopwatch = std::chrono::steady_clock;

namespace {

using bench::firstAcceptedAt;
using bench::historyCount;
using bench::scaledStoreSeedScript;
using bench::snapshotSpacing;
constexpr double refreshAimMilliseconds = 20;
constexpr double captureWaitAimMilliseconds = 100;  // longest a capture waits for pruning
constexpr double perRowAimRatio = 2;

double millisecondsSince(Stopwatch::time_point start) {
    return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

/// Processor time of the calling thread (user and system), in milliseconds.
double threadProcessorMilliseconds() {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_nsec) / 1e6;
}

/// Wall and processor milliseconds of one piece of work.
struct Timing {
    double wall = 0;
    double processor = 0;
};

Timing timed(const std::function<void()>& work) {
    const auto start = Stopwatch::now();
    const double processorStart = threadProcessorMilliseconds();
    work();
    return {millisecondsSince(start), threadProcessorMilliseconds() - processorStart};
}

/// The database file with its write-ahead log.
std::uintmax_t databaseBytes(const fs::path& databaseURL) {
    std::error_code error;
    const auto log = fs::file_size(databaseURL.string() + "-wal", error);
    return fs::file_size(databaseURL) + (error ? 0 : log);
}

struct Timings {
    double median = 0;
    double slowest = 0;
    double medianProcessor = 0;
};

Timings measure(int runs, const std::function<void()>& work) {
    std::vector<double> wall;
    std::vector<double> processor;
    for (int run = 0; run < runs; ++run) {
        const Timing timing = timed(work);
        wall.push_back(timing.wall);
        processor.push_back(timing.processor);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(processor.begin(), processor.end());
    return {wall[wall.size() / 2], wall.back(), processor[processor.size() / 2]};
}

void printTimings(const char* name, const Timings& timings, bool hasAim) {
    std::printf("%-38s %10.3f %10.3f %10.3f%s\n", name, timings.median, timings.slowest,
                timings.medianProcessor,
                hasAim && timings.medianProcessor > refreshAimMilliseconds ? "   over the 20 ms aim" : "");
}

/// Capture-sized write transactions on a connection of their own, one every 5 ms, until stopped:
/// the longest one (waiting for the write lock included), the longest wait for the lock alone, and
/// the number that failed.
class ConcurrentWriter {
  public:
    explicit ConcurrentWriter(const fs::path& databaseURL)
        : store_(databaseURL, nullptr), thread_([this] { run(); }) {}
    ~ConcurrentWriter() { stop(); }
    ConcurrentWriter(const ConcurrentWriter&) = delete;
    ConcurrentWriter& operator=(const ConcurrentWriter&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    double longestMilliseconds() const { return longest_; }
    double longestWaitMilliseconds() const { return longestWait_; }
    int failures() const { return failures_; }
    int writes() const { return writes_; }

  private:
    void run() {
        while (!stopping_) {
            const auto start = Stopwatch::now();
            try {
                store_.withImmediateTransaction([&] {
                    longestWait_ = std::max(longestWait_, millisecondsSince(start));  // BEGIN has the lock
                    store_.execute(
                        "INSERT INTO staged_candidate (id, source_id, original_display_path, "
                        "staged_relative_path, observed_size, status, staged_at, updated_at) "
                        "VALUES (lower(hex(randomblob(16))), 'S', '/nonexistent/Word/a.asd', "
                        "'Staging/a.asd', "
                        "1, 'ingested', 0, 0);");
                });
                ++writes_;
            } catch (const std::exception&) {
                ++failures_;
            }
            longest_ = std::max(longest_, millisecondsSince(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    MetadataStore store_;
    std::atomic<bool> stopping_ = false;
    double longest_ = 0;
    double longestWait_ = 0;
    int failures_ = 0;
    int writes_ = 0;
    std::thread thread_;
};

/// The retention pass's pauses between batches, really waited, and the longest stretch of work
/// between two pauses (from the pass's start to the first pause, and from each pause to the next):
/// at most the longest time the pass keeps the write lock with no moment for another writer (a
/// checkpoint that a commit runs once the lock is free counts too).
class BatchStretches final : public Sleeper {
  public:
    void start() { last_ = Stopwatch::now(); }
    bool sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) override {
        longest_ = std::max(longest_, millisecondsSince(last_));
        ++pauses_;
        const bool slept = SystemSleeper::shared().sleep(duration, std::move(stopToken));
        last_ = Stopwatch::now();
        return slept;
    }
    /// Also the stretch from the last pause to the end of the pass.
    double longestMilliseconds() const { return std::max(longest_, millisecondsSince(last_)); }
    int pauses() const { return pauses_; }

  private:
    Stopwatch::time_point last_ = Stopwatch::now();
    double longest_ = 0;
    int pauses_ = 0;
};

/// Runs `prune` (which returns how many rows it deleted) while a `ConcurrentWriter` writes, and
/// prints what happened.
Timing measurePruning(const char* name, const fs::path& databaseURL, long long& pruned,
                      const std::function<long long()>& prune) {
    ConcurrentWriter writer(databaseURL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Timing timing = timed([&] { pruned = prune(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writer.stop();
    std::printf(
        "%s: %lld rows in %.1f ms (processor %.1f ms); concurrent writes: %d, longest wait for the lock %.1f "
        "ms (aim: at most %.0f ms)%s, longest write %.1f ms, %d failed\n",
        name, pruned, timing.wall, timing.processor, writer.writes(), writer.longestWaitMilliseconds(),
        captureWaitAimMilliseconds,
        writer.longestWaitMilliseconds() > captureWaitAimMilliseconds ? " over the aim" : "",
        writer.longestMilliseconds(), writer.failures());
    return timing;
}

/// Every query of the window's refresh cycle through repositories over `store`, `runs` times each.
void measureRefresh(MetadataStore& store, int runs, const UUID& selectedHistory,
                    const UUID& selectedSnapshot) {
    HistoryRepository history(store);
    AppSettingsRepository settings(store);
    RecoverySourceRepository sources(store);
    ServiceStateRepository serviceState(store);
    CaptureAttemptRepository attempts(store);
    HealthEventRepository events(store, nullptr);
    RecoveryOperationRepository operations(store);
    RecoveryArtifactCleanupStatusService cleanupStatus{RecoveryArtifactCleanupRepository(store),
                                                       RecoverySourceRepository(store)};
    struct Query {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Query> refresh{
        {"settings", [&] { settings.load(); }},
        {"sources", [&] { sources.listSources(); }},
        {"service state", [&] { serviceState.load(); }},
        {"history summaries", [&] { history.listHistories(); }},
        {"latest snapshot", [&] { history.latestAcceptedSnapshot(); }},
        {"latest capture attempt", [&] { attempts.latestAttempt(); }},
        {"recent health events", [&] { events.recentEvents(15); }},
        {"cleanup status", [&] { cleanupStatus.load(Date(firstAcceptedAt)); }},
        {"snapshots of the selection", [&] { history.snapshots(selectedHistory); }},
        {"preview of the selection", [&] { history.preview(selectedSnapshot); }},
        {"recovery runs of the selection", [&] { operations.recentOperations(selectedSnapshot, 20); }},
    };
    std::printf("%-38s %10s %10s %10s\n", "refresh query", "median ms", "slowest ms", "cpu ms");
    for (const auto& query : refresh) {
        printTimings(query.name, measure(runs, query.run), true);
    }
}

struct SizeResult {
    long long size = 0;
    Timing deletion;
    long long deletedSnapshots = 0;
    Timing prune;
    long long prunedSnapshots = 0;
    Timing retention;
    long long retentionRows = 0;
};

SizeResult runSize(long long size, int runs, const std::vector<std::size_t>& pageCaches,
                   const fs::path& root) {
    std::printf("\n== %lld snapshots in %d histories\n", size, historyCount);
    fs::remove_all(root);
    StoragePaths paths(root);
    paths.prepareDirectories(FileManager::defaultManager());
    auto store = std::make_unique<MetadataStore>(paths.metadataDatabaseURL(), nullptr);
    {
        const auto start = Stopwatch::now();
        testing::RawDatabase raw(paths.metadataDatabaseURL());
        raw.exec(scaledStoreSeedScript(size));
        std::printf("built in %.0f ms, database %.1f MiB\n", millisecondsSince(start),
                    static_cast<double>(databaseBytes(paths.metadataDatabaseURL())) / (1024.0 * 1024.0));
    }

    HistoryRepository history(*store);
    AppSettingsRepository settings(*store);
    CaptureAttemptRepository attempts(*store);
    HealthEventRepository events(*store, nullptr);
    RecoveryOperationRepository operations(*store);

    const auto summaries = history.listHistories();
    if (summaries.size() != static_cast<std::size_t>(historyCount)) {
        throw std::runtime_error("the seeded store does not list its histories");
    }
    const UUID selectedHistory = summaries.front().history.id;
    const auto selectedSnapshots = history.snapshots(selectedHistory);
    const UUID selectedSnapshot = selectedSnapshots.front().id;

    for (const std::size_t cacheKibibytes : pageCaches) {
        MetadataStore measured(paths.metadataDatabaseURL(), nullptr,
                               MetadataStore::defaultReadConnectionLimit, cacheKibibytes);
        std::printf("-- page cache of %zu KiB per connection\n", cacheKibibytes);
        measureRefresh(measured, runs, selectedHistory, selectedSnapshot);
    }
    std::printf("(the selected history holds %zu snapshots)\n", selectedSnapshots.size());

    {
        testing::RawDatabase raw(paths.metadataDatabaseURL());
        raw.exec(
            "UPDATE snapshot_preview SET kind = 'unreadable', plain_text = NULL WHERE snapshot_id IN "
            "(SELECT id FROM snapshot WHERE CAST(substr(history_id, 25) AS INTEGER) % 10 = 9);");
    }
    printTimings("history summaries, 10 without text", measure(runs, [&] { history.listHistories(); }),
                 false);
    printTimings("backfill selection, nothing due",
                 measure(runs,
                         [&] {
                             if (!history.snapshotsNeedingPreview("v4", 25).empty()) {
                                 throw std::runtime_error("every seeded preview is current");
                             }
                         }),
                 false);

    SizeResult result;
    result.size = size;
    const UUID deleted = summaries.back().history.id;
    result.deletedSnapshots = static_cast<long long>(history.snapshots(deleted).size());
    result.deletion = timed([&] { history.deleteHistoryBundle(deleted); });
    std::printf("delete one history: %lld snapshots in %.1f ms (processor %.1f ms)\n",
                result.deletedSnapshots, result.deletion.wall, result.deletion.processor);

    const auto endOfQuarter = [&](long long quarter) {
        return Date(firstAcceptedAt + static_cast<double>(size / 4 * quarter) * snapshotSpacing + 1);
    };
    result.prune = measurePruning("prune", paths.metadataDatabaseURL(), result.prunedSnapshots,
                                  [&] { return history.pruneSnapshots(endOfQuarter(1)).snapshotsPruned; });

    // A forced pass whose seven-day window ends with the second quarter.
    settings.setSnapshotRetentionPolicy(SnapshotRetentionPolicy::sevenDays);
    BatchStretches stretches;
    RetentionMaintenanceService retention(paths, *store, settings, events, nullptr, attempts, history,
                                          operations, SystemClock::shared(), RandomUUIDSource::shared(),
                                          stretches);
    const Date passTime = endOfQuarter(2) + *retentionWindow(SnapshotRetentionPolicy::sevenDays);
    result
        .retention = measurePruning("retention pass", paths.metadataDatabaseURL(), result.retentionRows, [&] {
        stretches.start();
        const auto summary = retention.runIfNeeded(1, passTime, true, false).value();
        std::printf("retention pass: longest batch %.1f ms (aim: at most %.0f ms)%s, %d pauses\n",
                    stretches.longestMilliseconds(), captureWaitAimMilliseconds,
                    stretches.longestMilliseconds() > captureWaitAimMilliseconds ? " over the aim" : "",
                    stretches.pauses());
        std::printf(
            "retention pass: %lld snapshots, %lld capture attempts, %lld health events, %lld recovery runs\n",
            static_cast<long long>(summary.snapshotsPruned),
            static_cast<long long>(summary.captureAttemptsPruned),
            static_cast<long long>(summary.healthEventsPruned),
            static_cast<long long>(summary.recoveryOperationsPruned));
        return static_cast<long long>(summary.snapshotsPruned + summary.captureAttemptsPruned +
                                      summary.healthEventsPruned + summary.recoveryOperationsPruned);
    });

    store.reset();
    fs::remove_all(root);
    return result;
}

std::vector<long long> parseList(const std::string& text) {
    std::vector<long long> values;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        values.push_back(
            std::atoll(text.substr(start, comma == std::string::npos ? comma : comma - start).c_str()));
        if (comma == std::string::npos) {
            return values;
        }
        start = comma + 1;
    }
}

std::vector<long long> parseSizes(const std::string& text) {
    const std::vector<long long> sizes = parseList(text);
    for (const long long size : sizes) {
        if (size < historyCount * 4) {
            throw std::invalid_argument("each size needs at least 4 snapshots per history: " +
                                        std::to_string(size));
        }
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long long> sizes{1000, 10000, 100000};
    std::vector<std::size_t> pageCaches{2000, MetadataStore::defaultPageCacheKibibytes};
    int runs = 5;
    std::optional<fs::path> work;
    try {
        if (argc % 2 == 0) {
            throw std::invalid_argument("every option takes a value");
        }
        for (int index = 1; index + 1 < argc; index += 2) {
            const std::string option = argv[index];
            if (option == "--sizes") {
                sizes = parseSizes(argv[index + 1]);
            } else if (option == "--runs") {
                runs = std::max(1, std::atoi(argv[index + 1]));
            } else if (option == "--page-caches") {
                pageCaches.clear();
                for (const long long kibibytes : parseList(argv[index + 1])) {
                    if (kibibytes < 1) {
                        throw std::invalid_argument("a page cache needs at least 1 KiB");
                    }
                    pageCaches.push_back(static_cast<std::size_t>(kibibytes));
                }
            } else if (option == "--work") {
                work = argv[index + 1];
            } else {
                throw std::invalid_argument("unknown option " + option);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr,
                     "%s\nusage: %s [--sizes 1000,10000,100000] [--runs COUNT] [--work DIR] "
                     "[--page-caches KIB,...]\n",
                     error.what(), argv[0]);
        return 2;
    }

    testing::TemporaryDirectory temporary;
    const fs::path folder = work ? *work : temporary.path();
    std::vector<SizeResult> results;
    try {
        for (const long long size : sizes) {
            results.push_back(runSize(size, runs, pageCaches, folder / ("store-" + std::to_string(size))));
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "store_scaling: %s\n", error.what());
        return 1;
    }

    const auto perRow = [](double milliseconds, long long rows) {
        return 1000 * milliseconds / static_cast<double>(std::max(rows, 1LL));
    };
    const SizeResult& smallest = results.front();
    std::printf(
        "\nprocessor µs per row deleted (wall µs in brackets; the retention pass counts snapshots, capture "
        "attempts, health events and recovery runs) and its ratio to the smallest size's (aim: at most "
        "%.0f)\n",
        perRowAimRatio);
    std::printf("%-10s %20s %6s %20s %6s %20s %6s\n", "snapshots", "delete", "ratio", "prune", "ratio",
                "retention pass", "ratio");
    const auto column = [&](const Timing& timing, long long rows, const Timing& first, long long firstRows) {
        std::printf(" %9.1f (%8.1f) %6.2f", perRow(timing.processor, rows), perRow(timing.wall, rows),
                    perRow(timing.processor, rows) / perRow(first.processor, firstRows));
    };
    for (const auto& result : results) {
        std::printf("%-10lld", result.size);
        column(result.deletion, result.deletedSnapshots, smallest.deletion, smallest.deletedSnapshots);
        column(result.prune, result.prunedSnapshots, smallest.prune, smallest.prunedSnapshots);
        column(result.retention, result.retentionRows, smallest.retention, smallest.retentionRows);
        std::printf("\n");
    }
    return 0;
}
