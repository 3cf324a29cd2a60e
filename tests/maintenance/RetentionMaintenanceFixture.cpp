/*
 * Builds an on-disk store for the retention tests and fills it with rows and files of chosen ages.
 * The constructor sets up directories, logger, store, a second raw connection and a service; the
 * planting helpers then write SQL through that raw connection, so a test can choose times and
 * statuses without going through the repositories. Planted times count back from the same `now`,
 * and identifiers build on one counter. A history has to be planted before its snapshots, while
 * blob references come into being along with them.
 */
#include "tests/maintenance/RetentionMaintenanceFixture.hpp"

#include <algorithm>
#include <cstdio>

#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"

namespace inkvault::testing {

std::string sqlTime(Date date) {
    char text[64];
    // Seventeen significant digits reproduce a double exactly, so a row planted right at a cut-off
    // is not shifted to either side by its text form.
    std::snprintf(text, sizeof text, "%.17g", date.timeIntervalSince1970());
    return text;
}

RetentionMaintenanceFixture::RetentionMaintenanceFixture() {
    // The directories come first because the logger and the database both open files beneath them.
    // `makeService()` comes last because it dereferences `store`.
    paths.prepareDirectories(FileManager::defaultManager());
    logger = std::make_shared<RuntimeDiagnosticsLogger>(paths.logsDirectory(), FileManager::defaultManager(),
                                                        clock);
    store = std::make_unique<MetadataStore>(paths.metadataDatabaseURL(), logger);
    raw = std::make_unique<RawDatabase>(paths.metadataDatabaseURL());
    service = makeService();
}

std::unique_ptr<RetentionMaintenanceService> RetentionMaintenanceFixture::makeService(MetadataStore* database,
                                                                                      Sleeper& sleeper,
                                                                                      const FileManager& files) {
    // The service and its repositories all get this one store, so a child process that passes its
    // own never reaches the fixture's connection through them.
    MetadataStore& metadata = database != nullptr ? *database : *store;
    return std::make_unique<RetentionMaintenanceService>(
        paths, metadata, AppSettingsRepository(metadata, clock), HealthEventRepository(metadata, logger),
        logger, CaptureAttemptRepository(metadata, clock, uuids), HistoryRepository(metadata, uuids),
        RecoveryOperationRepository(metadata, clock, uuids), clock, uuids, sleeper, files);
}

AppSettings RetentionMaintenanceFixture::settings() const {
    return AppSettingsRepository(*store, clock).load();
}

void RetentionMaintenanceFixture::saveSettings(const AppSettings& settings) const {
    AppSettingsRepository(*store, clock).save(settings);
}

std::string RetentionMaintenanceFixture::nextID() {
    ++planted_;
    UUID::Bytes bytes{};
    // Identifiers differ only in the last two bytes, which hold the counter: row 300 (0x012C) ends
    // in 012C. They stay distinct for 65,535 calls.
    bytes[0] = 0xAA;
    bytes[14] = static_cast<std::uint8_t>(planted_ >> 8);
    bytes[15] = static_cast<std::uint8_t>(planted_);
    return UUID(bytes).uuidString();
}

std::string RetentionMaintenanceFixture::addAttempt(double age) {
    const std::string id = nextID();
    // The row's identifier doubles as its source, so no two planted attempts share one. A larger
    // `age` gives an earlier time.
    raw->exec(
        "INSERT INTO capture_attempt (id, source_id, candidate_path, classifier_version, first_seen_at, "
        "outcome) VALUES ('" +
        id + "', '" + id + "', '/r/a.asd', 'v1', " + sqlTime(now - age) + ", 'accepted');");
    return id;
}

std::string RetentionMaintenanceFixture::addEvent(double age, const std::string& eventType) {
    const std::string id = nextID();
    raw->exec("INSERT INTO health_event (id, event_type, severity, message, created_at) VALUES ('" + id +
              "', '" + eventType + "', 'info', 'planted', " + sqlTime(now - age) + ");");
    return id;
}

std::string RetentionMaintenanceFixture::addOperation(const std::string& status, double age,
                                                      const std::string& snapshotID) {
    const std::string id = nextID();
    // Without a snapshot the operation's own identifier fills the column, which keeps the value
    // distinct for each row.
    const std::string snapshot = snapshotID == "none" ? id : snapshotID;
    // `age` sets `updated_at`; `created_at` lies one second earlier, so the two columns can be
    // told apart.
    raw->exec(
        "INSERT INTO recovery_operation (id, snapshot_id, source_id, kind, status, message, created_at, "
        "updated_at) VALUES ('" +
        id + "', '" + snapshot + "', '" + id + "', 'restoreCopy', '" + status + "', 'planted', " +
        sqlTime(now - age - 1) + ", " + sqlTime(now - age) + ");");
    return id;
}

std::string RetentionMaintenanceFixture::addHistory() {
    const std::string id = nextID();
    raw->exec("INSERT INTO document_history (id, title, binding_state) VALUES ('" + id +
              "', 'Report', 'highConfidence');");
    return id;
}

std::string RetentionMaintenanceFixture::writeBlobFile(const std::string& contents) {
    const std::string sha256 = sha256Hex(contents);
    // The hash of the contents decides the path, so equal contents land in the same file.
    writeFile(paths.blobURL(sha256), contents);
    return sha256;
}

std::string RetentionMaintenanceFixture::addBlobReference(const std::string& contents, double age,
                                                          bool withFile) {
    const std::string sha256 = sha256Hex(contents);
    // A second call with the same contents leaves the first row alone, including its time: planted
    // at 9 days and then at 1 day, the reference stays 9 days old.
    raw->exec(
        "INSERT OR IGNORE INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at) "
        "VALUES ('" +
        sha256 + "', " + std::to_string(contents.size()) + ", '" + StoragePaths::relativeBlobPath(sha256) +
        "', 'present', " + sqlTime(now - age) + ");");
    if (withFile) {
        writeBlobFile(contents);
    }
    return sha256;
}

std::string RetentionMaintenanceFixture::addSnapshot(const std::string& historyID,
                                                     const std::string& contents, double age, bool withFile) {
    const std::string id = nextID();
    const std::string sha256 = addBlobReference(contents, age, withFile);
    raw->exec(
        "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, accepted_at, "
        "byte_size, ingest_version) VALUES ('" +
        id + "', '" + historyID + "', '" + sha256 + "', '" + id + "', 'wordRecoveryFile', 'Report.asd', " +
        sqlTime(now - age) + ", " + std::to_string(contents.size()) + ", 'v1');");
    // Takes the maximum over the history's rows rather than this row's time, so planting an older
    // snapshot after a newer one does not move the time back.
    raw->exec(
        "UPDATE document_history SET last_snapshot_at = (SELECT MAX(accepted_at) FROM snapshot WHERE "
        "history_id = '" +
        historyID + "') WHERE id = '" + historyID + "';");
    return id;
}

void RetentionMaintenanceFixture::addSnapshots(const std::string& historyID, int count, double age) {
    // Keeps the last eight hex digits, which contain the counter. For the first planted identifier
    // that is 00000001, giving snapshot 00000001-0000-4000-8000-000000000001 and a blob key of 8 +
    // 56 = 64 characters.
    const std::string group = nextID().substr(28);
    // Row `i` is accepted `i` milliseconds after `now - age`, so a higher `i` is newer. The second
    // statement scans the whole snapshot table and relies on OR IGNORE to skip references that
    // exist; the third is limited to this call's group, so earlier snapshots get no second
    // evidence row. `count` must be at least 1, since the recursion starts by emitting 1.
    raw->exec(
        "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, accepted_at, "
        "byte_size, ingest_version) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count) + ") SELECT '" + group + "-0000-4000-8000-' || printf('%012d', i), '" +
        historyID + "', printf('%s%056d', '" + group + "', i), '" + historyID +
        "', 'wordRecoveryFile', 'Report.asd', " + sqlTime(now - age) +
        " + i / 1000.0, 1, 'v1' FROM n;"
        "INSERT OR IGNORE INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at) "
        "SELECT blob_sha256, 1, substr(blob_sha256, 1, 2) || '/' || blob_sha256, 'present', accepted_at "
        "FROM snapshot;"
        "INSERT INTO binding_evidence (id, history_id, snapshot_id, confidence, method, reason_code) "
        "SELECT 'E' || id, history_id, id, 'highConfidence', 'lineageKey', 'same' FROM snapshot "
        "WHERE id LIKE '" +
        group + "-%';");
    raw->exec(
        "UPDATE document_history SET last_snapshot_at = (SELECT MAX(accepted_at) FROM snapshot WHERE "
        "history_id = '" +
        historyID + "') WHERE id = '" + historyID + "';");
}

std::vector<std::string> RetentionMaintenanceFixture::blobFiles() const {
    std::vector<std::string> files;
    // The directory iterator throws on a missing directory, so an absent folder is reported as no
    // files.
    if (!std::filesystem::exists(paths.blobsDirectory())) {
        return files;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(paths.blobsDirectory())) {
        // `is_regular_file` follows links, so a link to a file would count without the second
        // test.
        if (entry.is_regular_file() && !entry.is_symlink()) {
            files.push_back(entry.path().lexically_relative(paths.blobsDirectory()).string());
        }
    }
    // Directory iteration has no defined order; sorting makes the result comparable.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<HealthEvent> RetentionMaintenanceFixture::events(const std::string& eventType) {
    std::vector<HealthEvent> found;
    for (const HealthEvent& event : HealthEventRepository(*store).recentEvents(1000)) {
        if (event.eventType == eventType) {
            // Inserting at the front reverses the repository's order. Only the 1000 events it
            // returns are searched.
            found.insert(found.begin(), event);
        }
    }
    return found;
}

}  // namespace inkvault::testing
