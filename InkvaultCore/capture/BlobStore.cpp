#include "InkvaultCore/capture/BlobStore.hpp"

#include <cerrno>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>

#include "platform/Errors.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/UUID.hpp"

namespace inkvault {
namespace {

enum class LinkOutcome { linked, nameTaken, unsupported };

/// How much of an existing blob is read at a time to check its content.
constexpr std::size_t contentCheckChunkBytes = 256 * 1024;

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

/// Syncs the item's bytes to the disk; a final symbolic link is not followed.
void synchronizeItem(const FileManager& files, const std::filesystem::path& path) {
    const FileDescriptor file = files.openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    files.synchronizeFile(file, path);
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
    BlobStoreResult result{newReference(sha256, byteSize), false, std::nullopt};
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
    BlobStoreResult result{newReference(sha256, byteSize), false, std::nullopt};
    const std::filesystem::path blobURL = storagePaths_.blobURL(sha256);
    fileManager_->createDirectory(blobURL.parent_path(), true);
    if (!fileManager_->fileExists(blobURL)) {
        // A hard link never replaces a name (EEXIST) and copies no byte. The link is made to the
        // item itself, as a rename would move it.
        switch (linkBlob(*fileManager_, fileURL, blobURL)) {
            case LinkOutcome::linked:
                // The bytes are the staged file's; whoever wrote that may not have synced them.
                synchronizeItem(*fileManager_, blobURL);
                syncDirectory(blobURL.parent_path(), *fileManager_);
                result.wasNewBlob = true;
                return result;
            case LinkOutcome::nameTaken:
                break;  // stored by another process since the check: checked below
            case LinkOutcome::unsupported:
                // A file system without hard links (or the staged file on another one): copy the bytes.
                try {
                    copyFileDurably(fileURL, blobURL, *fileManager_);
                    result.wasNewBlob = true;
                    return result;
                } catch (const std::system_error& error) {
                    if (error.code() != std::errc::file_exists) {
                        throw;
                    }
                }
                break;
        }
    }
    // An equal hash is equal content only while the file is whole: one cut short, written over or
    // with a flipped byte would be found only by a restore, and every later capture of the same
    // bytes would count on it. So its bytes are hashed again, and it is replaced when they differ.
    if (auto damage = damageOfExistingBlob(blobURL, sha256, byteSize)) {
        replaceBlob(fileURL, blobURL);
        result.wasNewBlob = true;
        result.replacedDamagedBlob = std::move(damage);
    }
    return result;
}

std::optional<std::string> BlobStore::damageOfExistingBlob(const std::filesystem::path& blobURL,
                                                           std::string_view sha256,
                                                           std::int64_t byteSize) const {
    FileDescriptor blob;
    try {
        blob = fileManager_->openFile(blobURL, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::too_many_symbolic_link_levels) {
            return "a symbolic link in place of the file";
        }
        if (error.code() == std::errc::no_such_file_or_directory) {
            return "no file";
        }
        throw;
    }
    const FileStatus status = fileManager_->fileStatus(blob, blobURL);
    if (!status.isRegularFile()) {
        return "not a regular file";
    }
    if (status.size != byteSize) {
        return std::to_string(status.size) + " bytes instead of " + std::to_string(byteSize);
    }
    // Bytes written over or flipped on the disk keep the size: the content is hashed as the
    // capture's was, in one read of the open file.
    SHA256 hasher;
    std::vector<std::uint8_t> chunk(contentCheckChunkBytes);
    std::int64_t bytesRead = 0;
    for (;;) {
        const std::size_t count = fileManager_->readFile(blob, chunk, blobURL);
        if (count == 0) {
            break;
        }
        hasher.update(std::span(chunk).first(count));
        bytesRead += static_cast<std::int64_t>(count);
    }
    if (bytesRead != byteSize) {
        return std::to_string(bytesRead) + " bytes instead of " + std::to_string(byteSize);
    }
    if (const std::string found = hexDigest(hasher.finalize()); found != sha256) {
        return "content of another hash (" + found + ")";
    }
    // Another process may have stored it a moment ago and not synced it yet; the transaction that
    // is about to name it must not reach the disk before it.
    fileManager_->synchronizeFile(blob, blobURL);
    syncDirectory(blobURL.parent_path(), *fileManager_);
    return std::nullopt;
}

void BlobStore::replaceBlob(const std::filesystem::path& fileURL,
                            const std::filesystem::path& blobURL) const {
    // Not hidden, so that compaction's stray walk removes one that a crash left behind.
    const std::filesystem::path temporaryURL =
        blobURL.parent_path() /
        (blobURL.filename().string() + "." + RandomUUIDSource::shared().next().uuidString() + ".replacing");
    try {
        switch (linkBlob(*fileManager_, fileURL, temporaryURL)) {
            case LinkOutcome::linked:
                synchronizeItem(*fileManager_, temporaryURL);
                break;
            case LinkOutcome::nameTaken:
                throw posixError(EEXIST, temporaryURL.string());
            case LinkOutcome::unsupported:
                copyFileDurably(fileURL, temporaryURL, *fileManager_);
                break;
        }
        fileManager_->replaceItem(temporaryURL, blobURL);
    } catch (...) {
        try {
            fileManager_->removeFile(temporaryURL);
        } catch (const std::system_error&) {
            // Never made, or already renamed; a leftover is a stray file for compaction.
        }
        throw;
    }
    syncDirectory(blobURL.parent_path(), *fileManager_);
}

}  // namespace inkvault
