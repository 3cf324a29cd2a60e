/*
 * Puts a real metadata store, blob store and staging folder under a temporary root and wires
 * ingestors onto them, so a test works on actual files and rows. A test adds a source, stages a
 * file together with its queue row for an ingestor to take up, and checks the outcome through the
 * raw database handle or the staging folder. One clock and one identifier sequence serve these
 * steps by default, so the order of calls decides which identifier a row gets. A separate function
 * forks a child and kills it at a chosen point.
 */
#include "tests/capture/IngestorFixture.hpp"

#include <algorithm>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault::testing {

bool HookedFileManager::fileExists(const std::filesystem::path& path, bool* isDirectory) const {
    // The answer is taken before the hook runs, so a hook that deletes or creates the file leaves
    // the caller acting on an outdated answer.
    const bool exists = FileManager::fileExists(path, isDirectory);
    if (afterFileExists) {
        afterFileExists(path);
    }
    return exists;
}

void HookedFileManager::createDirectory(const std::filesystem::path& path,
                                        bool withIntermediateDirectories) const {
    if (beforeCreateDirectory) {
        beforeCreateDirectory(path);
    }
    FileManager::createDirectory(path, withIntermediateDirectories);
}

IngestorFixture::IngestorFixture() {
    paths.prepareDirectories(FileManager::defaultManager());
    std::filesystem::create_directories(watchedFolder);
    logger = std::make_shared<RuntimeDiagnosticsLogger>(paths.logsDirectory());
    store = std::make_unique<MetadataStore>(paths.metadataDatabaseURL(), logger);
    raw = std::make_unique<RawDatabase>(paths.metadataDatabaseURL());
    // Needs `store` already built, since `makeIngestor` dereferences it when no database is
    // passed.
    ingestor = makeIngestor();
}

std::unique_ptr<SnapshotIngestor> IngestorFixture::makeIngestor(MetadataStore* database,
                                                                UUIDSource* identifiers,
                                                                const FileManager* files) {
    MetadataStore& metadata = database != nullptr ? *database : *store;
    UUIDSource& ids = identifiers != nullptr ? *identifiers : uuids;
    const FileManager& stagingFiles = files != nullptr ? *files : FileManager::defaultManager();
    // The classifier's lambda captures `this` and looks the path up at each call: files marked
    // later still count, but the ingestor must not outlive the fixture.
    return std::make_unique<SnapshotIngestor>(
        metadata, RecoverySourceRepository(metadata, clock, ids), HistoryRepository(metadata, ids),
        CaptureAttemptRepository(metadata, clock, ids), HealthEventRepository(metadata, logger), logger,
        StagingManager(paths, ids, stagingFiles),
        BlobStore(paths, clock, files != nullptr ? *files : blobFiles),
        CandidateClassifier([this](const std::filesystem::path& path) { return markedFiles.contains(path); }),
        BindingEngine(), PreviewExtractor(12'000, clock), paths, clock, ids, sleeper, stagingFiles);
}

RecoverySource IngestorFixture::addSource(RecoverySourceType type) {
    return RecoverySourceRepository(*store, clock, uuids)
        .createSource(watchedFolder, std::nullopt, type, true);
}

std::optional<RecoverySource> IngestorFixture::source(const UUID& id) {
    return RecoverySourceRepository(*store, clock, uuids).source(id);
}

std::filesystem::path IngestorFixture::writeCandidate(std::string_view name, std::string_view content) {
    const auto path = watchedFolder / name;
    writeFile(path, content);
    return path;
}

StagedCandidate IngestorFixture::stage(const RecoverySource& source, std::string_view originalName,
                                       std::string_view content, std::optional<Date> observedMtime) {
    // Takes the first of two identifiers, for the file name; the row's `id` takes the next. An
    // original name without an extension gets no dot.
    std::string name = uuids.next().uuidString();
    if (const std::string extension = pathExtension(originalName); !extension.empty()) {
        name += "." + extension;
    }
    // Written before the row is inserted, so the row does not name a file that is yet to appear.
    writeFile(paths.stagingDirectory() / name, content);
    StagedCandidate candidate{
        .id = uuids.next(),
        .sourceID = source.id,
        .originalDisplayPath = (watchedFolder / originalName).string(),
        .stagedRelativePath = name,
        .observedSize = static_cast<std::int64_t>(content.size()),
        .observedMtime = observedMtime,
        .sha256 = std::nullopt,
        .status = StagedCandidateStatus::ingesting,
        .claimedBy = "helper",
        .claimedAt = clock.now(),
        .attemptCount = 1,
        .stagedAt = clock.now(),
        .updatedAt = clock.now(),
        .lastErrorAt = std::nullopt,
        .errorMessage = std::nullopt,
    };
    StagedCandidateRepository(*store).insert(candidate);
    return candidate;
}

bool killHelperWhereItStops(const std::function<void(const std::function<void()>& stopHere)>& helper) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        helper([&] {
            const char byte = 1;
            if (::write(ready[1], &byte, 1) == 1) {
                // `pause` returns after a handled signal, hence the loop.
                for (;;) {
                    ::pause();
                }
            }
            ::_exit(3);
        });
        ::_exit(4);
    }
    ::close(ready[1]);
    // With the parent's write end closed, a child that exits without calling `stopHere` makes
    // `read` return 0 instead of blocking forever.
    char byte = 0;
    const bool stopped = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // After a failed fork `child` is -1, and `kill` with -1 would signal every process it may
    // reach.
    if (child > 0) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return stopped;
}

std::vector<std::string> IngestorFixture::stagingNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(paths.stagingDirectory())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no set order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace inkvault::testing
