// Capture throughput of the snapshot ingestor against the floor of the same work on this machine and
// against `restic backup`, on one generated corpus of recovery files with incompressible content.
//
//   bench_ingest_throughput [--work DIR] [--small COUNT] [--large COUNT] [--runs COUNT]
//
// The corpus holds COUNT (default 2000) files of 32 KiB and COUNT (default 16) files of 16 MiB, named
// as Word names its AutoRecovery files. Each measurement runs in a child process of its own, so its
// peak resident memory (getrusage ru_maxrss) is its own:
//   floor     read + SHA-256 + write + fsync of every file, 256 KiB at a time;
//   ingestor  SnapshotIngestor::ingestCandidate of every file into a fresh storage root;
//   staged    SnapshotIngestor::ingestStagedCandidate of every file, copied into `Staging` beforehand
//             (untimed), as the helper application ingests what the broker staged;
//   preview   PreviewExtractor::generatePreview alone over every file read whole: the share of the
//             capture that the text preview takes;
//   restic    `restic backup` into a fresh repository, when restic is on the PATH (its password comes
//             from RESTIC_PASSWORD, which the caller sets; the repository is made with `restic init`).
// Files in the page cache are read alike by all three: the corpus is written just before.
//
// Each measurement runs COUNT times (default 3), each time into fresh folders, and the run of median
// wall time is shown, with the processor time (user + system) of its timed part: where wall time
// is far above it, the run waited for the disk (fsync). Disks of shared machines vary from run to
// run by several times; compare rows of one invocation.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/UUID.hpp"
#include "tests/support/ProgramRun.hpp"

namespace fs = std::filesystem;
using namespace inkvault;

namespace {

constexpr std::size_t smallFileSize = 32 * 1024;
constexpr std::size_t largeFileSize = 16 * 1024 * 1024;

struct Corpus {
    fs::path folder;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
};

/// Wall and processor seconds of a timed piece of work.
struct Timing {
    double seconds = 0;
    double cpuSeconds = 0;
};

struct Measurement {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
    bool succeeded = false;
};

double cpuSeconds(const struct rusage& usage) {
    const auto seconds = [](const timeval& value) {
        return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// xoshiro256**: fast bytes that no compressor can shrink.
class RandomBytes {
  public:
    explicit RandomBytes(std::uint64_t seed) {
        for (auto& word : state_) {
            seed += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            word = z ^ (z >> 31);
        }
    }

    void fill(std::vector<std::uint8_t>& buffer) {
        for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
            const std::uint64_t value = next();
            std::memcpy(buffer.data() + i, &value, 8);
        }
    }

  private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }
    std::uint64_t state_[4];
};

void writeWhole(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0 ||
        ::write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("cannot write " + path.string());
    }
    ::close(descriptor);
}

Corpus makeCorpus(const fs::path& folder, const std::string& title, int count, std::size_t size,
                  std::uint64_t seed) {
    Corpus corpus{folder, {}, 0};
    fs::create_directories(folder);
    RandomBytes random(seed);
    std::vector<std::uint8_t> buffer(size);
    for (int i = 1; i <= count; ++i) {
        random.fill(buffer);
        const fs::path path = folder / ("AutoRecovery save of " + title + " " + std::to_string(i) + ".asd");
        writeWhole(path, buffer);
        corpus.files.push_back(path);
        corpus.bytes += size;
    }
    return corpus;
}

/// Runs `work` in a child process and reports the timing it returns and the child's peak resident
/// memory.
Measurement measureInChild(const std::function<Timing()>& work) {
    const auto child = inkvault::testing::runInChild(work);
    const Timing timing = child.result.value_or(Timing{});
    return {timing.seconds, timing.cpuSeconds, child.run.peakKiB, child.run.exitCode == 0 && child.result};
}

/// The wall and processor seconds that `work` takes.
Timing timed(const std::function<void()>& work) {
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    return {seconds, cpuSeconds(after) - cpuSeconds(before)};
}

/// Runs a program (argument vector, no shell) and reports its wall time and peak resident memory.
Measurement measureProgram(const std::vector<std::string>& arguments) {
    const inkvault::testing::ProgramRun run = inkvault::testing::runProgram(arguments);
    return {run.wallSeconds, run.cpuSeconds, run.peakKiB, run.exitCode == 0};
}

