// Latency of the window's history list (`HistoryRepository::listHistories`) while writers hold write
// transactions: one thread of the reading process, sharing its store, and one other process with a
// store of its own. Each writer loops: an immediate transaction that inserts a health event and
// stays open for the hold time, then a short pause.
//
//   bench_read_while_writing [--work DIR] [--histories N] [--snapshots N] [--reads N] [--hold-ms N]
//
// Defaults: 100 histories of 20 snapshots with text previews, 300 reads 3 ms apart, 50 ms holds.
// Rows, in one run on one database:
//   idle                  no writers: the floor;
//   one connection        writers running; the store made with no read connections, so reads
//                         share the write connection and wait for the thread's transaction (the
//                         store before it had read connections);
//   read connections      writers running; the store as the system makes it.
// The other process's transactions never delay a read (write-ahead log); the thread's do when reads
// share its connection.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "InkvaultCore/store/HistoryRepository.hpp"
#include "platform/UUID.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace fs = std::filesystem;
using namespace inkvault;
using SteadyClock = std::chrono::steady_clock;
using testing::ForkedChild;

namespace {

struct Options {
    fs::path work = fs::temp_directory_path();
    int histories = 100;
    int snapshotsPerHistory = 20;
    int reads = 300;
    std::chrono::milliseconds hold{50};
};

/// A distinct 64-digit hexadecimal text for each snapshot, standing in for its content hash.
std::string sha256Placeholder(int history, int snapshot) {
    char text[65];
    std::snprintf(text, sizeof text, "%032x%032x", static_cast<unsigned>(history),
                  static_cast<unsigned>(snapshot));
    return text;
}

/// Fills a new database with the histories, snapshots, blob references and previews of a store in
/// use.
void populate(const fs::path& databaseURL, const Options& options) {
    MetadataStore store(databaseURL, nullptr);
    HistoryRepository histories(store);
    store.withImmediateTransaction([&] {
        const UUID sourceID = UUID::random();
        Date acceptedAt(1'700'000'000);
        for (int h = 0; h < options.histories; ++h) {
            const std::string title = "Report " + std::to_string(h);
            const DocumentHistory history =
                histories.resolveHistory(title, BindingState::highConfidence, "bench::" + std::to_string(h));
            for (int s = 0; s < options.snapshotsPerHistory; ++s) {
                const std::string hash = sha256Placeholder(h, s);
                histories.ensureBlobReference(
                    {hash, 4096, hash.substr(0, 2) + "/" + hash, "verified", acceptedAt});
                SnapshotRecord snapshot;
                snapshot.id = UUID::random();
                snapshot.historyID = history.id;
                snapshot.blobSHA256 = hash;
                snapshot.sourceID = sourceID;
                snapshot.sourceKind = "wordAutoRecovery";
                snapshot.fileName = "AutoRecovery save of " + title + ".asd";
                snapshot.acceptedAt = acceptedAt;
                snapshot.byteSize = 4096;
                snapshot.ingestVersion = "1";
                histories.insertSnapshot(snapshot, BindingState::highConfidence);
                std::string text = "Text of ";
                text += title;
                text += ", version ";
                text += std::to_string(s);
                histories.savePreview({snapshot.id, "1", SnapshotPreviewKind::text, std::move(text),
                                       std::nullopt, SnapshotPreviewSourceFormat::docx, acceptedAt});
                acceptedAt = acceptedAt + 60;
            }
        }
    });
}

/// Writes transactions that each stay open `hold` until `stopped` says so; returns their count.
int writeUntilStopped(MetadataStore& store, std::chrono::milliseconds hold,
                      const std::function<bool()>& stopped) {
    int transactions = 0;
    while (!stopped()) {
        store.withImmediateTransaction([&] {
            store.execute(
                "INSERT INTO health_event (id, source_id, event_type, severity, message, created_at) "
                "VALUES (?, NULL, 'bench_write', 'info', 'holding the write lock', 0);",
                {UUID::random().uuidString()});
            std::this_thread::sleep_for(hold);
        });
        ++transactions;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return transactions;
}

struct Row {
    std::vector<double> milliseconds;
    int threadTransactions = 0;
    int processTransactions = 0;
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

/// Reads the history list `reads` times with pauses between, while the writers run when asked to.
Row measure(const fs::path& databaseURL, const Options& options, bool withWriters,
            std::size_t readConnections) {
    // The writing process is forked before this process opens the database.
    std::optional<ForkedChild> writerProcess;
    if (withWriters) {
        writerProcess.emplace([&](const ForkedChild::Channel& channel) {
            MetadataStore store(databaseURL, nullptr);
            channel.send("ready");
            const int count = writeUntilStopped(store, options.hold, [&] {
                return channel.receive(std::chrono::milliseconds(0)).has_value();
            });
            channel.send(std::to_string(count));
            return 0;
        });
        if (writerProcess->channel().receive() != "ready") {
            throw std::runtime_error("the writing process did not start");
        }
    }

    MetadataStore store(databaseURL, nullptr, readConnections);
    HistoryRepository histories(store);
    std::atomic<bool> stop = false;
    std::thread writerThread;
    Row row;
    if (withWriters) {
        writerThread = std::thread([&] {
            row.threadTransactions = writeUntilStopped(store, options.hold, [&] { return stop.load(); });
        });
        std::this_thread::sleep_for(options.hold * 2);  // both writers under way
    }
    for (int read = 0; read < options.reads; ++read) {
        const auto start = SteadyClock::now();
        const auto summaries = histories.listHistories();
        row.milliseconds.push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        if (summaries.size() != static_cast<std::size_t>(options.histories)) {
            throw std::runtime_error("the history list is incomplete");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    if (withWriters) {
        stop = true;
        writerThread.join();
        writerProcess->channel().send("stop");
        row.processTransactions = std::atoi(writerProcess->channel().receive().value_or("0").c_str());
        writerProcess->wait();
    }
    return row;
}

void printRow(const char* name, const Row& row) {
    std::printf("  %-40s %8.2f %8.2f %8.2f %8d %8d\n", name, percentile(row.milliseconds, 0.5),
                percentile(row.milliseconds, 0.99), percentile(row.milliseconds, 1.0), row.threadTransactions,
                row.processTransactions);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--work") {
            options.work = value;
        } else if (option == "--histories") {
            options.histories = std::max(1, std::atoi(value));
        } else if (option == "--snapshots") {
            options.snapshotsPerHistory = std::max(1, std::atoi(value));
        } else if (option == "--reads") {
            options.reads = std::max(1, std::atoi(value));
        } else if (option == "--hold-ms") {
            options.hold = std::chrono::milliseconds(std::max(1, std::atoi(value)));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--work DIR] [--histories N] [--snapshots N] [--reads N] [--hold-ms N]\n",
                         argv[0]);
            return 2;
        }
    }
    fs::create_directories(options.work);
    std::string pattern = (options.work / "read-while-writing-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    const fs::path databaseURL = root / "Metadata" / "inkvault.sqlite";
    try {
        populate(databaseURL, options);
        std::printf(
            "history list latency in ms (%d histories of %d snapshots; %d reads each row; writers: one "
            "thread "
            "of this process and one other process, transactions held %lld ms)\n",
            options.histories, options.snapshotsPerHistory, options.reads,
            static_cast<long long>(options.hold.count()));
        std::printf("  %-40s %8s %8s %8s %8s %8s\n", "row", "median", "p99", "max", "thread", "process");
        printRow("idle (no writers)",
                 measure(databaseURL, options, false, MetadataStore::defaultReadConnectionLimit));
        printRow("writers, one connection (before)", measure(databaseURL, options, true, 0));
        printRow("writers, read connections (after)",
                 measure(databaseURL, options, true, MetadataStore::defaultReadConnectionLimit));
        std::printf("  (thread, process: write transactions committed during the row)\n");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "read_while_writing: %s\n", error.what());
        fs::remove_all(root);
        return 1;
    }
    fs::remove_all(root);
    return 0;
}
