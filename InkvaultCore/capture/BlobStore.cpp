#include "InkvaultCore/capture/BlobStore.hpp"

#include <cerrno>
#include <system_error>

#include "platform/Errors.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

enum class LinkOutcome { linked, nameTaken, unsupported };

/// Makes `blobURL` a second name of the staged file. `nameTaken` when the blob exists by now,
/// `unsupported` when the file system cannot link these two names; other failures are thrown.
LinkOutcome linkBlob(const FileManager& files, const std::filesystem::path& fileURL,
                     const std::filesystem::path& blobURL) {
    try {
        files.linkItem(fileURL, blobURL);
        return LinkOutcome::linked;
    } catch (const std::system_error& error) {
        if (error.code().category() == std::generic_category()) {
            switch (error.code().value()) {
                case EEXIST:
                    return LinkOutcome::nameTaken;
                case EXDEV:
                case EPERM:
                case EMLINK:
                case EOPNOTSUPP:
                    return LinkOutcome::unsupported;
                default:
                    break;
            }
        }
        throw;
    }
}

}  // namespace

BlobStore::BlobStore(StoragePaths storagePaths, const Clock& clock, const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)), clock_(&clock), fileManager_(&fileManager) {}

ContentHash BlobStore::hashFile(const std::filesystem::path& fileURL, std::stop_token stopToken) const {
    const FileDigest digest = sha256OfFile(fileURL, *fileManager_, std::move(stopToken));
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
        try {
            fileManager_->removeFile(fileURL);
        } catch (const std::system_error&) {
            // The staged file stays for the staging folder's cleanup; the content is stored.
        }
        return result;
    }
    moveItemWithoutReplacing(fileURL, blobURL, *fileManager_);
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
    switch (linkBlob(*fileManager_, fileURL, blobURL)) {
        case LinkOutcome::linked:
            syncDirectory(blobURL.parent_path(), *fileManager_);
            result.wasNewBlob = true;
            return result;
        case LinkOutcome::nameTaken:
            return result;  // stored by another process since the check: equal hash, equal content
        case LinkOutcome::unsupported:
            break;
    }
    // A file system without hard links (or the staged file on another one): copy the bytes.
    try {
        copyFileDurably(fileURL, blobURL, *fileManager_);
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
