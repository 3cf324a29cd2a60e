#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Every failure of the metadata store: domain "Inkvault.MetadataStore", code 1, the message, and
/// SQLite's extended result code (0 for a failure that SQLite did not report), so that a caller can
/// tell a database that another connection holds ("retry later") from a fault without reading the
/// message.
class MetadataStoreError : public DomainError {
  public:
    static constexpr const char* errorDomain = "Inkvault.MetadataStore";
    explicit MetadataStoreError(const std::string& message, int extendedResultCode = 0,
                                int systemErrorNumber = 0,
                                std::optional<std::int64_t> writeLockHolderPID = std::nullopt)
        : DomainError(errorDomain, 1, message),
          extendedResultCode_(extendedResultCode),
          systemErrorNumber_(systemErrorNumber),
          writeLockHolderPID_(writeLockHolderPID) {}

    /// SQLite's extended result code, such as 5 (busy), 275 (a CHECK constraint) or 13 (disk full).
    int extendedResultCode() const { return extendedResultCode_; }
    /// The `errno` of the system call that failed underneath, where SQLite reported one (opening
    /// the database: `sqlite3_system_errno`); 0 when it is not known.
    int systemErrorNumber() const { return systemErrorNumber_; }
    /// Whether the file system was out of room (SQLITE_FULL, or ENOSPC or EDQUOT underneath, which
    /// SQLite reports as an I/O error where it makes its shared-memory file).
    bool isFileSystemFull() const;
    /// The primary result code: the low byte of the extended one.
    int primaryResultCode() const { return extendedResultCode_ & 0xFF; }
    /// Whether another connection held the database past the busy timeout (SQLITE_BUSY or
    /// SQLITE_LOCKED), or held its write lock while SQLite waited to build the shared-memory index
    /// (SQLITE_PROTOCOL, the same wait given up): the same call may succeed when it is tried again
    /// later.
    bool isBusy() const;
    /// The process that held the database's write lock when an open failed busy, looked up before
    /// the failed connection closed: closing it may remove a shared-memory file that it alone had
    /// mapped, and with it the only sign of a writer that stopped before building the index.
    const std::optional<std::int64_t>& writeLockHolderPID() const { return writeLockHolderPID_; }

  protected:
    /// A failure of the store with a code of its own (not one SQLite reported).
    MetadataStoreError(int code, const std::string& message)
        : DomainError(errorDomain, code, message), extendedResultCode_(0), systemErrorNumber_(0) {}

  private:
    int extendedResultCode_;
    int systemErrorNumber_;
    std::optional<std::int64_t> writeLockHolderPID_;
};

/// What keeps the metadata database of a storage root from being used.
enum class MetadataDatabaseProblem {
    /// Opening found no database file.
    missing,
    /// Opening found a database file that holds no table at all (zero bytes, or emptied).
    empty,
    /// The file the store had open was removed (deleted, or moved away) while it was open.
    removed,
    /// Another file took the place of the one the store had open.
    replaced,
    /// Opening found a file that is not an SQLite database. It is left as it is.
    notADatabase,
    /// Opening found a database this user cannot read and write (its mode, its owner, or a folder
    /// that is read-only).
    inaccessible,
    /// The storage root or one of its folders cannot be created.
    folderUnavailable,
    /// The database's path is a symbolic link that cannot be followed (a loop of links).
    brokenLink,
    /// The file system that holds the database has no room left for what opening it writes.
    diskFull,
    /// Another process holds the database locked for itself (SQLite's exclusive lock), so it can
    /// be neither read nor written.
    locked,
};

/// "missing", "empty", "removed", "replaced", "notADatabase", "inaccessible",
/// "folderUnavailable", "brokenLink", "diskFull" or "locked".
std::string_view metadataDatabaseProblemName(MetadataDatabaseProblem problem);

/// The database cannot be used: opening found none where one must exist (`missing`, `empty`), a
/// file that is no database, one that cannot be read and written, no folder to hold it
/// (`notADatabase`, `inaccessible`, `folderUnavailable`), or the file the store had open is no
/// longer the one its path names (`removed`, `replaced`).
/// Domain "Inkvault.MetadataStore", code 2; the message says what was found and what to do.
class MetadataDatabaseUnavailableError : public MetadataStoreError {
  public:
    static constexpr int errorCode = 2;

    /// Facts beside the message, by name: "path" (the file or folder at fault, where it is not the
    /// database itself), "error" (the system's or SQLite's text), "fileSystem" and
    /// "availableBytes" (a full file system), "holderPID" (the process holding a lock).
    using Details = std::map<std::string, std::string>;

    MetadataDatabaseUnavailableError(MetadataDatabaseProblem problem, std::filesystem::path databaseURL,
                                     const std::string& message,
                                     std::optional<std::int64_t> blobFileCount = std::nullopt,
                                     Details details = {})
        : MetadataStoreError(errorCode, message),
          problem_(problem),
          databaseURL_(std::move(databaseURL)),
          blobFileCount_(blobFileCount),
          details_(std::move(details)) {}

    MetadataDatabaseProblem problem() const { return problem_; }
    const std::filesystem::path& databaseURL() const { return databaseURL_; }
    /// The blob files found beside the database, when they were counted.
    const std::optional<std::int64_t>& blobFileCount() const { return blobFileCount_; }
    const Details& details() const { return details_; }

  private:
    MetadataDatabaseProblem problem_;
    std::filesystem::path databaseURL_;
    std::optional<std::int64_t> blobFileCount_;
    Details details_;
};

