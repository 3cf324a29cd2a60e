#include "InkvaultCore/maintenance/MaintenanceStatistics.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "platform/Cancellation.hpp"

namespace inkvault {

namespace {

/// The status of a listed item itself (a symbolic link is not followed), or nothing when the item
/// is gone by now: it was removed, or a folder on its path was, after the listing.
std::optional<FileStatus> statusOfListedItem(const FileManager& files, const std::filesystem::path& path) {
    try {
        return files.itemStatus(path);
    } catch (const std::system_error& error) {
        // The second code arises when a folder on the path has been replaced by something that is
        // not a folder. Other errors, such as denied access, are rethrown and end the scan.
        if (error.code() == std::errc::no_such_file_or_directory ||
            error.code() == std::errc::not_a_directory) {
            return std::nullopt;
        }
        throw;
    }
}

// No row, or a null in the column of the first row, gives 0.
std::int64_t firstInteger(const std::vector<SQLiteRow>& rows, std::string_view column) {
    return rows.empty() ? 0 : rows.front().int64(column).value_or(0);
}

}  // namespace

MaintenanceStatsService::MaintenanceStatsService(StoragePaths storagePaths, MetadataStore& metadataStore,
                                                 AppSettingsRepository appSettingsRepository,
                                                 CaptureAttemptRepository captureAttemptRepository,
                                                 HistoryRepository historyRepository,
                                                 const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)),
      metadataStore_(metadataStore),
      appSettingsRepository_(std::move(appSettingsRepository)),
      captureAttemptRepository_(std::move(captureAttemptRepository)),
      historyRepository_(std::move(historyRepository)),
      fileManager_(fileManager) {}

MaintenanceStats MaintenanceStatsService::load() {
    const AppSettings settings = appSettingsRepository_.load();
    const std::int64_t captureAttemptCount = captureAttemptRepository_.count();
    const BlobReferenceStats blobReferenceStats = historyRepository_.blobReferenceStats();
    const std::int64_t databaseBytes = estimatedMetadataDatabaseBytes();
    return MaintenanceStats{
        .estimatedMetadataDatabaseBytes = databaseBytes,
        .blobReferenceStats = blobReferenceStats,
        .captureAttemptCount = captureAttemptCount,
        .lastMaintenanceAt = settings.lastMaintenanceAt,
        .lastBlobCompactionAt = settings.lastBlobCompactionAt,
    };
}

// Multiplies page size by page count: 4096 bytes times 250 pages gives 1,024,000. Unused pages
// inside the database file are included, a separate write-ahead log is not. If either value is
// missing the result is 0.
std::int64_t MaintenanceStatsService::estimatedMetadataDatabaseBytes() {
    const std::int64_t pageSize = firstInteger(metadataStore_.query("PRAGMA page_size;"), "page_size");
    const std::int64_t pageCount = firstInteger(metadataStore_.query("PRAGMA page_count;"), "page_count");
    return pageSize * pageCount;
}

BlobStoreScanResult MaintenanceStatsService::scanBlobStoreNow(Date now, std::stop_token stopToken) {
    // Scans run one after another; a waiting caller then does its own full walk rather than
    // sharing the earlier result.
    const std::lock_guard lock(scanMutex_);
    // The scan time is the one the caller passed in, not the moment the walk ends.
    BlobStoreScanResult result{.blobFileCount = 0, .totalBytes = 0, .scannedAt = now};
    // A folder that cannot be listed, the `Blobs` folder itself included, is passed over.
    fileManager_.enumerateDirectory(storagePaths_.blobsDirectory(), /*skipsHiddenFiles=*/true,
                                    [&](const std::filesystem::path& item) {
                                        // Checked for each item, so a stop ends even a long walk
                                        // early. The exception discards the partial totals.
                                        throwIfStopRequested(stopToken);
                                        const auto status = statusOfListedItem(fileManager_, item);
                                        // Folders, symbolic links and items that vanished after
                                        // being listed add neither to the count nor to the bytes.
                                        if (status && status->isRegularFile()) {
                                            result.blobFileCount += 1;
                                            result.totalBytes += status->size;
                                        }
                                        return DirectoryWalkStep::proceed;
                                    });
    return result;
}

}  // namespace inkvault
