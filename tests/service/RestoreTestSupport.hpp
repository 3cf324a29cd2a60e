#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "InkvaultCore/capture/BlobStore.hpp"
#include "InkvaultCore/service/RestoreService.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/FileManager.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// 2024-03-05 14:07:30 UTC, the capture time of the snapshots the fixture stores.
inline constexpr double restoreCaptureTime = 1709647650.0;

/// A prepared storage root with its store, in which a test stores blobs and their references and
/// gets a restore service over them.
struct RestoreStorageFixture {
    TemporaryDirectory folder;
    StoragePaths paths{folder / "Inkvault"};
    std::shared_ptr<RuntimeDiagnosticsLogger> logger;
    std::unique_ptr<MetadataStore> store;

    RestoreStorageFixture() {
        paths.prepareDirectories(FileManager::defaultManager());
        logger = std::make_shared<RuntimeDiagnosticsLogger>(paths.logsDirectory());
        store = openStore();
    }

    /// Another connection to the fixture's database.
    std::unique_ptr<MetadataStore> openStore() const {
        return std::make_unique<MetadataStore>(paths.metadataDatabaseURL(), logger);
    }

    /// A service that records damaged blob files as the container's does.
    RestoreService service() { return service(*store); }
    RestoreService service(MetadataStore& metadataStore,
                           const FileManager& files = FileManager::defaultManager()) const {
        return RestoreService(paths, HistoryRepository(metadataStore), BlobStore(paths), files,
                              HealthEventRepository(metadataStore, logger), logger);
    }

    /// Stores `content` as a blob file with its `blob_ref` row and returns a snapshot of it, taken
    /// at `restoreCaptureTime`.
    SnapshotRecord storeSnapshot(const std::string& content, const std::string& fileName = "Report.asd",
                                 const std::string& sourceKind = "wordRecoveryFile",
                                 const std::string& integrityStatus = "present", UUID id = UUID::random()) {
        const std::string hash = sha256Hex(content);
        writeFile(paths.blobURL(hash), content);
        HistoryRepository(*store).ensureBlobReference(BlobReference{
            .sha256 = hash,
            .byteSize = static_cast<std::int64_t>(content.size()),
            .relativePath = StoragePaths::relativeBlobPath(hash),
            .integrityStatus = integrityStatus,
            .createdAt = Date(restoreCaptureTime),
        });
        return SnapshotRecord{
            .id = id,
            .historyID = UUID::random(),
            .blobSHA256 = hash,
            .sourceID = UUID::random(),
            .sourceKind = sourceKind,
            .fileName = fileName,
            .acceptedAt = Date(restoreCaptureTime),
            .observedSourceModificationAt = std::nullopt,
            .byteSize = static_cast<std::int64_t>(content.size()),
            .ingestVersion = "1",
        };
    }
};

}  // namespace inkvault::testing
