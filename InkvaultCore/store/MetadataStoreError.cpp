/*
 * Turns a failure to open or use the metadata database into an error a person can act on: what was
 * found, at which path, and which steps lead out. The classifiers reduce an SQLite result code to
 * its primary code and pick a problem from it; the builders then compose the message, put the bare
 * facts into the details map and return the error by value, leaving the throw to the caller. The
 * builders share no state, and most work from their arguments alone. The exceptions are
 * `uncreatableFolderError` and `fileAccessReason`, which look at the file system through the
 * `FileManager` they are given. `uncreatableFolderError` also hands over to the read-only and
 * unavailable-folder builders when one of those describes the cause better.
 */
#include "InkvaultCore/store/MetadataStoreError.hpp"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include "platform/UserHome.hpp"

namespace inkvault {

// The returned views point at string literals, so they stay valid for the life of the program.
// Each name is spelled like its enumerator; a new enumerator needs a case here, or it is reported
// as "missing".
std::string_view metadataDatabaseProblemName(MetadataDatabaseProblem problem) {
    switch (problem) {
        case MetadataDatabaseProblem::missing:
            return "missing";
        case MetadataDatabaseProblem::empty:
            return "empty";
        case MetadataDatabaseProblem::removed:
            return "removed";
        case MetadataDatabaseProblem::replaced:
            return "replaced";
        case MetadataDatabaseProblem::notADatabase:
            return "notADatabase";
        case MetadataDatabaseProblem::inaccessible:
            return "inaccessible";
        case MetadataDatabaseProblem::folderUnavailable:
            return "folderUnavailable";
        case MetadataDatabaseProblem::brokenLink:
            return "brokenLink";
        case MetadataDatabaseProblem::diskFull:
            return "diskFull";
        case MetadataDatabaseProblem::locked:
            return "locked";
    }
    // Reached only for a value that matches no case. Having no `default` above lets a compiler
    // that checks enum switches warn when an enumerator is left out.
    return "missing";
}

// Compares the primary code, so the extended forms count too: SQLITE_BUSY_SNAPSHOT is 517, and 517
// & 0xFF is 5, SQLITE_BUSY. A `MetadataDatabaseUnavailableError` carries result code 0, so this is
// false for it even when its problem is `locked`; `problem()` tells that case.
bool MetadataStoreError::isBusy() const {
    return primaryResultCode() == SQLITE_BUSY || primaryResultCode() == SQLITE_LOCKED ||
           primaryResultCode() == SQLITE_PROTOCOL;
}

bool MetadataStoreError::isFileSystemFull() const {
    // The errno is checked as well because SQLite can report a full disk or an exhausted quota
    // under another code, such as an I/O error. Both numbers are 0 in a
    // `MetadataDatabaseUnavailableError`, so a `diskFull` one answers false here.
    return primaryResultCode() == SQLITE_FULL || systemErrorNumber_ == ENOSPC || systemErrorNumber_ == EDQUOT;
}

// The exact count comes first and a rounded one follows in the largest fitting unit: 1536 gives
// "1536 bytes (1.5 KiB)", and 5242880 gives "5242880 bytes (5 MiB)".
std::string byteCountText(std::uint64_t bytes) {
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[]{"KiB", "MiB", "GiB", "TiB"};
    // Below 1 KiB the exact count is already easy to read, and the code after this relies on at
    // least one division by 1024.
    if (bytes < 1024) {
        return text;
    }
    // The value is in KiB from here on, which is why unit index 0 is "KiB" and not bytes.
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The second condition stops at the last unit, so `unit` stays a valid index and a huge count
    // is shown as many TiB.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char rounded[32];
    // One decimal below 10 and none from 10 up: 1.5 stays "1.5", while 24.3 becomes "24".
    std::snprintf(rounded, sizeof rounded, value < 10.0 ? "%.1f" : "%.0f", value);
    std::string number = rounded;
    // Drops a decimal that says nothing: 5.0 prints as "5.0" and becomes "5". A value such as 9.97
    // rounds to "10.0" and becomes "10". Text made with "%.0f" has no point and is left alone.
    if (number.ends_with(".0")) {
        number.resize(number.size() - 2);
    }
    return text + " (" + number + " " + units[unit] + ")";
}

std::optional<MetadataDatabaseProblem> unopenableDatabaseProblem(int extendedResultCode) {
    // The low byte is the primary code, so the detailed variants fall into the same case:
    // SQLITE_CANTOPEN_ISDIR is 526, and 526 & 0xFF is 14, SQLITE_CANTOPEN.
    switch (extendedResultCode & 0xFF) {
        case SQLITE_NOTADB:
            return MetadataDatabaseProblem::notADatabase;
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return MetadataDatabaseProblem::inaccessible;
        default:
            // No value means the code does not show that the file itself is unusable. Busy and
            // full-disk failures land here, and other builders describe those.
            return std::nullopt;
    }
}

namespace {

/// "3 blob files in <folder>", and the verb that goes with the count.
std::string blobFilesIn(const StoredBlobFiles& blobs) {
    return std::to_string(blobs.count) + (blobs.count == 1 ? " blob file" : " blob files") + " in " +
           blobs.folder.string();
}
// Must agree with the noun from `blobFilesIn`: singular for exactly 1, plural for 0 as well as for
// 2 and more.
const char* isOrAre(const StoredBlobFiles& blobs) {
    return blobs.count == 1 ? "is" : "are";
}

/// What to do about a file beside stored blobs that only a good copy of the database can describe.
std::string keepingBlobs(const std::filesystem::path& databaseURL, const StoredBlobFiles& blobs) {
    // Offers two ways out, and both keep the blobs paired with the database that describes them:
    // restore the database, or move it and the blob folder away together. Moving the database
    // alone would leave blobs that a new database knows nothing about. The text ends with "then
    // try again.", so callers append nothing after it.
    return "The " + blobFilesIn(blobs) + " (the stored snapshot contents) " + isOrAre(blobs) +
           " described only by that database, so put a good copy of " + databaseURL.filename().string() +
           " back into " + databaseURL.parent_path().string() +
           " from a backup; or, to start afresh, move it and the folder " + blobs.folder.string() +
           " out of the storage root (keep both); then try again.";
}

}  // namespace

// `notADatabase` and `brokenLink` have texts of their own; any other problem gets the advice about
// access rights, so pass one for which that advice fits. The problem is stored in the error
// unchanged.
MetadataDatabaseUnavailableError unopenableDatabaseError(MetadataDatabaseProblem problem,
                                                         const std::filesystem::path& databaseURL,
                                                         std::string_view reason,
                                                         const std::optional<StoredBlobFiles>& blobs) {
    const std::string path = databaseURL.string();
    const std::string folder = databaseURL.parent_path().string();
    std::string message;
    if (problem == MetadataDatabaseProblem::notADatabase) {
        message = "The metadata database " + path + " is not a database Quillstash can read (" +
                  std::string(reason) + "); Quillstash left it as it is. ";
        // With blobs present, the advice to make way for a new database is replaced by
        // `keepingBlobs`, because a fresh database would hide the stored contents. The text so far
        // ends in a space, so either sentence can follow directly.
        message += blobs ? keepingBlobs(databaseURL, *blobs)
                         : "Put a good copy of it back from a backup, or move it out of " + folder +
                               " (keep it) so that a new database can be made; then try again.";
    } else if (problem == MetadataDatabaseProblem::brokenLink) {
        message = "The metadata database " + path + " is a symbolic link that cannot be followed (" +
                  std::string(reason) + "), so there is no database file to open. ";
        // Repairing the link comes first in both texts, since the real database may still exist
        // elsewhere. The promise of a new database is made only when there are no blobs that it
        // would hide.
        message += blobs ? "Point the link at the database file, or remove the link. " +
                               keepingBlobs(databaseURL, *blobs)
                         : "Point the link at the database file, or remove the link so that a new database "
                           "can be made; then try again.";
    } else {
        // Blobs are not mentioned here: the remedy is to grant access to the existing database,
        // which leaves their description in place.
        message = "Quillstash cannot read and write the metadata database " + path + " (" +
                  std::string(reason) + "). Give the user who runs Quillstash read and write access to " +
                  path + " and to the folder " + folder + " (or run Quillstash as the user who owns them); "
                  "then try again.";
    }
    // The blob count is kept whenever `blobs` was given, even in the access case, whose message
    // leaves it out.
    return MetadataDatabaseUnavailableError(problem, databaseURL, message,
                                            blobs ? std::optional(blobs->count) : std::nullopt,
                                            {{"error", std::string(reason)}});
}

MetadataDatabaseUnavailableError inaccessibleDatabaseFileError(const std::filesystem::path& databaseURL,
                                                               const std::filesystem::path& file,
                                                               std::string_view reason) {
    const std::string path = databaseURL.string();
    const std::string name = databaseURL.filename().string();
    MetadataDatabaseUnavailableError::Details details{{"error", std::string(reason)}};
    std::string message;
    // This compares the paths as written, without asking the file system. Pass the database in the
    // same spelling as `databaseURL`; another spelling of the same file would be described as a
    // side file.
    if (file == databaseURL) {
        message = "Quillstash cannot read and write the metadata database " + path + " (" +
                  std::string(reason) +
                  "), so it leaves the database untouched (even a read would make the side files " + name +
                  "-wal and " + name +
                  "-shm beside it, which would stand in the way once the database is "
                  "mended). Give the user who runs Quillstash read and write access to " +
                  path + " (and to " + name + "-wal and " + name +
                  "-shm beside it where they exist), or run Quillstash as the user "
                  "who owns it; then try again.";
    } else {
        // Any name that does not end in "-wal" is described as the shared-memory index, so `file`
        // must be one of the two side files here.
        const bool log = file.filename().string().ends_with("-wal");
        // The warning against deleting is given for the log alone: it can hold committed changes
        // that the database file lacks, whereas SQLite can rebuild the index from the log.
        message = "Quillstash cannot read and write " + file.string() + ", the " +
                  (log ? "write-ahead log" : "shared-memory index") + " of the metadata database " + path +
                  " (" + std::string(reason) +
                  "), so it leaves both untouched. Give the user who runs "
                  "Quillstash read and write access to " +
                  file.string() +
                  (log ? " (do not delete it: it may hold changes that are not yet in the database)" : "") +
                  ", or run Quillstash as the user who owns it; then try again.";
        // Set only for a side file; when the database itself is at fault, `databaseURL()` already
        // names it.
        details.emplace("path", file.string());
    }
    return MetadataDatabaseUnavailableError(MetadataDatabaseProblem::inaccessible, databaseURL, message,
                                            std::nullopt, std::move(details));
}

MetadataDatabaseUnavailableError fullFileSystemError(const std::filesystem::path& databaseURL,
                                                     const std::optional<FileSystemSpace>& space,
                                                     std::string_view reason) {
    // Without `space` the database's folder stands in for the mount point and both counts are 0,
    // so the message reads "0 bytes free of 0 bytes on" that folder.
    const std::filesystem::path mountPoint = space ? space->mountPoint : databaseURL.parent_path();
    const std::uint64_t availableBytes = space ? space->availableBytes : 0;
    const std::uint64_t totalBytes = space ? space->totalBytes : 0;
    const std::string message = "The file system that holds the metadata database " + databaseURL.string() +
                                " is full: " + byteCountText(availableBytes) + " free of " +
                                byteCountText(totalBytes) + " on " + mountPoint.string() +
                                ", so what the database must write does not fit (" + std::string(reason) +
                                "). Free space on " + mountPoint.string() +
                                " (or set INKVAULT_STORAGE_ROOT to a folder on another file system); then "
                                "try again.";
    // `availableBytes` goes into the details as a plain decimal number, such as "8192", so that a
    // program can parse it without taking the message apart.
    return MetadataDatabaseUnavailableError(MetadataDatabaseProblem::diskFull, databaseURL, message,
                                            std::nullopt,
                                            {{"error", std::string(reason)},
                                             {"fileSystem", mountPoint.string()},
                                             {"availableBytes", std::to_string(availableBytes)}});
}

// Does not check that room is really short: the caller must have found that bytes or files are
// lacking. If files are not lacking, the message states that the free bytes are fewer than
// `neededBytes`.
MetadataDatabaseUnavailableError tooLittleRoomError(const std::filesystem::path& databaseURL,
                                                    const FileSystemSpace& space, std::uint64_t neededBytes,
                                                    std::uint64_t neededFiles, bool makesSchema) {
    const std::string mountPoint = space.mountPoint.string();
    // A file system without a fixed number of inodes reports a total of 0. Its count of available
    // files then means nothing, and without the first test it would be mistaken for having no room
    // for files.
    const bool lacksFiles = space.totalFiles > 0 && space.availableFiles < neededFiles;
    // No byte left is a full file system, said as such; otherwise how much is left.
    std::string message = "The file system that holds the metadata database " + databaseURL.string() +
                          (space.availableBytes == 0 ? " is full: it has " : " has ") +
                          byteCountText(space.availableBytes) + " free of " + byteCountText(space.totalBytes) +
                          " on " + mountPoint;
    // A lack of files is named ahead of a lack of bytes, so when both are short only the files are
    // compared. With 1 available and 2 needed it reads "room for 1 more file, while opening the
    // database makes 2 files".
    if (lacksFiles) {
        message += " and room for " + std::to_string(space.availableFiles) +
                   (space.availableFiles == 1 ? " more file" : " more files") + ", while opening the database makes " +
                   std::to_string(neededFiles) + (neededFiles == 1 ? " file" : " files");
    } else {
        message += ", less than the " + byteCountText(neededBytes) + " that opening the database writes (" +
                   (makesSchema ? "the new database's tables and its shared-memory index"
                                : "its shared-memory index " + databaseURL.filename().string() + "-shm") +
                   ")";
    }
    message += ", so the database cannot be opened. Free space on " + mountPoint +
               " (or set INKVAULT_STORAGE_ROOT to a folder on another file system); then try again.";
    // There is no "error" detail, because no call has failed and so there is no system text to
    // pass on. "neededBytes" is included even when files were what ran out.
    return MetadataDatabaseUnavailableError(MetadataDatabaseProblem::diskFull, databaseURL, message,
                                            std::nullopt,
                                            {{"fileSystem", mountPoint},
                                             {"availableBytes", std::to_string(space.availableBytes)},
                                             {"neededBytes", std::to_string(neededBytes)}});
}

MetadataDatabaseUnavailableError readOnlyFileSystemError(const std::filesystem::path& databaseURL,
                                                         const std::filesystem::path& mountPoint,
                                                         std::string_view reason) {
    const std::string mounted = mountPoint.string();
    // The problem is `inaccessible`, as for missing access rights, but the remedy differs:
    // changing a mode or owner does not help on a read-only mount. The "fileSystem" detail tells
    // this case from a permission fault.
    return MetadataDatabaseUnavailableError(
        MetadataDatabaseProblem::inaccessible, databaseURL,
        "The file system mounted at " + mounted + ", where Quillstash keeps its metadata database " +
            databaseURL.string() + ", is mounted read-only (" + std::string(reason) +
            "), so Quillstash cannot write the database. Remount " + mounted + " read-write (mount -o remount,rw " +
            mounted + "), or set INKVAULT_STORAGE_ROOT to a folder on a file system that can be written; "
            "then try again.",
        std::nullopt, {{"error", std::string(reason)}, {"fileSystem", mounted}});
}

// Both forms have the problem `locked` and the same details; only the message shows whether the
// database is closed to everyone else or just to other writers.
MetadataDatabaseUnavailableError lockedDatabaseError(const std::filesystem::path& databaseURL,
                                                     std::string_view holder,
                                                     std::optional<std::int64_t> holderPID,
                                                     bool onlyForWriting) {
    std::string who(holder);
    // The holder begins the sentence, so "another process (pid 812)" becomes "Another process (pid
    // 812)". Only ASCII a to z is changed, which keeps a name in another script intact, and the
    // empty test must come first because `front()` needs at least one character.
    if (!who.empty() && who.front() >= 'a' && who.front() <= 'z') {
        who.front() = static_cast<char>(who.front() - 'a' + 'A');
    }
    MetadataDatabaseUnavailableError::Details details;
    // When the process is unknown the key is left out rather than set to an empty text, so look it
    // up before using it.
    if (holderPID) {
        details.emplace("holderPID", std::to_string(*holderPID));
    }
    return MetadataDatabaseUnavailableError(
        MetadataDatabaseProblem::locked, databaseURL,
        who +
            (onlyForWriting ? " holds the write lock of the metadata database " + databaseURL.string() +
                                  ", so no other process can change it"
                            : " holds the metadata database " + databaseURL.string() +
                                  " locked for itself, so no other process can read or write it") +
            ". Quit that program, or have it close the database; then try again.",
        std::nullopt, std::move(details));
}

MetadataDatabaseUnavailableError writeLockBeforeIndexError(const std::filesystem::path& databaseURL,
                                                           std::string_view holder,
                                                           std::optional<std::int64_t> holderPID) {
    // The "lock" detail sets this case apart from `lockedDatabaseError`, which reports the same
    // problem without it.
    MetadataDatabaseUnavailableError::Details details{{"lock", "writeBeforeIndex"}};
    if (holderPID) {
        details.emplace("holderPID", std::to_string(*holderPID));
    }
    const std::string name = databaseURL.filename().string();
    std::string who(holder);
    // Capitalises the holder for the start of the sentence, just as `lockedDatabaseError` does.
    if (!who.empty() && who.front() >= 'a' && who.front() <= 'z') {
        who.front() = static_cast<char>(who.front() - 'a' + 'A');
    }
    // This blocks readers as well as writers, unlike an ordinary write lock: without the index
    // another process cannot find its way in the write-ahead log, and the held lock keeps it from
    // building one. Waiting does not help while the holder stays as it is, hence the advice to end
    // it.
    return MetadataDatabaseUnavailableError(
        MetadataDatabaseProblem::locked, databaseURL,
        who + " holds the write lock of the metadata database " + databaseURL.string() +
            " but has not built its shared-memory index " + name +
            "-shm, so no other process can read or change the database: each waits for the index and "
            "then gives up (database_busy). Quit that program, or end that process; then try again.",
        std::nullopt, std::move(details));
}

MetadataDatabaseUnavailableError unavailableFolderError(const std::filesystem::path& folder,
                                                        const std::filesystem::path& databaseURL,
                                                        std::string_view reason, bool isNotAFolder,
                                                        const std::optional<StoredBlobFiles>& blobs) {
    if (isNotAFolder) {
        std::string message =
            folder.string() + " is not a folder, so Quillstash cannot keep its storage there (" +
            std::string(reason) + "). Move it out of " + folder.parent_path().string() + " (keep it)";
        // Only when the obstacle sits where the database's own folder belongs is the database
        // itself out of reach while its blobs remain. The advice then covers restoring it; for
        // another folder the blobs affect just the count below.
        if (blobs && folder == databaseURL.parent_path()) {
            message += ", then make " + folder.filename().string() + " a folder and put the database file " +
                       databaseURL.filename().string() + " into it from a backup: the " + blobFilesIn(*blobs) + " " +
                       isOrAre(*blobs) + " described only by that database (to start afresh instead, move " +
                       blobs->folder.string() + " out of the storage root too)";
        }
        // Added last, because the blob advice above is an optional clause of the same sentence.
        message += "; then try again.";
        return MetadataDatabaseUnavailableError(MetadataDatabaseProblem::folderUnavailable, databaseURL,
                                                message, blobs ? std::optional(blobs->count) : std::nullopt,
                                                {{"error", std::string(reason)}, {"path", folder.string()}});
    }
    // Here nothing is in the way, so the folder above is where to look. `blobs` is not used in
    // this case: neither the message nor the count carries it.
    return MetadataDatabaseUnavailableError(
        MetadataDatabaseProblem::folderUnavailable, databaseURL,
        "Quillstash cannot create the folder " + folder.string() + " of its storage (" + std::string(reason) +
            "). Make sure " + folder.parent_path().string() +
            " is a folder the user who runs Quillstash may write to, or set INKVAULT_STORAGE_ROOT to "
            "such a folder; then try again.",
        std::nullopt, {{"error", std::string(reason)}});
}

MetadataDatabaseUnavailableError uncreatableFolderError(const std::filesystem::path& folder,
                                                        const std::filesystem::path& databaseURL,
                                                        std::error_code error,
                                                        const FileManager& fileManager) {
    // Only a refusal sets off the search for the folder that refused. Comparing with `std::errc`
    // covers EACCES, EPERM and EROFS; other errors go straight to the general message.
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
        error == std::errc::read_only_file_system) {
        std::filesystem::path existing = folder.parent_path();
        bool isDirectory = false;
        // Climbs to the nearest ancestor that exists: for /srv/a/b/c with only /srv present it
        // tries /srv/a/b, /srv/a and then /srv. The `has_relative_path` test ends the loop at the
        // root, whose parent is the root itself, and at the empty path that a relative name leads
        // to.
        while (!fileManager.fileExists(existing, &isDirectory) && existing.has_relative_path()) {
            existing = existing.parent_path();
        }
        // A mount that is read-only is the cause, whoever may write to the folder.
        if (error == std::errc::read_only_file_system) {
            // Checks that the mount really is read-only before advising a remount. If that cannot
            // be confirmed, the search goes on with the access rights.
            if (const auto space = fileManager.fileSystemSpace(existing); space && space->readOnly) {
                return readOnlyFileSystemError(databaseURL, space->mountPoint, error.message());
            }
        }
        // If what was found is not a directory, or no ancestor was found, access rights explain
        // nothing and the general message is used.
        if (isDirectory) {
            // Making an entry in a directory takes both write and search permission, so both are
            // asked for. No error here means this folder is not what refused, and the general
            // message follows.
            if (const auto denied = fileManager.accessError(existing, W_OK | X_OK)) {
                // Two errors are kept apart: the message explains the result of the access check,
                // while the "error" detail holds the error from the failed creation.
                return MetadataDatabaseUnavailableError(
                    MetadataDatabaseProblem::folderUnavailable, databaseURL,
                    "Quillstash cannot create the folder " + folder.string() + " of its storage, because " +
                        existing.string() + " cannot be written (" +
                        fileAccessReason(existing, denied, fileManager) +
                        "). Give the user who runs Quillstash write access to " + existing.string() +
                        ", or set INKVAULT_STORAGE_ROOT to a folder it may write to; then try again.",
                    std::nullopt, {{"error", error.message()}, {"path", existing.string()}});
            }
        }
    }
    return unavailableFolderError(folder, databaseURL, error.message());
}

