#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Errors.hpp"

namespace inkvault {

/// Every failure of the metadata store: domain "Inkvault.MetadataStore", code 1, the message, and
/// SQLite's extended result code (0 for a failure that SQLite did not report), so that a caller can
/// tell a database that another connection holds ("retry later") from a fault without reading the
/// message.
class MetadataStoreError : public DomainError {
  public:
    static constexpr const char* errorDomain = "Inkvault.MetadataStore";
    explicit MetadataStoreError(const std::string& message, int extendedResultCode = 0)
        : DomainError(errorDomain, 1, message), extendedResultCode_(extendedResultCode) {}

    /// SQLite's extended result code, such as 5 (busy), 275 (a CHECK constraint) or 13 (disk full).
    int extendedResultCode() const { return extendedResultCode_; }
    /// The primary result code: the low byte of the extended one.
    int primaryResultCode() const { return extendedResultCode_ & 0xFF; }
    /// Whether another connection held the database past the busy timeout (SQLITE_BUSY or
    /// SQLITE_LOCKED): the same call may succeed when it is tried again later.
    bool isBusy() const;

  protected:
    /// A failure of the store with a code of its own (not one SQLite reported).
    MetadataStoreError(int code, const std::string& message)
        : DomainError(errorDomain, code, message), extendedResultCode_(0) {}

  private:
    int extendedResultCode_;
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
};

/// "missing", "empty", "removed", "replaced", "notADatabase", "inaccessible" or
/// "folderUnavailable".
std::string_view metadataDatabaseProblemName(MetadataDatabaseProblem problem);

/// The database cannot be used: opening found none where one must exist (`missing`, `empty`), a
/// file that is no database, one that cannot be read and written, no folder to hold it
/// (`notADatabase`, `inaccessible`, `folderUnavailable`), or the file the store had open is no
/// longer the one its path names (`removed`, `replaced`).
/// Domain "Inkvault.MetadataStore", code 2; the message says what was found and what to do.
class MetadataDatabaseUnavailableError : public MetadataStoreError {
  public:
    static constexpr int errorCode = 2;

    MetadataDatabaseUnavailableError(MetadataDatabaseProblem problem, std::filesystem::path databaseURL,
                                     const std::string& message,
                                     std::optional<std::int64_t> blobFileCount = std::nullopt)
        : MetadataStoreError(errorCode, message),
          problem_(problem),
          databaseURL_(std::move(databaseURL)),
          blobFileCount_(blobFileCount) {}

    MetadataDatabaseProblem problem() const { return problem_; }
    const std::filesystem::path& databaseURL() const { return databaseURL_; }
    /// The blob files found beside a missing or empty database, when they were counted.
    const std::optional<std::int64_t>& blobFileCount() const { return blobFileCount_; }

  private:
    MetadataDatabaseProblem problem_;
    std::filesystem::path databaseURL_;
    std::optional<std::int64_t> blobFileCount_;
};

/// What keeps the store from opening the database, told by SQLite's result code: `notADatabase`
/// (SQLITE_NOTADB) or `inaccessible` (SQLITE_CANTOPEN, SQLITE_READONLY, SQLITE_PERM, SQLITE_AUTH);
/// none for any other failure (a busy database, a full disk, …).
std::optional<MetadataDatabaseProblem> unopenableDatabaseProblem(int extendedResultCode);

/// The error for a database that cannot be opened (`problem` from `unopenableDatabaseProblem`):
/// a message that names the file, what is wrong (`reason`, SQLite's or the system's text) and what
/// to do.
MetadataDatabaseUnavailableError unopenableDatabaseError(MetadataDatabaseProblem problem,
                                                         const std::filesystem::path& databaseURL,
                                                         std::string_view reason);

/// The error for a folder of the storage root that cannot be created (`folderUnavailable`).
MetadataDatabaseUnavailableError unavailableFolderError(const std::filesystem::path& folder,
                                                        const std::filesystem::path& databaseURL,
                                                        std::string_view reason);

}  // namespace inkvault
