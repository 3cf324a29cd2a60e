#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/SHA256.hpp"

namespace inkvault {

/// File operations for files that come from outside the storage root (watched recovery folders,
/// the staging queue that other processes fill). A final symbolic link is never followed, opening
/// never waits on a FIFO or a device, only regular files are read, contents are streamed in
/// chunks instead of being read whole, and nothing that exists is ever replaced.
///
/// Every step goes through the given `FileManager` (the real file system's by default). Failures
/// are `std::system_error`s with the POSIX error and the path as context. The operations that
/// stream a whole file take a `std::stop_token` and check it before each chunk: a stop request
/// ends them with `CancellationError`, and a copy that stops removes its temporary file.

/// The file a copy read from changed while it was read: it stood under another item at its path,
/// or its size, modification time or status change time moved. The bytes read may never have
/// stood in the file together, so the copy is discarded; copying again may find the file settled.
class SourceChangedDuringCopyError : public std::runtime_error {
  public:
    explicit SourceChangedDuringCopyError(const std::filesystem::path& path)
        : std::runtime_error("The file changed while it was copied: " + path.string()), path_(path) {}

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

/// Whether two statuses of one path name the same item with the same size, modification time and
/// status change time: as far as the file system tells, its content did not change in between.
bool isSameUnchangedFile(const FileStatus& before, const FileStatus& after);

/// The status of the item at the path itself: a symbolic link is reported as one, not followed.
/// No value when the item cannot be looked up (missing, no permission).
std::optional<FileStatus> itemStatus(const std::filesystem::path& path,
                                     const FileManager& files = FileManager::defaultManager());
/// The same status; throws the POSIX error of `lstat` (with the path) when there is none.
FileStatus itemStatusOrThrow(const std::filesystem::path& path,
                             const FileManager& files = FileManager::defaultManager());

/// A regular file opened for reading.
class RegularFileReader {
  public:
    /// Opens with `O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC|O_NOCTTY` and checks the opened item with
    /// `fstat`: a symbolic link fails with ELOOP, a folder with EISDIR, any other item that is not
    /// a regular file (FIFO, socket, device) with EINVAL. `files` must outlive the reader.
    static RegularFileReader open(const std::filesystem::path& path,
                                  const FileManager& files = FileManager::defaultManager());

    /// The status at the time of opening.
    const FileStatus& status() const { return status_; }
    /// The open file's status now (`fstat`).
    FileStatus currentStatus() const;
    const std::filesystem::path& path() const { return path_; }

    /// Reads at most `buffer.size()` bytes; 0 at the end of the file.
    std::size_t read(std::span<std::uint8_t> buffer);
    /// Reads at most `buffer.size()` bytes from `offset` (`pread`), leaving the position that `read`
    /// goes on from unchanged; 0 at or past the end of the file.
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> buffer);
    /// Reads to the end of the file in chunks, handing each to `consume`; returns the byte count.
    /// Throws `CancellationError` when a stop is requested before a chunk is read.
    std::int64_t readToEnd(const std::function<void(std::span<const std::uint8_t>)>& consume,
                           std::stop_token stopToken = {});
    /// The whole remaining content; EFBIG when it holds more than `maxSize` bytes.
    Bytes readAll(std::size_t maxSize);

  private:
    RegularFileReader(std::filesystem::path path, FileDescriptor descriptor, FileStatus status,
                      const FileManager& files);

    std::filesystem::path path_;
    FileDescriptor descriptor_;
    FileStatus status_;
    const FileManager* files_;
};

/// The SHA-256 of a file's content and the number of bytes hashed.
struct FileDigest {
    SHA256Digest digest{};
    std::int64_t byteSize = 0;

    bool operator==(const FileDigest&) const = default;
};

/// Hashes a regular file (opened as `RegularFileReader::open` does) in chunks.
FileDigest sha256OfFile(const std::filesystem::path& path,
                        const FileManager& files = FileManager::defaultManager(),
                        std::stop_token stopToken = {});

/// Writes all of `bytes` to `output` (the file at `path`), however many writes that takes; a write
/// that writes nothing fails with EIO (the full disk's ENOSPC comes from the write itself).
void writeEveryByte(const FileManager& files, const FileDescriptor& output,
                    std::span<const std::uint8_t> bytes, const std::filesystem::path& path);

/// Copies a regular file (opened as `RegularFileReader::open` does) to `destination`, which must
/// not exist: the bytes are streamed into `destination` + ".partial" (created with `O_EXCL`), that
/// file is synced and renamed without replacing, then the folder is synced. On failure, and when a
/// stop is requested, neither name is left behind. Returns the number of bytes copied.
///
/// The source is checked once its bytes are read: when the path no longer leads to the file that
/// was opened, or its size, modification time or status change time differ from when it was
/// opened (`isSameUnchangedFile`), the copy is discarded with `SourceChangedDuringCopyError`.
/// `copiedStatus`, when given, receives the status of the source as it was copied (the size and
/// times that held from its opening to the end of the copy).
std::int64_t copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& destination,
                             const FileManager& files = FileManager::defaultManager(),
                             std::stop_token stopToken = {}, FileStatus* copiedStatus = nullptr);

/// Copies as `copyFileDurably` does (the copy synced under its temporary name, then renamed without
/// replacing, a source that changed meanwhile refused) and returns the digest of the bytes copied, but leaves
/// the destination's folder unsynced: for a working copy that is moved on, into a folder that is then synced,
/// or deleted.
FileDigest copyFileHashing(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const FileManager& files = FileManager::defaultManager(),
                           std::stop_token stopToken = {});

/// Renames `source` to `destination` without ever replacing an item at `destination` (EEXIST),
/// then syncs the destination's folder.
void moveItemWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& destination,
                              const FileManager& files = FileManager::defaultManager());

/// Flushes a folder's entries (names created, renamed or removed in it) to the disk.
void syncDirectory(const std::filesystem::path& directory,
                   const FileManager& files = FileManager::defaultManager());

}  // namespace inkvault
