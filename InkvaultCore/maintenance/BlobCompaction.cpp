// Blob compaction: the operations of `RetentionMaintenanceService` that remove orphaned blob
// references and the blob files that no reference names.

#include "InkvaultCore/maintenance/BlobCompaction.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>

#include "InkvaultCore/maintenance/RetentionMaintenance.hpp"
#include "platform/Cancellation.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/ISO8601.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SHA256.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

constexpr std::string_view orphanedFailureMessage =
    "Quillstash could not delete an orphaned blob file during maintenance.";
constexpr std::string_view strayFailureMessage =
    "Quillstash could not delete a stray blob file during maintenance.";
constexpr std::string_view keptOlderBlobsCategory = "blob_compaction_kept_older_blobs";

/// File times come from a clock coarser than the database's: a file written just after the
/// database was created may carry a time a few milliseconds before it.
constexpr std::chrono::seconds fileTimeTolerance{1};

/// When the database came into being: the time recorded in it when it was created, or, for a
/// database made before that record existed, its file's.
std::optional<Date> databaseCreationDate(MetadataStore& store, const FileManager& files) {
    std::optional<Date> recorded;
    try {
        const auto rows = store.query("SELECT database_created_at FROM app_settings WHERE id = 1 LIMIT 1;");
        if (!rows.empty()) {
            recorded = rows.front().date("database_created_at");
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Unknown: the file's age stands in.
    }
    return recorded ? recorded : files.creationDate(store.databaseURL());
}

bool holdsExclusively(const BlobStoreLock& lock) {
    return lock.isHeld() && lock.mode() == BlobStoreLock::Mode::exclusive;
}

/// Removes the item itself (a link, never what it names; never a folder); the error's text when
/// that fails.
std::optional<std::string> removeFile(const FileManager& files, const std::filesystem::path& url) {
    try {
        files.removeFile(url);
        return std::nullopt;
    } catch (const std::system_error& error) {
        return std::string(error.what());
    }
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

BlobCompactionSummary RetentionMaintenanceService::compactBlobStore(Date now, std::stop_token stopToken) {
    std::lock_guard lock(mutex_);
    const auto interruption = metadataStore_.interruptStatementsOnStop(stopToken);
    if (metadataStore_.ownsOpenTransaction()) {
        // Captures take the blob store lock before the store's transaction; waiting for the lock
        // inside a transaction could wait for a capture that waits for this transaction.
        throw std::logic_error("Blob compaction cannot run inside a metadata store transaction.");
    }
    BlobCompactionSummary summary;
    {
        // From reading the references to the last deletion no capture is between storing (or
        // reusing) a blob file and committing the rows that name it.
        throwIfStopRequested(stopToken);
        const BlobStoreLock blobStoreLock(storagePaths_, BlobStoreLock::Mode::exclusive, fileManager_);
        throwIfStopRequested(stopToken);  // the lock may have been long in coming
        const std::vector<BlobReference> orphaned =
            historyRepository_.orphanedBlobReferences(blobCompactionBatchLimit_);
        std::vector<std::string> hashes;
        std::vector<std::string> relativePaths;
        hashes.reserve(orphaned.size());
        relativePaths.reserve(orphaned.size());
        for (const BlobReference& reference : orphaned) {
            hashes.push_back(reference.sha256);
            // The file of a reference is the one its own hash names; its stored path may name
            // another blob's file (a damaged or planted row). A hash that is no digest names none.
            relativePaths.push_back(isHexDigest(reference.sha256)
                                        ? StoragePaths::relativeBlobPath(reference.sha256)
                                        : reference.sha256);
        }
        historyRepository_.deleteBlobReferences(hashes);
        summary.orphanedBlobReferencesRemoved = static_cast<std::int64_t>(orphaned.size());
        summary.orphanedBlobFilesDeleted =
            deleteOrphanedBlobFiles(relativePaths, blobCompactionBatchLimit_, blobStoreLock, stopToken);

        const std::int64_t remainingBudget =
            std::max<std::int64_t>(0, blobCompactionBatchLimit_ - summary.orphanedBlobFilesDeleted);
        const std::set<std::string> live = historyRepository_.liveBlobRelativePaths();
        std::unordered_set<std::string> liveRelativePaths(live.begin(), live.end());
        // A referenced blob's file is where its hash puts it, whatever path its row holds.
        for (const auto& row : metadataStore_.query("SELECT sha256 FROM blob_ref;")) {
            if (const auto hash = row.string("sha256"); hash && isHexDigest(*hash)) {
                liveRelativePaths.insert(StoragePaths::relativeBlobPath(*hash));
            }
        }
        summary.strayBlobFilesDeleted =
            deleteStrayBlobFiles(liveRelativePaths, remainingBudget, blobStoreLock, stopToken);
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
    const std::vector<std::string>& relativePaths, std::int64_t limit, const BlobStoreLock& heldLock,
    std::stop_token stopToken) {
    if (limit < 1 || !holdsExclusively(heldLock)) {
        return 0;
    }
    std::int64_t deleted = 0;
    const std::size_t count = std::min(relativePaths.size(), static_cast<std::size_t>(limit));
    for (std::size_t index = 0; index < count; ++index) {
        throwIfStopRequested(stopToken);
        const std::string& relativePath = relativePaths[index];
        // The path comes from the shared database; only a blob's own form may name a file to delete.
        if (!isBlobRelativePath(relativePath)) {
            logFailedDeletion("orphaned", (storagePaths_.blobsDirectory() / relativePath).string(),
                              relativePath,
                              "The blob reference's relative path does not name a file in the blob store.");
            continue;
        }
        const std::filesystem::path url = storagePaths_.blobsDirectory() / relativePath;
        if (!itemStatus(url, fileManager_)) {
            continue;
        }
        if (const auto error = removeFile(fileManager_, url)) {
            logFailedDeletion("orphaned", url.string(), relativePath, *error);
        } else {
            ++deleted;
        }
    }
    return deleted;
}

std::int64_t RetentionMaintenanceService::deleteStrayBlobFiles(
    const std::unordered_set<std::string>& liveRelativePaths, std::int64_t limit,
    const BlobStoreLock& heldLock, std::stop_token stopToken) {
    if (limit < 1 || !holdsExclusively(heldLock)) {
        return 0;
    }
    // A database knows only the blobs stored since it came into being: a new database (one
    // created again after it was deleted or emptied) must not take the older blobs for stray.
    const std::optional<Date> databaseCreatedAt = databaseCreationDate(metadataStore_, fileManager_);
    if (!databaseCreatedAt) {
        return 0;
    }
    const Date knownSince = *databaseCreatedAt - fileTimeTolerance;
    const std::string rootPath = standardizedPath(storagePaths_.blobsDirectory().string());
    const std::string prefix = rootPath + "/";
    std::int64_t deleted = 0;
    std::int64_t olderThanDatabase = 0;
    fileManager_.enumerateDirectory(
        storagePaths_.blobsDirectory(), true, [&](const std::filesystem::path& item) {
            if (deleted >= limit) {
                return DirectoryWalkStep::stop;
            }
            throwIfStopRequested(stopToken);
            const std::optional<FileStatus> status = itemStatus(item, fileManager_);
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
            if (status->modificationDate < knownSince) {
                ++olderThanDatabase;
                return DirectoryWalkStep::proceed;
            }
            if (const auto error = removeFile(fileManager_, item)) {
                logFailedDeletion("stray", item.string(), relativePath, *error);
            } else {
                ++deleted;
            }
            return deleted >= limit ? DirectoryWalkStep::stop : DirectoryWalkStep::proceed;
        });
    if (olderThanDatabase > 0 && diagnosticsLogger_) {
        diagnosticsLogger_->append(
            keptOlderBlobsCategory, HealthSeverity::warning,
            "Blob compaction left unreferenced blob files in place that are older than the metadata "
            "database, which cannot know whether they are in use.",
            {{"database_created_at", formatISO8601(*databaseCreatedAt)},
             {"kept_file_count", std::to_string(olderThanDatabase)}});
    }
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