/// What keeps the store from opening the database, told by SQLite's result code: `notADatabase`
/// (SQLITE_NOTADB) or `inaccessible` (SQLITE_CANTOPEN, SQLITE_READONLY, SQLITE_PERM, SQLITE_AUTH);
/// none for any other failure (a busy database, a full disk, …).
std::optional<MetadataDatabaseProblem> unopenableDatabaseProblem(int extendedResultCode);

/// Blob files that lie beside a database: how many, and their folder.
struct StoredBlobFiles {
    std::int64_t count = 0;
    std::filesystem::path folder;
};

/// The error for a database that cannot be opened (`problem` from `unopenableDatabaseProblem`, or
/// `brokenLink`): a message that names the file, what is wrong (`reason`, SQLite's or the
/// system's text, kept as the detail "error") and what to do. With `blobs` (stored blob files
/// beside it, which a new database would hide) the way out it names keeps them: a good copy of the
/// database put back, or the blobs moved aside with it to start afresh.
MetadataDatabaseUnavailableError unopenableDatabaseError(
    MetadataDatabaseProblem problem, const std::filesystem::path& databaseURL, std::string_view reason,
    const std::optional<StoredBlobFiles>& blobs = std::nullopt);

/// `inaccessible`: the process cannot read and write `file`, the database itself or one of its side
/// files (`<database>-wal`, `<database>-shm`), for `reason` (why, in words: the system's text, and the
/// file's owner and mode where that is the cause). Names that file (detail "path" for a side file).
MetadataDatabaseUnavailableError inaccessibleDatabaseFileError(const std::filesystem::path& databaseURL,
                                                               const std::filesystem::path& file,
                                                               std::string_view reason);

/// `diskFull`: a call that writes the database found its file system without room (`reason`,
/// SQLite's or the system's text), with the room `space` says is left; without
/// `space` it is named by the database's folder, with nothing left. Details "fileSystem" (its mount
/// point) and "availableBytes".
MetadataDatabaseUnavailableError fullFileSystemError(const std::filesystem::path& databaseURL,
                                                     const std::optional<FileSystemSpace>& space,
                                                     std::string_view reason);

/// `diskFull` found before anything was written: the file system (with the room `space` says is
/// left) has less than `neededBytes`, or room for fewer than `neededFiles` files, which opening the
/// database must write or make (`makesSchema`: a new database's tables among them). Says how much is
/// free and what was needed; details "fileSystem", "availableBytes" and "neededBytes".
MetadataDatabaseUnavailableError tooLittleRoomError(const std::filesystem::path& databaseURL,
                                                    const FileSystemSpace& space, std::uint64_t neededBytes,
                                                    std::uint64_t neededFiles, bool makesSchema);

/// `inaccessible` because the file system mounted at `mountPoint` that holds the database is
/// mounted read-only (`reason`, the system's or SQLite's text): says to remount it read-write or to
/// keep the storage elsewhere. Details "error" and "fileSystem".
MetadataDatabaseUnavailableError readOnlyFileSystemError(const std::filesystem::path& databaseURL,
                                                         const std::filesystem::path& mountPoint,
                                                         std::string_view reason);

/// `locked`: `holder` (such as "another process (pid 812, /usr/bin/sqlite3)") holds the database
/// locked for itself, or, with `onlyForWriting`, holds its write lock, so that no other process can
/// change it. Detail "holderPID" when `holderPID` is given.
MetadataDatabaseUnavailableError lockedDatabaseError(const std::filesystem::path& databaseURL,
                                                     std::string_view holder,
                                                     std::optional<std::int64_t> holderPID,
                                                     bool onlyForWriting = false);

/// `locked`: `holder` (as for `lockedDatabaseError`) holds the write lock of the database before
/// building its shared-memory index (`databaseWriteLockHolderBeforeIndex`), so that no other
/// process can read or write it. Details "lock" ("writeBeforeIndex") and "holderPID" when given.
MetadataDatabaseUnavailableError writeLockBeforeIndexError(const std::filesystem::path& databaseURL,
                                                           std::string_view holder,
                                                           std::optional<std::int64_t> holderPID);

/// The error for a folder of the storage root that cannot be created (`folderUnavailable`). When
/// something that is not a folder holds its name (`isNotAFolder`), that item is named as the fault
/// (detail "path") rather than the folder above it; with `blobs` beside, the way out keeps them.
MetadataDatabaseUnavailableError unavailableFolderError(
    const std::filesystem::path& folder, const std::filesystem::path& databaseURL, std::string_view reason,
    bool isNotAFolder = false, const std::optional<StoredBlobFiles>& blobs = std::nullopt);

/// `folderUnavailable` for `folder`, which could not be created for `error`: where the deepest
/// folder above it that exists is one this process may not write to, that folder is named as the
/// fault (detail "path"), with its owner and mode (`fileAccessReason`), rather than a folder that
/// does not exist; else as `unavailableFolderError`. Looked at through `fileManager`.
MetadataDatabaseUnavailableError uncreatableFolderError(const std::filesystem::path& folder,
                                                        const std::filesystem::path& databaseURL,
                                                        std::error_code error,
                                                        const FileManager& fileManager);

/// Why this process may not reach `file` as `error` says: the system's text and, where a permission
/// is the cause, who owns the file, its mode and who asks ("Permission denied: it belongs to root
/// (uid 0) with mode 0555, and Quillstash runs as nobody (uid 65534)").
std::string fileAccessReason(const std::filesystem::path& file, std::error_code error,
                             const FileManager& fileManager);

/// "24576 bytes (24 KiB)": a byte count for a person.
std::string byteCountText(std::uint64_t bytes);

}  // namespace inkvault
