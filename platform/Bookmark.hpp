#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Errors.hpp"

namespace inkvault {

/// What bookmark data holds: the folder's standardized absolute path and the device and inode
/// numbers of the folder found there when the bookmark was made.
struct BookmarkContents {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const BookmarkContents&) const = default;
};

/// The bytes of bookmark data, what `RecoverySource.bookmarkData` stores. The window, the command
/// line and the broker all make and read it here, so there is one format:
///
///     offset 0   4 bytes  magic "IVBK" (0x49 0x56 0x42 0x4B)
///     offset 4   1 byte   format version, 1
///     offset 5   …        records to the end: tag (1 byte), value length (4 bytes, big-endian), value
///
///     tag 1  the folder's path: absolute, standardized ("." and ".." resolved, no trailing "/"),
///            no NUL; required, once
///     tag 2  `st_dev` of the folder, 8 bytes big-endian; required, once
///     tag 3  `st_ino` of the folder, 8 bytes big-endian; required, once
///
/// Readers pass over records with other tags (a later writer of version 1 may add some); a new
/// version number means readers of older versions refuse the data. A bookmark does not follow a
/// moved folder.
Bytes encodeBookmarkData(const BookmarkContents& contents);

/// Reads bookmark data. Throws `DomainError` with the domain "Inkvault.Bookmark": code 1 for bytes
/// that are not bookmark data or are damaged, code 2 for a format version this build cannot read.
BookmarkContents decodeBookmarkData(const Bytes& data);

inline constexpr const char* bookmarkErrorDomain = "Inkvault.Bookmark";

/// The folder that bookmark data leads to. A stale bookmark still names its path, but the item
/// there is no longer the folder the bookmark was made for.
struct BookmarkResolution {
    std::filesystem::path url;
    bool isStale = false;
};

/// Makes and resolves the bookmarks that keep a user-chosen folder reachable across launches.
class BookmarkProvider {
  public:
    virtual ~BookmarkProvider() = default;

    /// Bookmark data for the folder at `folder` (an absolute path, standardized here). Throws
    /// `std::system_error`: EINVAL for a relative path, the `stat` error when nothing can be found
    /// there, ENOTDIR when the item is not a folder.
    virtual Bytes createBookmarkData(const std::filesystem::path& folder) const;

    /// The folder the data leads to. Throws the `decodeBookmarkData` errors, and `std::system_error`
    /// with the `stat` error when nothing can be found at the bookmark's path. The resolution is
    /// stale when the item there is not a folder or has another device or inode number.
    virtual BookmarkResolution resolveBookmarkData(const Bytes& data) const;

    /// The provider over the real file system.
    static const BookmarkProvider& system();
};

}  // namespace inkvault
