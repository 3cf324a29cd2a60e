/*
 * Stores a folder as its path plus device and inode numbers, and later tells whether that path
 * still leads to the same folder. Creating a bookmark standardizes the path, asks the file system
 * for the numbers and encodes all three as tagged records. Resolving decodes and checks the bytes
 * before the path reaches the file system, then compares the numbers found there with the stored
 * ones. A changed folder is reported as stale, while damaged data and a failed lookup are thrown.
 */
#include "platform/Bookmark.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <sys/stat.h>

#include "platform/PathUtilities.hpp"

namespace inkvault {
namespace {

constexpr std::array<std::uint8_t, 4> magic = {'I', 'V', 'B', 'K'};
constexpr std::uint8_t formatVersion = 1;

// These numbers are written into stored bookmarks, so changing or reusing one would make existing
// data unreadable or misread.
enum Tag : std::uint8_t { pathTag = 1, deviceTag = 2, inodeTag = 3 };

void appendUInt32(Bytes& bytes, std::uint32_t value) {
    // The highest byte goes first, whatever the byte order of the machine: 300 is written as 0, 0,
    // 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void appendRecord(Bytes& bytes, Tag tag, const Bytes& value) {
    bytes.push_back(tag);
    appendUInt32(bytes, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
}

Bytes bigEndian64(std::uint64_t value) {
    Bytes bytes;
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return bytes;
}

[[noreturn]] void throwDamaged() {
    throw DomainError(bookmarkErrorDomain, 1,
                      "The folder bookmark is damaged or was not made by Quillstash.");
}

// Checks only that the value is eight bytes long; the caller must already have checked that those
// bytes lie inside the data.
std::uint64_t readUInt64(const Bytes& data, std::size_t offset, std::size_t length) {
    if (length != 8) {
        throwDamaged();
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value = (value << 8) | data[offset + i];
    }
    return value;
}

// stat follows symbolic links, so for a path that ends in a link the numbers are those of the
// folder it leads to.
struct stat statOrThrow(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throwPOSIXError(path);
    }
    return info;
}

}  // namespace

Bytes encodeBookmarkData(const BookmarkContents& contents) {
    // For the path "/a" the result has 38 bytes: 5 for magic and version, 7 for the path record
    // and 13 for each number record.
    Bytes bytes(magic.begin(), magic.end());
    bytes.push_back(formatVersion);
    appendRecord(bytes, pathTag, Bytes(contents.path.begin(), contents.path.end()));
    appendRecord(bytes, deviceTag, bigEndian64(contents.device));
    appendRecord(bytes, inodeTag, bigEndian64(contents.inode));
    return bytes;
}

BookmarkContents decodeBookmarkData(const Bytes& data) {
    // The size test covers the magic and the version byte, so both can be read without a further
    // check.
    if (data.size() < magic.size() + 1 || !std::equal(magic.begin(), magic.end(), data.begin())) {
        throwDamaged();
    }
    // The version is tested before any record is read, because the record layout is only known for
    // this version.
    if (data[magic.size()] != formatVersion) {
        throw DomainError(
            bookmarkErrorDomain, 2,
            "The folder bookmark was made by another version of Quillstash and cannot be read.");
    }
    std::optional<std::string> path;
    std::optional<std::uint64_t> device;
    std::optional<std::uint64_t> inode;
    std::size_t offset = magic.size() + 1;
    while (offset < data.size()) {
        // Five bytes are the tag and the length field. The loop condition keeps the offset below
        // the size, so the subtraction cannot wrap.
        if (data.size() - offset < 5) {
            throwDamaged();
        }
        const std::uint8_t tag = data[offset];
        std::size_t length = 0;
        for (std::size_t i = 1; i <= 4; ++i) {
            length = (length << 8) | data[offset + i];
        }
        offset += 5;
        // Comparing the length with what remains avoids adding an untested length to the offset. A
        // length equal to the rest is a valid last record, and zero is allowed at this point.
        if (length > data.size() - offset) {
            throwDamaged();
        }
        switch (tag) {
            case pathTag:
                // A second record of the same kind is refused instead of letting the later one
                // win.
                if (path) {
                    throwDamaged();
                }
                path = std::string(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                   data.begin() + static_cast<std::ptrdiff_t>(offset + length));
                break;
            case deviceTag:
                if (device) {
                    throwDamaged();
                }
                device = readUInt64(data, offset, length);
                break;
            case inodeTag:
                if (inode) {
                    throwDamaged();
                }
                inode = readUInt64(data, offset, length);
                break;
            default:
                // Fields a later writer of the same version added: readers pass over them.
                break;
        }
        // Runs for unknown tags as well, which is how their values are skipped.
        offset += length;
    }
    // Only a path this layer could have written is accepted, so nothing relative or unusual is
    // ever resolved against the current folder.
    if (!path || !device || !inode || path->find('\0') != std::string::npos ||
        standardizedPath(*path) != *path || path->empty() || path->front() != '/') {
        // Data cut exactly between two records passes the length checks in the loop; the record it
        // lacks is noticed here.
        throwDamaged();
    }
    return BookmarkContents{*path, *device, *inode};
}

Bytes BookmarkProvider::createBookmarkData(const std::filesystem::path& folder) const {
    // Tested on the path as given, before standardizing and before the disk is touched.
    if (!folder.is_absolute()) {
        throw posixError(EINVAL, folder.string());
    }
    const std::string path = standardizedPath(folder.native());
    const struct stat info = statOrThrow(path);
    if (!S_ISDIR(info.st_mode)) {
        throw posixError(ENOTDIR, path);
    }
    return encodeBookmarkData(BookmarkContents{path, static_cast<std::uint64_t>(info.st_dev),
                                               static_cast<std::uint64_t>(info.st_ino)});
}

BookmarkResolution BookmarkProvider::resolveBookmarkData(const Bytes& data) const {
    const BookmarkContents contents = decodeBookmarkData(data);
    const struct stat info = statOrThrow(contents.path);
    // The type is tested along with the numbers, because a file system may give a deleted folder's
    // inode number to a new file.
    const bool sameFolder = S_ISDIR(info.st_mode) &&
                            static_cast<std::uint64_t>(info.st_dev) == contents.device &&
                            static_cast<std::uint64_t>(info.st_ino) == contents.inode;
    return BookmarkResolution{std::filesystem::path(contents.path), !sameFolder};
}

const BookmarkProvider& BookmarkProvider::system() {
    static const BookmarkProvider provider;
    return provider;
}

}  // namespace inkvault
