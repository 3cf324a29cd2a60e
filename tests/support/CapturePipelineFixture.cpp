#include "tests/support/CapturePipelineFixture.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "platform/FileManager.hpp"

namespace inkvault::testing {
namespace {

bool startsDetail(const std::string& text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_')) {
        ++end;
    }
    return end > at && end < text.size() && text[end] == '=';
}

std::map<std::string, std::string> parseDetails(const std::string& line) {
    std::map<std::string, std::string> details;
    std::size_t position = 2;  // after the two leading spaces
    while (position < line.size()) {
        const std::size_t equals = line.find('=', position);
        const std::string key = line.substr(position, equals - position);
        std::size_t end = equals + 1;
        while (end < line.size() && !(line[end] == ' ' && startsDetail(line, end + 1))) {
            ++end;
        }
        details[key] = line.substr(equals + 1, end - equals - 1);
        position = end + 1;
    }
    return details;
}

}  // namespace

std::vector<RuntimeLogEntry> readRuntimeLog(const std::filesystem::path& logFileURL) {
    std::ifstream stream(logFileURL);
    std::vector<RuntimeLogEntry> entries;
    std::string line;
    while (std::getline(stream, line)) {
        if (line.starts_with("  ")) {
            if (!entries.empty()) {
                entries.back().details = parseDetails(line);
            }
            continue;
        }
        // "[time] [process] [SEVERITY] [category] message"
        std::vector<std::string> fields;
        std::size_t position = 0;
        for (int field = 0; field < 4; ++field) {
            const std::size_t open = line.find('[', position);
            const std::size_t close = line.find(']', open);
            if (open == std::string::npos || close == std::string::npos) {
                throw std::runtime_error("unreadable runtime log line: " + line);
            }
            fields.push_back(line.substr(open + 1, close - open - 1));
            position = close + 1;
        }
        entries.push_back({fields[2], fields[3], line.substr(position + 1), {}});
    }
    return entries;
}

CapturePipelineFixture::CapturePipelineFixture() {
    std::filesystem::create_directories(folder / "home");
    paths.prepareDirectories(FileManager::defaultManager());
    logger = std::make_shared<RuntimeDiagnosticsLogger>(paths.logsDirectory());
    storage = std::make_unique<MetadataStore>(paths.metadataDatabaseURL(), logger);
    sourceRepository.emplace(*storage, clock, uuids);
    healthEvents.emplace(*storage, logger);
    stagedCandidates.emplace(*storage);
}

std::filesystem::path CapturePipelineFixture::makeFolder(const std::string& name) const {
    const auto path = folder / name;
    std::filesystem::create_directories(path);
    return path;
}

RecoverySource CapturePipelineFixture::addSource(const std::filesystem::path& sourceFolder,
                                                 RecoverySourceType type, bool bookmarked) {
    clock.advance(1);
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

std::vector<RuntimeLogEntry> CapturePipelineFixture::log(const std::string& category) const {
    std::vector<RuntimeLogEntry> matching;
    for (auto& entry : log()) {
        if (entry.category == category) {
            matching.push_back(std::move(entry));
        }
    }
    return matching;
}

std::vector<HealthEvent> CapturePipelineFixture::events() const {
    auto events = healthEvents->recentEvents(1000);
    std::reverse(events.begin(), events.end());
    return events;
}

std::vector<StagedCandidate> CapturePipelineFixture::staged() const {
    return stagedCandidates->candidates(StagedCandidateStatus::staged);
}

std::unique_ptr<StabilizationScheduler> CapturePipelineFixture::makeScheduler(double debounceSeconds,
                                                                              double observationSeconds,
                                                                              Sleeper& sleeper) {
    return std::make_unique<StabilizationScheduler>(debounceSeconds, observationSeconds, 3, 4, logger.get(),
                                                    sleeper);
}

std::shared_ptr<BrokerStagingService> CapturePipelineFixture::makeStagingService() {
    return std::make_shared<BrokerStagingService>(paths, sources(), *stagedCandidates,
                                                  BookmarkAccessManager(), CandidateClassifier(),
                                                  *healthEvents, logger, clock, uuids);
}

std::shared_ptr<WatchCoordinator> CapturePipelineFixture::makeCoordinator(
    StabilizationScheduler& scheduler, std::shared_ptr<WatchBackend> backend,
    WatchCoordinator::StableCandidateHandler snapshotIngestor,
    WatchCoordinator::StableCandidateHandler handler) {
    return WatchCoordinator::create(sources(), *healthEvents, logger, BookmarkAccessManager(),
                                    CandidateClassifier(), scheduler, std::move(snapshotIngestor),
                                    std::move(backend), std::move(handler), clock, uuids);
}

std::shared_ptr<WatchCoordinator> CapturePipelineFixture::makeBrokerCoordinator(
    StabilizationScheduler& scheduler, std::shared_ptr<WatchBackend> backend,
    std::shared_ptr<BrokerStagingService> staging) {
    return makeCoordinator(
        scheduler, std::move(backend),
        [](const RecoverySource&, const std::filesystem::path&, std::stop_token) {
            throw std::logic_error("the broker's coordinator never ingests directly");
        },
        [staging](const RecoverySource& source, const std::filesystem::path& candidateURL, std::stop_token) {
            staging->stageWatchedCandidate(source, candidateURL);
        });
}

}  // namespace inkvault::testing
