#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/capture/StabilizationScheduler.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "InkvaultCore/watch/BrokerStagingService.hpp"
#include "InkvaultCore/watch/WatchBackend.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/Date.hpp"
#include "platform/Executor.hpp"
#include "platform/Timer.hpp"
#include "platform/UUID.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// The name the helper application claims staged rows with.
inline constexpr const char* helperName = "InkvaultMonitor";

/// What the helper application does with the staging queue, through the framework's API: claim the
/// oldest waiting row, ingest it, then mark it ingested with the returned hash; after a failure,
/// requeue it with the error's description when the failure may pass, else mark it failed; until no
/// row can be claimed. Returns how many rows it claimed.
std::size_t drainStagingQueue(const StagedCandidateRepository& queue, SnapshotIngestor& ingestor,
                              const Clock& clock, const std::string& claimedBy = helperName);

/// Everything the capture side of the system needs, on one temporary folder: a home folder (`HOME`
/// points at it), a prepared storage root with its metadata store and runtime log, the repositories,
/// a clock that moves only when told and predictable identifiers. The watch side's services are built
/// on demand with the fixture's collaborators, so a test adds only what it exercises; the helper
/// application's side is the snapshot ingestor and `drainStagingQueue`.
struct CapturePipelineFixture {
    TemporaryDirectory folder;
    ScopedEnvironmentVariable home{"HOME", (folder / "home").string()};
    StoragePaths paths{folder / "Inkvault"};
    std::shared_ptr<RuntimeDiagnosticsLogger> logger;
    std::unique_ptr<MetadataStore> storage;
    ManualClock clock;
    SequentialUUIDSource uuids;
    std::optional<RecoverySourceRepository> sourceRepository;
    std::optional<HealthEventRepository> healthEvents;
    std::optional<StagedCandidateRepository> stagedCandidates;
    /// The helper application's ingestor over the fixture's store, log, clock and identifiers, with
    /// the product's preview limit and the real sleeper.
    std::unique_ptr<SnapshotIngestor> ingestor;

    CapturePipelineFixture();

    MetadataStore& store() { return *storage; }
    const RecoverySourceRepository& sources() const { return *sourceRepository; }

    /// A folder below the fixture's folder, created.
    std::filesystem::path makeFolder(const std::string& name) const;

    /// Saves an enabled, confirmed source for the folder (reached by its path; with `bookmarked`,
    /// through bookmark data of the folder, which needs a security scope) and returns it. Each
    /// source is created one second after the previous one, so sources list in creation order.
    RecoverySource addSource(const std::filesystem::path& folder,
                             RecoverySourceType type = RecoverySourceType::customFolder,
                             bool bookmarked = false);
    /// Replaces the stored source with `source` as given.
    void saveSource(const RecoverySource& source) { sources().save(source); }
    RecoverySource reload(const UUID& sourceID) const;

    std::vector<RuntimeLogEntry> log() const { return readRuntimeLog(logger->logFileURL()); }
    std::vector<RuntimeLogEntry> log(const std::string& category) const {
        return readRuntimeLog(logger->logFileURL(), category);
    }
    std::vector<HealthEvent> events() const;
    /// The queue's rows waiting to be claimed, oldest first.
    std::vector<StagedCandidate> staged() const;
    /// The queue's rows of one status, oldest first.
    std::vector<StagedCandidate> queue(StagedCandidateStatus status) const {
        return stagedCandidates->candidates(status);
    }
    /// Histories, snapshots, blob references and previews.
    HistoryRepository histories() { return HistoryRepository(*storage, uuids); }
    CaptureAttemptRepository attempts() { return CaptureAttemptRepository(*storage, clock, uuids); }

    /// An ingestor like `ingestor` over another connection to the fixture's database, as the helper
    /// application, another process, has its own.
    std::unique_ptr<SnapshotIngestor> makeIngestor(MetadataStore& database);
    /// `drainStagingQueue` with the fixture's queue, ingestor and clock.
    std::size_t drainStagingQueue(const std::string& claimedBy = helperName) {
        return testing::drainStagingQueue(*stagedCandidates, *ingestor, clock, claimedBy);
    }

    /// A scheduler with the given timings, 3 observations per attempt, 4 retries and the
    /// fixture's log, running on the given executor and timer.
    std::unique_ptr<StabilizationScheduler> makeScheduler(Seconds debounce, Seconds observationInterval,
                                                          Executor& executor = ThreadPoolExecutor::shared(),
                                                          Timer& timer = SystemTimer::shared());
    std::shared_ptr<BrokerStagingService> makeStagingService();
    std::shared_ptr<WatchCoordinator> makeCoordinator(
        StabilizationScheduler& scheduler, std::shared_ptr<WatchBackend> backend,
        WatchCoordinator::StableCandidateHandler snapshotIngestor,
        WatchCoordinator::StableCandidateHandler handler = {},
        Executor& executor = ThreadPoolExecutor::shared(),
        const FileManager& fileManager = FileManager::defaultManager());
    /// A coordinator whose stable candidates go to `staging` (the broker's coordinator), which offers
    /// it again what it left for room, as the container wires them.
    std::shared_ptr<WatchCoordinator> makeBrokerCoordinator(StabilizationScheduler& scheduler,
                                                            std::shared_ptr<WatchBackend> backend,
                                                            std::shared_ptr<BrokerStagingService> staging);
};

}  // namespace inkvault::testing