std::string fileAccessReason(const std::filesystem::path& file, std::error_code error,
                             const FileManager& fileManager) {
    std::string reason = error.message();
    // Owner and mode explain only a refusal by permission. For anything else, a read-only file
    // system for instance, they would point the reader to the wrong cause.
    if (error != std::errc::permission_denied && error != std::errc::operation_not_permitted) {
        return reason;
    }
    // Gives "root (uid 0)", or just "(uid 1234)" when the user database has no name for that
    // number.
    const auto userText = [](std::uint32_t uid) {
        const auto name = userDatabaseName(static_cast<uid_t>(uid));
        return (name ? *name + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
    };
    // Owner and mode are extra information, so failing to read them must not replace the error
    // being explained. The addition is built in full before it is appended, so a throw leaves
    // `reason` as the system's text.
    try {
        const FileStatus status = fileManager.itemStatus(file);
        char mode[8];
        // Printed in octal with at least four digits, the way chmod takes it: 0555 stays "0555",
        // and a sticky 1777 shows its leading digit.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions));
        // The effective user is named because the system judges file access by it, and it can
        // differ from the user who started the program.
        reason += ": it belongs to " + userText(status.ownerID) + " with mode " + mode +
                  ", and Quillstash runs as " + userText(static_cast<std::uint32_t>(::geteuid()));
    } catch (const std::system_error&) {
        // Owner and mode unknown: the system's text alone.
    }
    return reason;
}

}  // namespace inkvault
