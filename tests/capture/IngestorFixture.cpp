#include "tests/capture/IngestorFixture.hpp"

#include <algorithm>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SHA256.hpp"

namespace inkvault::testing {

bool HookedFileManager::fileExists(const std::filesystem::path& path, bool* isDirectory) const {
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
    ingestor = makeIngestor();
}

std::unique_ptr<SnapshotIngestor> IngestorFixture::makeIngestor(MetadataStore* database,
                                                                UUIDSource* identifiers) {
    MetadataStore& metadata = database != nullptr ? *database : *store;
    UUIDSource& ids = identifiers != nullptr ? *identifiers : uuids;
    return std::make_unique<SnapshotIngestor>(
        metadata, RecoverySourceRepository(metadata, clock, ids), HistoryRepository(metadata, ids),
        CaptureAttemptRepository(metadata, clock, ids), HealthEventRepository(metadata, logger), logger,
        StagingManager(paths, ids), BlobStore(paths, clock, blobFiles),
        CandidateClassifier([this](const std::filesystem::path& path) { return markedFiles.contains(path); }),
        BindingEngine(), PreviewExtractor(12'000, clock), paths, clock, ids, sleeper);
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
    std::string name = uuids.next().uuidString();
    if (const std::string extension = pathExtension(originalName); !extension.empty()) {
        name += "." + extension;
    }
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

std::vector<std::string> IngestorFixture::stagingNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(paths.stagingDirectory())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<LogEntry> IngestorFixture::logEntries(std::string_view category) const {
    std::vector<LogEntry> entries;
    const auto lines = readLines(paths.logsDirectory() / "runtime.log");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // "[time] [process] [SEVERITY] [category] message"
        const std::string& line = lines[i];
        std::size_t position = 0;
        std::vector<std::string> fields;
        for (int field = 0; field < 4; ++field) {
            const auto open = line.find('[', position);
            const auto close = line.find("] ", open);
            if (open != position || close == std::string::npos) {
                throw std::runtime_error("not a runtime-log entry: " + line);
            }
            fields.push_back(line.substr(open + 1, close - open - 1));
            position = close + 2;
        }
        LogEntry entry{fields[2], fields[3], line.substr(position), ""};
        if (i + 1 < lines.size() && lines[i + 1].starts_with("  ")) {
            entry.details = lines[++i];
        }
        if (entry.category == category) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::string sha256Hex(std::string_view text) {
    return hexDigest(SHA256::hash(bytesOf(text)));
}

void setModificationTime(const std::filesystem::path& path, Date date) {
    const timespec times[2] = {{static_cast<time_t>(date.timeIntervalSince1970()), 0},
                               {static_cast<time_t>(date.timeIntervalSince1970()), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat failed for " + path.string());
    }
}

}  // namespace inkvault::testing
