// What checking a reused blob's content costs on a burst of unchanged rewrites: a recovery file saved
// again and again with the same bytes, each save captured (and found to repeat the last snapshot).
// A capture that reuses a blob reads the blob once and hashes it, so that a damaged blob is replaced
// rather than counted on; this prints that step beside its floor, hashing the same bytes once (the
// capture's own hash of its copy), and beside the whole capture of the rewrite.
//
//   bench_blob_reuse_check [--rewrites N (default 40)]
//
// For each size (32 KiB, 1 MiB, 16 MiB), one file is captured once, then N times more unchanged:
//   capture   SnapshotIngestor::ingestCandidate of the rewritten file (copy into `Staging` while
//             hashing, blob reuse with its check, the snapshot transaction, removal of the copy);
//   reuse     BlobStore::storeCopyOfStagedFile of a fresh copy of the bytes onto the existing blob
//             (the copy is made untimed): the check's read and hash of the blob, then its syncs;
//   syncs     what the reuse did before the check: sync the blob and its folder;
//   floor     sha256OfFile of the same bytes once.
// Every file is in the page cache (just written), so the reads are alike. Medians in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>

#include "InkvaultCore/capture/BlobStore.hpp"
#include "platform/Bytes.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/UUID.hpp"
#include "tests/support/CapturePipelineFixture.hpp"
#include "tests/support/TestSupport.hpp"

namespace {

using namespace inkvault;
using SteadyClock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class Work>
double millisecondsOf(Work&& work) {
    const auto start = SteadyClock::now();
    work();
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

/// Bytes that do not repeat, so no layer below can make them cheaper.
std::string contentOf(std::size_t size) {
    std::string content(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (char& byte : content) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    return content;
}

struct Figures {
    double capture = 0;
    double reuse = 0;
    double syncs = 0;
    double floor = 0;
};

Figures measure(std::size_t size, int rewrites) {
    testing::CapturePipelineFixture f;
    const auto folder = f.makeFolder("Recovery");
    const RecoverySource source = f.addSource(folder, RecoverySourceType::wordAutoRecoverySuggested);
    const auto file = folder / "AutoRecovery save of Burst.asd";
    const std::string content = contentOf(size);
    testing::writeFile(file, content);
    if (!f.ingestor->ingestCandidate(source, file)) {
        std::fprintf(stderr, "the first capture made no snapshot\n");
        std::exit(1);
    }
    const std::string hash = hexDigest(SHA256::hash(bytesOf(content)));
    const BlobStore store(f.paths);

    std::vector<double> capture;
    std::vector<double> reuse;
    std::vector<double> syncs;
    std::vector<double> floor;
    const auto blobURL = f.paths.blobURL(hash);
    const FileManager& files = FileManager::defaultManager();
    for (int i = 0; i < rewrites; ++i) {
        testing::writeFile(file, content);
        f.clock.advance(Seconds(1));
        capture.push_back(millisecondsOf([&] {
            if (f.ingestor->ingestCandidate(source, file)) {
                std::fprintf(stderr, "an unchanged rewrite made a snapshot\n");
                std::exit(1);
            }
        }));

        const auto staged = f.paths.stagingDirectory() / (UUID::random().uuidString() + ".asd");
        testing::writeFile(staged, content);
        floor.push_back(millisecondsOf([&] { (void)sha256OfFile(staged); }));
        reuse.push_back(millisecondsOf([&] {
            const BlobStoreResult result =
                store.storeCopyOfStagedFile(staged, hash, static_cast<std::int64_t>(content.size()));
            if (result.wasNewBlob) {
                std::fprintf(stderr, "the blob was not reused\n");
                std::exit(1);
            }
        }));
        std::filesystem::remove(staged);
        syncs.push_back(millisecondsOf([&] {
            const FileDescriptor blob =
                files.openFile(blobURL, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            files.synchronizeFile(blob, blobURL);
            syncDirectory(blobURL.parent_path(), files);
        }));
    }
    return {median(capture), median(reuse), median(syncs), median(floor)};
}

}  // namespace

int main(int argc, char** argv) {
    int rewrites = 40;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rewrites") == 0 && i + 1 < argc) {
            rewrites = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--rewrites N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("Unchanged rewrites, %d per size; medians in ms\n", rewrites);
    std::printf("%-8s %10s %20s %22s %25s %30s\n", "size", "capture", "reuse (with check)",
                "reuse without (syncs)", "floor (hash bytes once)", "check (reuse - syncs) / floor");
    for (const std::size_t size : {std::size_t(32) * 1024, std::size_t(1) << 20, std::size_t(16) << 20}) {
        const Figures figures = measure(size, rewrites);
        const std::string label =
            size >= (1U << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB";
        std::printf("%-8s %10.3f %20.3f %22.3f %25.3f %30.2f\n", label.c_str(), figures.capture,
                    figures.reuse, figures.syncs, figures.floor,
                    (figures.reuse - figures.syncs) / figures.floor);
    }
    return 0;
}
