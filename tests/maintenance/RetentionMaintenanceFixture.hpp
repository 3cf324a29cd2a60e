#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/Sleeper.hpp"
#include "platform/UUID.hpp"
#include "tests/support/RuntimeLogReader.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// A prepared storage root with its store and runtime log, a clock that stands still at `now`,
/// predictable identifiers for the service's events, and helpers that plant rows (through a raw
/// connection) and blob files with the times a test needs.
struct RetentionMaintenanceFixture {
    static constexpr double day = 86'400;

    TemporaryDirectory folder;
    StoragePaths paths{folder / "Inkvault"};
    std::shared_ptr<RuntimeDiagnosticsLogger> logger;
    std::unique_ptr<MetadataStore> store;
    std::unique_ptr<RawDatabase> raw;
    ManualClock clock;
    SequentialUUIDSource uuids;
    Date now = clock.now();
    std::unique_ptr<RetentionMaintenanceService> service;

    RetentionMaintenanceFixture();

    /// A service over `database` (the fixture's store when null), as another process builds one,
    /// pausing through `sleeper` and reaching the files through `files`.
    std::unique_ptr<RetentionMaintenanceService> makeService(
        MetadataStore* database = nullptr, Sleeper& sleeper = SystemSleeper::shared(),
        const FileManager& files = FileManager::defaultManager());

    AppSettings settings() const;
    void saveSettings(const AppSettings& settings) const;

    /// Planted rows; each returns the new row's identifier text. Ages are seconds before `now`.
    std::string addAttempt(double age);
    std::string addEvent(double age, const std::string& eventType = "planted");
    std::string addOperation(const std::string& status, double age, const std::string& snapshotID = "none");
    std::string addHistory();
    /// A snapshot of `historyID` using the blob of `contents`; the blob reference (created `age`
    /// before now) and file are added when missing (the file only with `withFile`).
    std::string addSnapshot(const std::string& historyID, const std::string& contents, double age,
                            bool withFile = true);
    /// `count` snapshots of `historyID` accepted `age` before now (the oldest first, a millisecond
    /// apart), each with its own blob reference (no file) and binding evidence.
    void addSnapshots(const std::string& historyID, int count, double age);
    /// A `blob_ref` row for `contents`, created `age` before now; returns its hash.
    std::string addBlobReference(const std::string& contents, double age, bool withFile = true);
    /// The blob file of `contents` at its place under `Blobs`; returns its hash.
    std::string writeBlobFile(const std::string& contents);

    std::filesystem::path blobURL(const std::string& sha256) const { return paths.blobURL(sha256); }
    /// Every regular file under `Blobs`, relative to it, sorted.
    std::vector<std::string> blobFiles() const;
    std::int64_t count(const std::string& table) {
        return std::stoll(raw->scalar("SELECT COUNT(*) FROM " + table));
    }
    std::vector<std::string> rows(const std::string& sql) { return raw->column(sql); }
    /// The stored events of a type, oldest first.
    std::vector<HealthEvent> events(const std::string& eventType);
    std::vector<RuntimeLogEntry> log(std::string_view category) const {
        return readRuntimeLog(logger->logFileURL(), category);
    }

  private:
    std::string nextID();
    int planted_ = 0;
};

/// The text of a time as the store keeps it (seconds since 1970).
std::string sqlTime(Date date);

}  // namespace inkvault::testing
