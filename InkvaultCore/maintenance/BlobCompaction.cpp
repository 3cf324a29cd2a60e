// Blob compaction: the operations of `RetentionMaintenanceService` that remove orphaned blob
// references and the blob files that no reference names.

#include "InkvaultCore/maintenance/BlobCompaction.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>

#include <unistd.h>

#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

constexpr std::string_view orphanedFailureMessage =
    "Quillstash could not delete an orphaned blob file during maintenance.";
constexpr std::string_view strayFailureMessage =
    "Quillstash could not delete a stray blob file during maintenance.";

bool holdsExclusively(const BlobStoreLock& lock) {
    return lock.isHeld() && lock.mode() == BlobStoreLock::Mode::exclusive;
}

/// Removes the item itself (a link, never what it names; never a folder); the error's text when
/// that fails.
std::optional<std::string> removeFile(const std::filesystem::path& url) {
    if (::unlink(url.c_str()) == 0) {
        return std::nullopt;
    }
    return std::string(posixError(errno, url.string()).what());
}

}  // namespace

bool isBlobRelativePath(std::string_view relativePath) {
    constexpr std::size_t prefixLength = 3;  // "ab/"
    if (relativePath.size() <= prefixLength || relativePath[2] != '/') {
        return false;
    }
    const std::string_view digest = relativePath.substr(prefixLength);
    return isHexDigest(digest) && digest.substr(0, 2) == relativePath.substr(0, 2);
}

BlobCompactionSummary RetentionMaintenanceService::compactBlobStore(Date now) {
    std::lock_guard lock(mutex_);
    if (metadataStore_.ownsOpenTransaction()) {
        // Captures take the blob store lock before the store's transaction; waiting for the lock
        // inside a transaction could wait for a capture that waits for this transaction.
        throw std::logic_error("Blob compaction cannot run inside a metadata store transaction.");
    }
    BlobCompactionSummary summary;
    {
        // From reading the references to the last deletion no capture is between storing (or
        // reusing) a blob file and committing the rows that name it.
        const BlobStoreLock blobStoreLock(storagePaths_, BlobStoreLock::Mode::exclusive);
        const std::vector<BlobReference> orphaned =
            historyRepository_.orphanedBlobReferences(blobCompactionBatchLimit_);
        std::vector<std::string> hashes;
        std::vector<std::string> relativePaths;
        hashes.reserve(orphaned.size());
        relativePaths.reserve(orphaned.size());
        for (const BlobReference& reference : orphaned) {
            hashes.push_back(reference.sha256);
            relativePaths.push_back(reference.relativePath);
        }
        historyRepository_.deleteBlobReferences(hashes);
        summary.orphanedBlobReferencesRemoved = static_cast<std::int64_t>(orphaned.size());
        summary.orphanedBlobFilesDeleted =
            deleteOrphanedBlobFiles(relativePaths, blobCompactionBatchLimit_, blobStoreLock);

        const std::int64_t remainingBudget =
            std::max<std::int64_t>(0, blobCompactionBatchLimit_ - summary.orphanedBlobFilesDeleted);
        const std::set<std::string> live = historyRepository_.liveBlobRelativePaths();
        const std::unordered_set<std::string> liveRelativePaths(live.begin(), live.end());
        summary.strayBlobFilesDeleted =
            deleteStrayBlobFiles(liveRelativePaths, remainingBudget, blobStoreLock);
    }

    // Another process may change other settings meanwhile: load and save in one transaction.
    metadataStore_.withImmediateTransaction([&] {
        AppSettings settings = appSettingsRepository_.load();
        settings.lastBlobCompactionAt = now;
        appSettingsRepository_.save(settings);
    });
    if (summary.didChange()) {
        appendEvent(compactionEventType, summary.userFacingMessage());
    }
    return summary;
}

std::int64_t RetentionMaintenanceService::deleteOrphanedBlobFiles(
    const std::vector<std::string>& relativePaths, std::int64_t limit, const BlobStoreLock& heldLock) {
    if (limit < 1 || !holdsExclusively(heldLock)) {
        return 0;
    }
    std::int64_t deleted = 0;
    const std::size_t count = std::min(relativePaths.size(), static_cast<std::size_t>(limit));
    for (std::size_t index = 0; index < count; ++index) {
        const std::string& relativePath = relativePaths[index];
        // The path comes from the shared database; only a blob's own form may name a file to delete.
        if (!isBlobRelativePath(relativePath)) {
            logFailedDeletion("orphaned", (storagePaths_.blobsDirectory() / relativePath).string(),
                              relativePath,
                              "The blob reference's relative path does not name a file in the blob store.");
            continue;
        }
        const std::filesystem::path url = storagePaths_.blobsDirectory() / relativePath;
        if (!itemStatus(url)) {
            continue;
        }
        if (const auto error = removeFile(url)) {
            logFailedDeletion("orphaned", url.string(), relativePath, *error);
        } else {
            ++deleted;
        }
    }
    return deleted;
}

std::int64_t RetentionMaintenanceService::deleteStrayBlobFiles(
    const std::unordered_set<std::string>& liveRelativePaths, std::int64_t limit,
    const BlobStoreLock& heldLock) {
    if (limit < 1 || !holdsExclusively(heldLock)) {
        return 0;
    }
    const std::string rootPath = standardizedPath(storagePaths_.blobsDirectory().string());
    const std::string prefix = rootPath + "/";
    std::int64_t deleted = 0;
    FileManager::defaultManager().enumerateDirectory(
        storagePaths_.blobsDirectory(), true, [&](const std::filesystem::path& item) {
            if (deleted >= limit) {
                return DirectoryWalkStep::stop;
            }
            const std::optional<FileStatus> status = itemStatus(item);
            if (!status || !status->isRegularFile()) {
                return DirectoryWalkStep::proceed;
            }
            const std::string path = standardizedPath(item.string());
            if (!path.starts_with(prefix)) {
                return DirectoryWalkStep::proceed;
            }
            const std::string relativePath = path.substr(prefix.size());
            if (liveRelativePaths.contains(relativePath)) {
                return DirectoryWalkStep::proceed;
            }
            if (const auto error = removeFile(item)) {
                logFailedDeletion("stray", item.string(), relativePath, *error);
            } else {
                ++deleted;
            }
            return deleted >= limit ? DirectoryWalkStep::stop : DirectoryWalkStep::proceed;
        });
    return deleted;
}

void RetentionMaintenanceService::logFailedDeletion(const char* blobKind, const std::string& filePath,
                                                    const std::string& relativePath,
                                                    const std::string& error) {
    if (!diagnosticsLogger_) {
        return;
    }
    diagnosticsLogger_->append(
        compactionDeleteFailedCategory, HealthSeverity::warning,
        std::string_view(blobKind) == "orphaned" ? orphanedFailureMessage : strayFailureMessage,
        {{"blob_kind", blobKind},
         {"error", error},
         {"file_path", filePath},
         {"relative_path", relativePath}});
}

}  // namespace inkvault
