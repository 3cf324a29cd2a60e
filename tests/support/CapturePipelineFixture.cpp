/*
 * Builds the capture side of the system on a temporary folder and drains its staging queue in the
 * way the helper application would. The constructor prepares the directories, then the log, the
 * metadata store, the repositories and the ingestor, since each step uses what earlier ones made.
 * The factory methods hand those shared collaborators, above all one clock, one identifier source
 * and one log, to the services a test asks for. Stable candidates reach the queue through the
 * broker's coordinator and staging service, and drainStagingQueue then passes them to the
 * ingestor.
 */
#include "tests/support/CapturePipelineFixture.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"

namespace inkvault::testing {

std::size_t drainStagingQueue(const StagedCandidateRepository& queue, SnapshotIngestor& ingestor,
                              const Clock& clock, const std::string& claimedBy) {
    // Counts claims, not successes: a row that fails still adds one, and a row requeued and
    // claimed again adds another.
    std::size_t claimed = 0;
    while (const auto candidate = queue.claimNext(claimedBy, clock.now())) {
        ++claimed;
        try {
            const std::string sha256 = ingestor.ingestStagedCandidate(*candidate);
            // Sits inside the try, so an exception thrown while marking the row is handled like a
            // failed ingest.
            queue.markIngested(candidate->id, sha256, clock.now());
        } catch (...) {
            // Holding the exception as a pointer lets one handler classify and describe a failure
            // of whatever type. An exception from the marking calls below is not caught here and
            // ends the drain.
            const std::exception_ptr failure = std::current_exception();
            if (SnapshotIngestor::isRetryableFailure(failure)) {
                queue.requeue(candidate->id, localizedDescription(failure), clock.now());
            } else {
                queue.markFailed(candidate->id, localizedDescription(failure), clock.now());
            }
        }
    }
    return claimed;
}

CapturePipelineFixture::CapturePipelineFixture() {
    // HOME already points at this path, because the member initializers run before this body; only
    // the directory itself is still to be made.
    std::filesystem::create_directories(folder / "home");
    paths.prepareDirectories(FileManager::defaultManager());
    logger = std::make_shared<RuntimeDiagnosticsLogger>(paths.logsDirectory());
    storage = std::make_unique<MetadataStore>(paths.metadataDatabaseURL(), logger);
    // The repositories are optionals because they need the open store, which exists only from the
    // line above.
    sourceRepository.emplace(*storage, clock, uuids);
    healthEvents.emplace(*storage, logger);
    stagedCandidates.emplace(*storage);
    ingestor = makeIngestor(*storage);
}

std::filesystem::path CapturePipelineFixture::makeFolder(const std::string& name) const {
    const auto path = folder / name;
    std::filesystem::create_directories(path);
    return path;
}

RecoverySource CapturePipelineFixture::addSource(const std::filesystem::path& sourceFolder,
                                                 RecoverySourceType type, bool bookmarked) {
    // The clock moves before the source is created, so the first source is already one second past
    // the clock's earlier time.
    clock.advance(Seconds(1));
    std::optional<Bytes> bookmark;
    if (bookmarked) {
        bookmark = BookmarkAccessManager().createBookmarkData(sourceFolder);
    }
    return sources().createSource(sourceFolder, bookmark, type, true);
}

RecoverySource CapturePipelineFixture::reload(const UUID& sourceID) const {
    auto source = sources().source(sourceID);
    if (!source) {
        throw std::runtime_error("no source " + sourceID.uuidString());
    }
    return *source;
}

std::vector<HealthEvent> CapturePipelineFixture::events() const {
    // Asks for at most 1000 events; the reversal below then turns round the order the repository
    // returned.
    auto events = healthEvents->recentEvents(1000);
    std::reverse(events.begin(), events.end());
    return events;
}

std::vector<StagedCandidate> CapturePipelineFixture::staged() const {
    return stagedCandidates->candidates(StagedCandidateStatus::staged);
}

// Every repository here works on the given database rather than the fixture's own store, while
// paths, clock, identifiers and log stay shared with the fixture.
std::unique_ptr<SnapshotIngestor> CapturePipelineFixture::makeIngestor(MetadataStore& database) {
    return std::make_unique<SnapshotIngestor>(
        database, RecoverySourceRepository(database, clock, uuids), HistoryRepository(database, uuids),
        CaptureAttemptRepository(database, clock, uuids), HealthEventRepository(database, logger), logger,
        StagingManager(paths, uuids), BlobStore(paths, clock), CandidateClassifier(), BindingEngine(),
        PreviewExtractor(12'000, clock), paths, clock, uuids);
}

std::unique_ptr<StabilizationScheduler> CapturePipelineFixture::makeScheduler(Seconds debounce,
                                                                              Seconds observationInterval,
                                                                              Executor& executor,
                                                                              Timer& timer) {
    // The scheduler gets a plain pointer to the log and no share in its ownership, so the fixture
    // should outlive it.
    return std::make_unique<StabilizationScheduler>(debounce, observationInterval, 3, 4, logger.get(),
                                                    executor, timer);
}

std::shared_ptr<BrokerStagingService> CapturePipelineFixture::makeStagingService() {
    return std::make_shared<BrokerStagingService>(paths, sources(), *stagedCandidates,
                                                  BookmarkAccessManager(), CandidateClassifier(),
                                                  *healthEvents, logger, clock, uuids);
}

std::shared_ptr<WatchCoordinator> CapturePipelineFixture::makeCoordinator(
    StabilizationScheduler& scheduler, std::shared_ptr<WatchBackend> backend,
    WatchCoordinator::StableCandidateHandler snapshotIngestor,
    WatchCoordinator::StableCandidateHandler handler, Executor& executor, const FileManager& fileManager) {
    return WatchCoordinator::create(sources(), *healthEvents, WatchBaselineRepository(*storage), logger,
                                    BookmarkAccessManager(), CandidateClassifier(), scheduler,
                                    std::move(snapshotIngestor), std::move(backend), std::move(handler),
                                    clock, uuids, executor, fileManager);
}

std::shared_ptr<WatchCoordinator> CapturePipelineFixture::makeBrokerCoordinator(
    StabilizationScheduler& scheduler, std::shared_ptr<WatchBackend> backend,
    std::shared_ptr<BrokerStagingService> staging) {
    auto coordinator = makeCoordinator(
        scheduler, std::move(backend),
        [](const RecoverySource&, const std::filesystem::path&, std::stop_token) {
            // Throws so that a candidate sent down the direct ingest path cannot pass for one that
            // was staged.
            throw std::logic_error("the broker's coordinator never ingests directly");
        },
        [staging](const RecoverySource& source, const std::filesystem::path& candidateURL, std::stop_token) {
            // The handler's copy of the shared pointer keeps the staging service alive as long as
            // the handler exists. The stop token is ignored, so a staging call runs to its end.
            staging->stageWatchedCandidate(source, candidateURL);
        });
    // As the container wires them: what waits for room is offered again once it may fit.
    staging->offerPassedOverVersionsThrough(coordinator);
    return coordinator;
}

}  // namespace inkvault::testing
