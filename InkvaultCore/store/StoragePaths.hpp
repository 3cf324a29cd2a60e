#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/FileManager.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {

/// Where everything the system keeps on disk lives: one storage root shared by every process, and
/// the fixed layout of folders and files under it. A plain value; it holds no open resources.
class StoragePaths {
  public:
    /// The App Group whose container holds the storage root.
    static constexpr std::string_view defaultAppGroupID = "group.dev.inkvault.shared";

    /// The layout under `rootDirectory`. Touches no file.
    explicit StoragePaths(std::filesystem::path rootDirectory);

    /// Resolves the storage root (`INKVAULT_STORAGE_ROOT` when set and not empty, else "Inkvault"
    /// in the App Group container, else "Inkvault/DevelopmentShared" in the Application Support
    /// folder), prepares its folders and returns the layout. Errors of the file manager are passed
    /// on unchanged.
    static StoragePaths makeDefault(const FileManager& fileManager, std::string_view appGroupID,
                                    const Environment& environment);

    /// The storage root that a process with `environment` (the variables it was started with),
    /// current folder `currentDirectory` and real user ID `userID` resolves by the rules of
    /// `makeDefault`, its data home being `dataHomeDirectory(environment, userID)`; a relative
    /// path is taken from `currentDirectory`. Touches no file. Nothing when neither the variable
    /// nor a home folder names one (where `makeDefault` fails).
    static std::optional<std::filesystem::path> resolveRootDirectory(
        const Environment& environment, const std::filesystem::path& currentDirectory, uid_t userID,
        std::string_view appGroupID = defaultAppGroupID);

    /// Creates the root and its five folders, in layout order, with their parents; stops at the
    /// first failure and throws it as a `MetadataDatabaseUnavailableError` (`folderUnavailable`)
    /// that names the folder (folders created before it stay).
    void prepareDirectories(const FileManager& fileManager) const;

    /// The stored blob of a hash: `blobsDirectory` / first two characters / whole hash.
    std::filesystem::path blobURL(std::string_view sha256) const;
    /// The same location relative to `blobsDirectory`: "ab/abcd…" (what blob references store).
    static std::string relativeBlobPath(std::string_view sha256);

    /// How many blob files lie under `blobsDirectory` (regular files at any depth, hidden ones
    /// left out, as the blob-store scan counts them), counting no further than `limit`: with a
    /// limit of 1 it only tells whether there is any, after looking at the first folders. A
    /// missing or unreadable folder counts as none.
    std::int64_t countBlobFiles(const FileManager& fileManager,
                                std::int64_t limit = std::numeric_limits<std::int64_t>::max()) const;

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }
    const std::filesystem::path& metadataDirectory() const { return metadataDirectory_; }
    const std::filesystem::path& blobsDirectory() const { return blobsDirectory_; }
    const std::filesystem::path& stagingDirectory() const { return stagingDirectory_; }
    const std::filesystem::path& logsDirectory() const { return logsDirectory_; }
    const std::filesystem::path& commandsDirectory() const { return commandsDirectory_; }
    const std::filesystem::path& metadataDatabaseURL() const { return metadataDatabaseURL_; }
    const std::filesystem::path& helperLockURL() const { return helperLockURL_; }
    /// The lock every process takes before it ends a hung broker or helper of this root
    /// (`HungRuntimeEnder`), so that two that race end one process, never each other.
    const std::filesystem::path& processEndingLockURL() const { return processEndingLockURL_; }
    /// The lock a broker holds while it watches the recovery folders and stages their files
    /// (`ExclusiveFileLock`): two brokers of the root never watch at once, whether or not the
    /// database can be written (another program may hold it for minutes).
    const std::filesystem::path& brokerWatchLockURL() const { return brokerWatchLockURL_; }
    /// The lock a contender for the broker watch lock holds while it takes that lock, or takes it
    /// over from a holder that can never run again (`ExclusiveFileLock::tryAcquireOrTakeOver`).
    const std::filesystem::path& brokerWatchTakeoverLockURL() const { return brokerWatchTakeoverLockURL_; }

    bool operator==(const StoragePaths&) const = default;

  private:
    std::filesystem::path rootDirectory_;
    std::filesystem::path metadataDirectory_;
    std::filesystem::path blobsDirectory_;
    std::filesystem::path stagingDirectory_;
    std::filesystem::path logsDirectory_;
    std::filesystem::path commandsDirectory_;
    std::filesystem::path metadataDatabaseURL_;
    std::filesystem::path helperLockURL_;
    std::filesystem::path processEndingLockURL_;
    std::filesystem::path brokerWatchLockURL_;
    std::filesystem::path brokerWatchTakeoverLockURL_;
};

}  // namespace inkvault
