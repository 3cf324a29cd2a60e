#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// The content hash of a file (64 lower-case hexadecimal digits of its SHA-256) and the number of
/// bytes hashed.
struct ContentHash {
    std::string sha256;
    std::int64_t byteSize = 0;

    bool operator==(const ContentHash&) const = default;
};

/// The outcome of storing a staged file.
struct BlobStoreResult {
    BlobReference reference;
    /// True when this call put the file into the store, false when a blob with its hash was there.
    bool wasNewBlob = false;
    /// What was wrong with a blob file of this hash that this call found damaged and replaced (such
    /// as "42 bytes instead of 40"); nothing when none was replaced.
    std::optional<std::string> replacedDamagedBlob;

    bool operator==(const BlobStoreResult&) const = default;
};

/// The content-addressed store of captured versions: one file per SHA-256 in `Blobs/<first two
/// hex digits>/<hash>`. Every process sharing the storage root writes into it; a stored blob is
/// never changed or deleted here, and replaced only when it is found damaged.
class BlobStore {
  public:
    /// The health event of a blob file found damaged: by a restore, or by a capture that replaced it.
    static constexpr std::string_view integrityFailedEventType = "snapshot_integrity_failed";

    /// Every file operation goes through `fileManager`, which must outlive the store; `clock` gives
    /// the references' `createdAt`.
    explicit BlobStore(StoragePaths storagePaths, const Clock& clock = SystemClock::shared(),
                       const FileManager& fileManager = FileManager::defaultManager());

    const StoragePaths& storagePaths() const { return storagePaths_; }

    /// Hashes a regular file in chunks; a symbolic link, a folder or any other item that is not a
    /// regular file is refused. Throws the POSIX error of opening or reading, and
    /// `CancellationError` when a stop is requested before a chunk is read.
    ContentHash hashFile(const std::filesystem::path& fileURL, std::stop_token stopToken = {}) const;

    /// Moves a staged file to the blob of `sha256`, or deletes it when that blob already exists
    /// (an equal hash counts as equal content; the existing blob is not read). The move never
    /// replaces a file: when another process stores the same blob between the check and the move,
    /// the move fails with EEXIST, the staged file stays and the other blob is kept intact.
    /// `sha256` must be 64 lower-case hexadecimal digits (EINVAL otherwise); `byteSize` is
    /// recorded as given. Throws the POSIX error of creating the folder or of the move.
    BlobStoreResult storeStagedFile(const std::filesystem::path& fileURL, std::string_view sha256,
                                    std::int64_t byteSize) const;

    /// Puts the staged file's content into the blob of `sha256` and keeps the staged file, so that
    /// the content is never only in a blob that no committed row names yet: the blob becomes a
    /// second name (a hard link) of the staged file's bytes, or a durable copy where the file
    /// system has no hard links. When it returns, the blob file and its folder entry are on the
    /// disk (both synced), so a transaction that names the blob may commit.
    ///
    /// A blob that exists (also one that another process stores meanwhile) is kept when it is a
    /// regular file of `byteSize` bytes whose content hashes to `sha256` (read once, in chunks;
    /// `wasNewBlob` false). Any other item there is damaged: it is replaced in one step (a new file
    /// under a temporary name in the blob's folder, synced, renamed over it), so a reader that
    /// opened the damaged file keeps reading it and one that opens the blob later finds the staged
    /// bytes; `replacedDamagedBlob` says what was wrong. The caller holds the blob store lock
    /// (`BlobStoreLock`), so compaction never sees the temporary name. Same hash rule and errors
    /// as `storeStagedFile`.
    BlobStoreResult storeCopyOfStagedFile(const std::filesystem::path& fileURL, std::string_view sha256,
                                          std::int64_t byteSize) const;

  private:
    /// The reference of a blob stored now; throws EINVAL for a text that is not a digest.
    BlobReference newReference(std::string_view sha256, std::int64_t byteSize) const;
    /// Checks an existing blob (its type, size and content hash) and syncs it and its folder entry
    /// when it is intact; otherwise says what is wrong with it.
    std::optional<std::string> damageOfExistingBlob(const std::filesystem::path& blobURL,
                                                    std::string_view sha256, std::int64_t byteSize) const;
    /// Puts the staged file's bytes at `blobURL` in place of what is there, synced.
    void replaceBlob(const std::filesystem::path& fileURL, const std::filesystem::path& blobURL) const;

    StoragePaths storagePaths_;
    const Clock* clock_;
    const FileManager* fileManager_;
};

}  // namespace inkvault
