#pragma once

#include <cstdint>
#include <mutex>
#include <stop_token>

#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// How large the store is and when maintenance last ran, for the settings screen and the command
/// line's maintenance commands. `load()` reads figures from the database; `scanBlobStoreNow` walks
/// the `Blobs` folder and counts what is really on disk, so a caller can set the referenced blobs
/// beside the files present. It only reads: neither the database nor any file is changed.
///
/// Any thread may call it. Walks of the blob folder run one at a time; `load()` takes no lock of
/// its own and makes its reads one after another without a transaction, so with another process
/// writing meanwhile its figures may come from slightly different moments.
class MaintenanceStatsService {
  public:
    /// `fileManager` walks the blob folder (the real file system's unless a test stands in).
    MaintenanceStatsService(StoragePaths storagePaths, MetadataStore& metadataStore,
                            AppSettingsRepository appSettingsRepository,
                            CaptureAttemptRepository captureAttemptRepository,
                            HistoryRepository historyRepository,
                            const FileManager& fileManager = FileManager::defaultManager());

    /// The settings' maintenance times, the number of capture attempts, the blob references' count
    /// and total size and the estimated database size, read in that order. Any store error is
    /// thrown unchanged; no partial figures are returned.
    MaintenanceStats load();

    /// The database's page size times its page count; a figure that cannot be read counts as 0.
    std::int64_t estimatedMetadataDatabaseBytes();

    /// Counts every regular file under `Blobs` at any depth, referenced or not, and sums the sizes,
    /// without reading any content. Hidden items are left out (hidden folders are not entered),
    /// symbolic links are neither counted nor followed, and a folder that cannot be listed is
    /// passed over. An item that disappears between being listed and being examined (a concurrent
    /// compaction) is not counted; any other error examining an item is thrown. A missing `Blobs`
    /// folder gives an empty result. `scannedAt` is `now`. A stop requested through `stopToken`
    /// ends the walk before the next item with `CancellationError`.
    BlobStoreScanResult scanBlobStoreNow(Date now, std::stop_token stopToken = {});

  private:
    const StoragePaths storagePaths_;
    MetadataStore& metadataStore_;
    const AppSettingsRepository appSettingsRepository_;
    const CaptureAttemptRepository captureAttemptRepository_;
    HistoryRepository historyRepository_;
    const FileManager& fileManager_;
    std::mutex scanMutex_;  // one walk of the blob folder at a time
};

}  // namespace inkvault
