#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/UUID.hpp"
#include "tests/capture/FakeSleeper.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// The real file manager with hooks, so a test can let another writer act, remove a file or fail
/// the call at that moment.
class HookedFileManager final : public FileManager {
  public:
    /// Runs once the file system has answered whether the item exists, before the answer is returned.
    std::function<void(const std::filesystem::path&)> afterFileExists;
    /// Runs before the folder is created.
    std::function<void(const std::filesystem::path&)> beforeCreateDirectory;

    bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr) const override;
    void createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories) const override;
};

/// A storage root in a temporary folder with every collaborator of a `SnapshotIngestor`, a watched
/// folder, a clock that stands still, predictable identifiers (one sequence for everything) and a
/// sleeper that takes no time. The blob store asks `blobFiles` whether blobs exist; the classifier
/// sees the managed-artifact marker on the files in `markedFiles`.
struct IngestorFixture {
    TemporaryDirectory folder;
    StoragePaths paths{folder / "Inkvault"};
    std::filesystem::path watchedFolder = folder / "Recovery";
    ManualClock clock;
    SequentialUUIDSource uuids;
    FakeSleeper sleeper{&clock};
    HookedFileManager blobFiles;
    std::set<std::filesystem::path> markedFiles;
    std::shared_ptr<RuntimeDiagnosticsLogger> logger;
    std::unique_ptr<MetadataStore> store;
    std::unique_ptr<RawDatabase> raw;
    std::unique_ptr<SnapshotIngestor> ingestor;

    IngestorFixture();

    /// A new ingestor over `database` with `identifiers` (the fixture's store and identifiers when
    /// null), as another process builds one. With `files`, the ingestor, its staging manager and
    /// its blob store reach every file through it.
    std::unique_ptr<SnapshotIngestor> makeIngestor(MetadataStore* database = nullptr,
                                                   UUIDSource* identifiers = nullptr,
                                                   const FileManager* files = nullptr);

    /// A new, enabled source of the watched folder (stored through the repository).
    RecoverySource addSource(RecoverySourceType type = RecoverySourceType::wordAutoRecoverySuggested);
    std::optional<RecoverySource> source(const UUID& id);

    /// Writes a file into the watched folder and returns its path.
    std::filesystem::path writeCandidate(std::string_view name, std::string_view content);

    /// Writes `Staging/<new UUID>.<extension>` as the broker does and returns its queue row (status
    /// `ingesting`, as claimed), also inserted into the queue table.
    StagedCandidate stage(const RecoverySource& source, std::string_view originalName,
                          std::string_view content, std::optional<Date> observedMtime = std::nullopt);

    std::vector<std::string> rows(const std::string& sql) { return raw->column(sql); }
    std::string scalar(const std::string& sql) { return raw->scalar(sql); }
    std::vector<std::string> dump(const std::string& table, const std::vector<std::string>& columns) {
        return raw->dump(table, columns);
    }
    /// The names in `Staging`, sorted.
    std::vector<std::string> stagingNames() const;
    std::vector<RuntimeLogEntry> logEntries(std::string_view category) const {
        return readRuntimeLog(logger->logFileURL(), category);
    }
};

/// Runs `helper` in a forked process that stands for a helper application killed in the middle of
/// its work: `helper` calls `stopHere` where it is to die, which tells this process and waits there
/// for good; this process then kills it (SIGKILL) and reaps it. True when the child got to
/// `stopHere`, false when it ended before.
bool killHelperWhereItStops(const std::function<void(const std::function<void()>& stopHere)>& helper);

/// A text literal in SQL's quoted form.
inline std::string sqlText(const std::string& text) {
    return "'" + text + "'";
}

/// The text of `uuid(n)`.
inline std::string idText(std::uint8_t n) {
    return uuid(n).uuidString();
}

/// The fixture clock's start, as the database stores it.
inline constexpr const char* t0 = "1800000000.0";

}  // namespace inkvault::testing
