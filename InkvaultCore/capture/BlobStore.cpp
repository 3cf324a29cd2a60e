#include "InkvaultCore/capture/BlobStore.hpp"

#include <cerrno>
#include <system_error>

#include "platform/Errors.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {

BlobStore::BlobStore(StoragePaths storagePaths, const Clock& clock, const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)), clock_(&clock), fileManager_(&fileManager) {}

ContentHash BlobStore::hashFile(const std::filesystem::path& fileURL) const {
    const FileDigest digest = sha256OfFile(fileURL);
    return {hexDigest(digest.digest), digest.byteSize};
}

BlobStoreResult BlobStore::storeStagedFile(const std::filesystem::path& fileURL, std::string_view sha256,
                                           std::int64_t byteSize) const {
    // The hash names a path inside the store, so only a real digest text may form one.
    if (!isHexDigest(sha256)) {
        throw posixError(EINVAL, "not a SHA-256 content hash: " + std::string(sha256));
    }
    const std::filesystem::path blobURL = storagePaths_.blobURL(sha256);
    BlobStoreResult result;
    result.reference = BlobReference{
        .sha256 = std::string(sha256),
        .byteSize = byteSize,
        .relativePath = StoragePaths::relativeBlobPath(sha256),
        .integrityStatus = "present",
        .createdAt = clock_->now(),
    };

    fileManager_->createDirectory(blobURL.parent_path(), true);
    if (fileManager_->fileExists(blobURL)) {
        std::error_code ignored;
        std::filesystem::remove(fileURL, ignored);
        result.wasNewBlob = false;
        return result;
    }
    moveItemWithoutReplacing(fileURL, blobURL);
    result.wasNewBlob = true;
    return result;
}

}  // namespace inkvault
