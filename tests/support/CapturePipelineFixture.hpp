#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/capture/CandidateClassifier.hpp"
#include "InkvaultCore/capture/StabilizationScheduler.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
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
#include "platform/Sleeper.hpp"
#include "platform/UUID.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// One entry of the runtime log, read back.
struct RuntimeLogEntry {
    std::string severity;
    std::string category;
    std::string message;
    std::map<std::string, std::string> details;
};

/// The entries of a runtime log, in order. Detail values are split at " key=" (keys are lower snake
/// case), which holds for the values tests write.
std::vector<RuntimeLogEntry> readRuntimeLog(const std::filesystem::path& logFileURL);

/// Everything the capture side of the system needs, on one temporary folder: a home folder (`HOME`
/// points at it), a prepared storage root with its metadata store and runtime log, the repositories,
/// a clock that moves only when told and predictable identifiers. Services are built on demand with
/// the fixture's collaborators, so a test adds only what it exercises.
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
    std::vector<RuntimeLogEntry> log(const std::string& category) const;
    std::vector<HealthEvent> events() const;
    std::vector<StagedCandidate> staged() const;

    /// A scheduler with the given timings (seconds), 3 observations per attempt, 4 retries and the
    /// fixture's log.
    std::unique_ptr<StabilizationScheduler> makeScheduler(double debounceSeconds, double observationSeconds,
                                                          Sleeper& sleeper = SystemSleeper::shared());
    std::shared_ptr<BrokerStagingService> makeStagingService();
    std::shared_ptr<WatchCoordinator> makeCoordinator(
        StabilizationScheduler& scheduler, std::shared_ptr<WatchBackend> backend,
        WatchCoordinator::StableCandidateHandler snapshotIngestor,
        WatchCoordinator::StableCandidateHandler handler = {});
    /// A coordinator whose stable candidates go to `staging` (the broker's coordinator).
    std::shared_ptr<WatchCoordinator> makeBrokerCoordinator(StabilizationScheduler& scheduler,
                                                            std::shared_ptr<WatchBackend> backend,
                                                            std::shared_ptr<BrokerStagingService> staging);
};

}  // namespace inkvault::testing
