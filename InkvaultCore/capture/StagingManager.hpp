#pragma once

#include <filesystem>
#include <stop_token>

#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/FileManager.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Copies candidates into the storage root's `Staging` folder, where they are hashed, bound and
/// stored, so that nothing is ever read twice from the recovery folder.
class StagingManager {
  public:
    /// `uuidSource` names the staged copies; every file operation goes through `fileManager`. Both
    /// must outlive the manager.
    explicit StagingManager(StoragePaths storagePaths, UUIDSource& uuidSource = RandomUUIDSource::shared(),
                            const FileManager& fileManager = FileManager::defaultManager());

    const StoragePaths& storagePaths() const { return storagePaths_; }

    /// Copies the file to `Staging/<new UUID>[.<extension>]` (the extension's letter case kept;
    /// none when the name has none) and returns the copy's location. The source is opened as an
    /// outside file (no final symbolic link, no FIFO or device, only a regular file) and streamed;
    /// the copy is written under a temporary name, synced and then renamed, so the copy's name
    /// never holds a partial file. Throws the POSIX error of creating the folder, reading or
    /// writing, or `CancellationError` when a stop is requested before a chunk is copied; nothing
    /// is left under the copy's name or the temporary one then.
    std::filesystem::path stageCopy(const std::filesystem::path& fileURL,
                                    std::stop_token stopToken = {}) const;
    /// Creates the staging folder and names a new copy of the file in it, as `stageCopy` names it,
    /// for a caller that must know the name before the copy is made.
    std::filesystem::path newCopyURL(const std::filesystem::path& fileURL) const;
    /// Stages a copy as `stageCopy` does, under `copyURL` (from `newCopyURL`); the status of the
    /// file as it was copied (its size and modification time are those of the version in the copy).
    FileStatus stageCopy(const std::filesystem::path& fileURL, const std::filesystem::path& copyURL,
                         std::stop_token stopToken = {}) const;

    /// A staged copy and the digest of the bytes copied into it.
    struct HashedCopy {
        std::filesystem::path url;
        FileDigest digest;
    };

    /// Stages a copy as `stageCopy` does and hashes the bytes on the way, so the copy need not be
    /// read again. The staging folder is not synced: the copy is a working file that the caller
    /// moves into the blob store (which syncs the blob's folder) or deletes.
    HashedCopy stageHashedCopy(const std::filesystem::path& fileURL, std::stop_token stopToken = {}) const;

    /// Deletes the item at the location (a folder with its contents); every failure is ignored.
    void removeStagedFile(const std::filesystem::path& fileURL) const;

    /// Deletes every entry of the staging folder, hidden ones and folders included, and keeps the
    /// folder itself; every failure is ignored.
    void cleanup() const;

  private:
    StoragePaths storagePaths_;
    UUIDSource* uuidSource_;
    const FileManager* fileManager_;
};

}  // namespace inkvault
