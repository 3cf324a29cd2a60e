#include "InkvaultCore/capture/BlobStore.hpp"

#include <cerrno>
#include <system_error>

#include <unistd.h>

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

BlobReference BlobStore::newReference(std::string_view sha256, std::int64_t byteSize) const {
    // The hash names a path inside the store, so only a real digest text may form one.
    if (!isHexDigest(sha256)) {
        throw posixError(EINVAL, "not a SHA-256 content hash: " + std::string(sha256));
    }
    return BlobReference{
        .sha256 = std::string(sha256),
        .byteSize = byteSize,
        .relativePath = StoragePaths::relativeBlobPath(sha256),
        .integrityStatus = "present",
        .createdAt = clock_->now(),
    };
}

BlobStoreResult BlobStore::storeStagedFile(const std::filesystem::path& fileURL, std::string_view sha256,
                                           std::int64_t byteSize) const {
    BlobStoreResult result{newReference(sha256, byteSize), false};
    const std::filesystem::path blobURL = storagePaths_.blobURL(sha256);
    fileManager_->createDirectory(blobURL.parent_path(), true);
    if (fileManager_->fileExists(blobURL)) {
        std::error_code ignored;
        std::filesystem::remove(fileURL, ignored);
        return result;
    }
    moveItemWithoutReplacing(fileURL, blobURL);
    result.wasNewBlob = true;
    return result;
}

BlobStoreResult BlobStore::storeCopyOfStagedFile(const std::filesystem::path& fileURL,
                                                 std::string_view sha256, std::int64_t byteSize) const {
    BlobStoreResult result{newReference(sha256, byteSize), false};
    const std::filesystem::path blobURL = storagePaths_.blobURL(sha256);
    fileManager_->createDirectory(blobURL.parent_path(), true);
    if (fileManager_->fileExists(blobURL)) {
        return result;
    }
    // A hard link never replaces a name (EEXIST) and copies no byte. The link is made to the item
    // itself, as a rename would move it.
    if (::link(fileURL.c_str(), blobURL.c_str()) == 0) {
        syncDirectory(blobURL.parent_path());
        result.wasNewBlob = true;
        return result;
    }
    const int linkError = errno;
    if (linkError == EEXIST) {
        return result;  // stored by another process since the check: equal hash, equal content
    }
    if (linkError != EXDEV && linkError != EPERM && linkError != EMLINK && linkError != EOPNOTSUPP) {
        throw posixError(linkError, blobURL.string());
    }
    // A file system without hard links (or the staged file on another one): copy the bytes.
    try {
        copyFileDurably(fileURL, blobURL);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::file_exists) {
            throw;
        }
        return result;
    }
    result.wasNewBlob = true;
    return result;
}

}  // namespace inkvault