void floorWork(const Corpus& corpus, const fs::path& output) {
    fs::create_directories(output);
    std::vector<std::uint8_t> buffer(256 * 1024);
    int index = 0;
    for (const auto& file : corpus.files) {
        auto reader = RegularFileReader::open(file);
        const fs::path target = output / std::to_string(index++);
        const int descriptor = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            throw std::runtime_error("cannot create " + target.string());
        }
        SHA256 hasher;
        for (std::size_t count; (count = reader.read(buffer)) > 0;) {
            hasher.update(std::span<const std::uint8_t>(buffer.data(), count));
            if (::write(descriptor, buffer.data(), count) != static_cast<ssize_t>(count)) {
                throw std::runtime_error("cannot write " + target.string());
            }
        }
        const SHA256Digest digest = hasher.finalize();
        (void)digest;
        if (::fsync(descriptor) != 0) {
            throw std::runtime_error("fsync failed");
        }
        ::close(descriptor);
    }
}

/// A storage root as a process of the system prepares it, with one Word source over the corpus.
struct Storage {
    StoragePaths paths;
    std::shared_ptr<RuntimeDiagnosticsLogger> logger;
    MetadataStore store;
    RecoverySource source;
    SnapshotIngestor ingestor;

    Storage(const fs::path& root, const fs::path& watchedFolder)
        : paths(prepared(root)),
          logger(std::make_shared<RuntimeDiagnosticsLogger>(paths.logsDirectory())),
          store(paths.metadataDatabaseURL(), logger),
          source(RecoverySourceRepository(store).createSource(
              watchedFolder, std::nullopt, RecoverySourceType::wordAutoRecoverySuggested, true)),
          ingestor(store, RecoverySourceRepository(store), HistoryRepository(store),
                   CaptureAttemptRepository(store), HealthEventRepository(store, logger), logger,
                   StagingManager(paths), BlobStore(paths), CandidateClassifier(), BindingEngine(),
                   PreviewExtractor(12'000), paths) {}

    static StoragePaths prepared(const fs::path& root) {
        StoragePaths paths(root);
        paths.prepareDirectories(FileManager::defaultManager());
        return paths;
    }
};

Timing ingestorWork(const Corpus& corpus, const fs::path& root) {
    Storage storage(root, corpus.folder);
    return timed([&] {
        for (const auto& file : corpus.files) {
            if (!storage.ingestor.ingestCandidate(storage.source, file)) {
                throw std::runtime_error("not captured: " + file.string());
            }
        }
    });
}

Timing stagedWork(const Corpus& corpus, const fs::path& root) {
    Storage storage(root, corpus.folder);
    std::vector<StagedCandidate> queue;
    for (const auto& file : corpus.files) {
        StagedCandidate candidate;
        candidate.id = UUID::random();
        candidate.sourceID = storage.source.id;
        candidate.originalDisplayPath = file.string();
        candidate.stagedRelativePath = UUID::random().uuidString() + ".asd";
        copyFileDurably(file, storage.paths.stagingDirectory() / candidate.stagedRelativePath);
        queue.push_back(std::move(candidate));
    }
    ::sync();
    return timed([&] {
        for (const auto& candidate : queue) {
            storage.ingestor.ingestStagedCandidate(candidate);
        }
    });
}

Timing previewWork(const Corpus& corpus) {
    const PreviewExtractor extractor(12'000);
    return timed([&] {
        for (const auto& file : corpus.files) {
            auto reader = RegularFileReader::open(file);
            const Bytes bytes = reader.readAll(largeFileSize);
            if (extractor.generatePreview(UUID::random(), bytes).generatorVersion.empty()) {
                throw std::runtime_error("no preview");
            }
        }
    });
}

std::optional<Measurement> resticWork(const Corpus& corpus, const fs::path& repository) {
    if (std::getenv("RESTIC_PASSWORD") == nullptr) {
        return std::nullopt;
    }
    if (!fs::exists(repository / "config") &&
        !measureProgram({"restic", "init", "--quiet", "--repo", repository.string()}).succeeded) {
        return std::nullopt;
    }
    return measureProgram(
        {"restic", "backup", "--quiet", "--repo", repository.string(), corpus.folder.string()});
}

/// The measurement of median wall time (a failed run counts as the slowest).
Measurement median(std::vector<Measurement> runs) {
    std::sort(runs.begin(), runs.end(), [](const Measurement& lhs, const Measurement& rhs) {
        if (lhs.succeeded != rhs.succeeded) {
            return lhs.succeeded;
        }
        return lhs.seconds < rhs.seconds;
    });
    return runs[runs.size() / 2];
}

void printRow(const char* name, const Corpus& corpus, const Measurement& measurement) {
    if (!measurement.succeeded) {
        std::printf("  %-44s failed\n", name);
        return;
    }
    std::printf("  %-44s %9.1f %9.1f %9.2f %9.2f %9.1f\n", name,
                static_cast<double>(corpus.files.size()) / measurement.seconds,
                static_cast<double>(corpus.bytes) / 1e6 / measurement.seconds, measurement.seconds,
                measurement.cpuSeconds, static_cast<double>(measurement.peakKiB) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = fs::temp_directory_path();
    int smallCount = 2000;
    int largeCount = 16;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--work") {
            work = argv[i + 1];
        } else if (option == "--small") {
            smallCount = std::atoi(argv[i + 1]);
        } else if (option == "--large") {
            largeCount = std::atoi(argv[i + 1]);
        } else if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--work DIR] [--small COUNT] [--large COUNT] [--runs COUNT]\n",
                         argv[0]);
            return 2;
        }
    }
    fs::create_directories(work);
    std::string pattern = (work / "ingest-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;

    const Corpus sets[] = {
        makeCorpus(root / "corpus-small", "Report", smallCount, smallFileSize, 1),
        makeCorpus(root / "corpus-large", "Thesis", largeCount, largeFileSize, 2),
    };
    const char* names[] = {"32 KiB files", "16 MiB files"};
    ::sync();

    std::printf(
        "ingest throughput in %s (MB = 10^6 bytes; median of %d runs; cpu = user + system seconds "
        "of the timed part; peak = ru_maxrss of the measuring process)\n",
        root.c_str(), runs);
    if (std::getenv("RESTIC_PASSWORD") == nullptr) {
        std::fprintf(stderr, "restic: RESTIC_PASSWORD is not set; skipped\n");
    }
    enum Row { floorRow, ingestRow, stagedRow, previewRow, resticRow, rowCount };
    for (int set = 0; set < 2; ++set) {
        const Corpus& corpus = sets[set];
        if (corpus.files.empty()) {
            continue;
        }
        std::vector<Measurement> measured[rowCount];
        for (int run = 0; run < runs; ++run) {
            const fs::path scratch = root / ("run-" + std::to_string(set) + "-" + std::to_string(run));
            measured[floorRow].push_back(
                measureInChild([&] { return timed([&] { floorWork(corpus, scratch / "floor"); }); }));
            measured[ingestRow].push_back(
                measureInChild([&] { return ingestorWork(corpus, scratch / "Inkvault"); }));
            measured[stagedRow].push_back(
                measureInChild([&] { return stagedWork(corpus, scratch / "Staged"); }));
            measured[previewRow].push_back(measureInChild([&] { return previewWork(corpus); }));
            if (const auto restic = resticWork(corpus, scratch / "restic-repository")) {
                measured[resticRow].push_back(*restic);
            }
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
        }

        std::printf("\n%zu %s, %.1f MB\n", corpus.files.size(), names[set],
                    static_cast<double>(corpus.bytes) / 1e6);
        std::printf("  %-44s %9s %9s %9s %9s %9s\n", "", "files/s", "MB/s", "seconds", "cpu s", "peak MiB");
        const Measurement floor = median(measured[floorRow]);
        const Measurement ingest = median(measured[ingestRow]);
        printRow("floor: read + SHA-256 + write + fsync", corpus, floor);
        printRow("SnapshotIngestor::ingestCandidate", corpus, ingest);
        printRow("SnapshotIngestor::ingestStagedCandidate", corpus, median(measured[stagedRow]));
        printRow("text preview alone: read + generatePreview", corpus, median(measured[previewRow]));
        std::optional<Measurement> restic;
        if (!measured[resticRow].empty()) {
            restic = median(measured[resticRow]);
            printRow("restic backup", corpus, *restic);
        } else if (std::getenv("RESTIC_PASSWORD") != nullptr) {
            std::printf("  %-44s not installed, or `restic init` failed\n", "restic backup");
        }
        if (floor.succeeded && ingest.succeeded) {
            std::printf("  ingestor time / floor time: %.2f", ingest.seconds / floor.seconds);
            if (restic && restic->succeeded) {
                std::printf("; ingestor time / restic time: %.2f", ingest.seconds / restic->seconds);
            }
            std::printf("\n");
        }
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
