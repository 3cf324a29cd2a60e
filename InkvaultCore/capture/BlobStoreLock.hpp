#pragma once

#include <filesystem>

#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Keeps the writers of blob files and blob compaction apart, across every process that shares the
/// storage root: an advisory `flock` on the file `blob-store.lock` in the storage root.
///
/// A capture puts its blob file into `Blobs` before the transaction that inserts the file's
/// `blob_ref` and `snapshot` rows, and it may also reuse a blob file that is already there (whose
/// reference no snapshot may use at that moment). Between those two steps the file looks stray or
/// orphaned. So a capture holds the lock *shared* from just before it stores (or finds) the blob
/// file until its snapshot transaction has ended, and blob compaction holds it *exclusively* from
/// before it reads the references until its last file deletion: compaction never sees a capture's
/// half-done state, and captures only wait while a compaction pass runs (and not for each other).
///
/// Lock order: this lock first, then the metadata store's transaction. A holder must not wait for
/// this lock while it has a metadata transaction open.
class BlobStoreLock {
  public:
    enum class Mode { shared, exclusive };

    /// The lock file of a storage root.
    static std::filesystem::path lockFileURL(const StoragePaths& storagePaths);

    /// Waits until the lock is held in `mode`. Creates the storage root and the lock file (mode
    /// 0600) when missing. Throws the POSIX error of opening or locking the file.
    BlobStoreLock(const StoragePaths& storagePaths, Mode mode,
                  const FileManager& fileManager = FileManager::defaultManager());
    ~BlobStoreLock();
    BlobStoreLock(BlobStoreLock&& other) noexcept;
    BlobStoreLock& operator=(BlobStoreLock&& other) noexcept;
    BlobStoreLock(const BlobStoreLock&) = delete;
    BlobStoreLock& operator=(const BlobStoreLock&) = delete;

    Mode mode() const { return mode_; }
    bool isHeld() const { return descriptor_.isOpen(); }
    /// Gives the lock up now (closing its descriptor); a second call does nothing.
    void release() noexcept;

  private:
    FileDescriptor descriptor_;
    Mode mode_ = Mode::shared;
};

}  // namespace inkvault
