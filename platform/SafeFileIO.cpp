#include "platform/SafeFileIO.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.hpp"

namespace inkvault {
namespace {

constexpr std::size_t chunkSize = 256 * 1024;
// Staged copies and blobs hold the contents of users' documents.
constexpr mode_t privateFileMode = 0600;

std::system_error pathError(int errnoValue, const std::filesystem::path& path) {
    return posixError(errnoValue, path.string());
}

FileStatus statusOf(const struct stat& info) {
    FileStatus status;
    if (S_ISREG(info.st_mode)) {
        status.kind = FileStatus::Kind::regularFile;
    } else if (S_ISDIR(info.st_mode)) {
        status.kind = FileStatus::Kind::directory;
    } else if (S_ISLNK(info.st_mode)) {
        status.kind = FileStatus::Kind::symbolicLink;
    }
    status.size = static_cast<std::int64_t>(info.st_size);
    status.modificationDate =
        Date(static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
    return status;
}

int openRetryingInterrupts(const char* path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

void writeAll(int descriptor, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw pathError(errno, path);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void syncDescriptor(int descriptor, const std::filesystem::path& path) {
    if (::fsync(descriptor) != 0) {
        throw pathError(errno, path);
    }
}

void renameWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        throw pathError(errno, destination);
    }
    // A file system without RENAME_NOREPLACE: a hard link also fails when the name exists.
    if (::link(source.c_str(), destination.c_str()) != 0) {
        throw pathError(errno, destination);
    }
    if (::unlink(source.c_str()) != 0) {
        const int error = errno;
        ::unlink(destination.c_str());
        throw pathError(error, source);
    }
}

std::filesystem::path parentFolder(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

/// The bytes of `source` in `destination` + ".partial", synced and renamed to `destination`; each
/// chunk also goes to `hasher` when there is one. Neither name is left behind on failure.
std::int64_t copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                           SHA256* hasher) {
    auto reader = RegularFileReader::open(source);
    std::filesystem::path temporary = destination;
    temporary += ".partial";
    FileDescriptor output(openRetryingInterrupts(
        temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, privateFileMode));
    if (!output.isOpen()) {
        throw pathError(errno, temporary);
    }
    std::int64_t copied = 0;
    try {
        copied = reader.readToEnd([&](std::span<const std::uint8_t> chunk) {
            if (hasher != nullptr) {
                hasher->update(chunk);
            }
            writeAll(output.get(), chunk, temporary);
        });
        syncDescriptor(output.get(), temporary);
        output.close();
        renameWithoutReplacing(temporary, destination);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    return copied;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

void FileDescriptor::close() {
    const int descriptor = std::exchange(descriptor_, -1);
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (descriptor >= 0 && ::close(descriptor) != 0 && errno != EINTR) {
        throwPOSIXError("close");
    }
}

std::optional<FileStatus> itemStatus(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return statusOf(info);
}

FileStatus itemStatusOrThrow(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        throw pathError(errno, path);
    }
    return statusOf(info);
}

RegularFileReader::RegularFileReader(std::filesystem::path path, FileDescriptor descriptor, FileStatus status)
    : path_(std::move(path)), descriptor_(std::move(descriptor)), status_(status) {}

RegularFileReader RegularFileReader::open(const std::filesystem::path& path) {
    FileDescriptor descriptor(
        openRetryingInterrupts(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!descriptor.isOpen()) {
        throw pathError(errno, path);
    }
    struct stat info {};
    if (::fstat(descriptor.get(), &info) != 0) {
        throw pathError(errno, path);
    }
    const FileStatus status = statusOf(info);
    if (status.kind == FileStatus::Kind::directory) {
        throw pathError(EISDIR, path);
    }
    if (!status.isRegularFile()) {
        throw posixError(EINVAL, path.string() + ": not a regular file");
    }
    return RegularFileReader(path, std::move(descriptor), status);
}

std::size_t RegularFileReader::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t count = ::read(descriptor_.get(), buffer.data(), buffer.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            throw pathError(errno, path_);
        }
    }
}

std::size_t RegularFileReader::readAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return 0;
    }
    for (;;) {
        const ssize_t count =
            ::pread(descriptor_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            throw pathError(errno, path_);
        }
    }
}

std::int64_t RegularFileReader::readToEnd(const std::function<void(std::span<const std::uint8_t>)>& consume) {
    std::vector<std::uint8_t> buffer(chunkSize);
    std::int64_t total = 0;
    for (;;) {
        const std::size_t count = read(buffer);
        if (count == 0) {
            return total;
        }
        total += static_cast<std::int64_t>(count);
        consume(std::span<const std::uint8_t>(buffer.data(), count));
    }
}

Bytes RegularFileReader::readAll(std::size_t maxSize) {
    if (status_.size > 0 && static_cast<std::uint64_t>(status_.size) > maxSize) {
        throw pathError(EFBIG, path_);
    }
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(status_.size));
    std::array<std::uint8_t, 64 * 1024> buffer{};
    for (;;) {
        const std::size_t count = read(buffer);
        if (count == 0) {
            return bytes;
        }
        if (count > maxSize - bytes.size()) {
            // The file grew after it was opened.
            throw pathError(EFBIG, path_);
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

FileDigest sha256OfFile(const std::filesystem::path& path) {
    auto reader = RegularFileReader::open(path);
    SHA256 hasher;
    FileDigest result;
    result.byteSize = reader.readToEnd([&](std::span<const std::uint8_t> chunk) { hasher.update(chunk); });
    result.digest = hasher.finalize();
    return result;
}

std::int64_t copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const std::int64_t copied = copyToNewFile(source, destination, nullptr);
    try {
        syncDirectory(parentFolder(destination));
    } catch (...) {
        ::unlink(destination.c_str());
        throw;
    }
    return copied;
}

FileDigest copyFileHashing(const std::filesystem::path& source, const std::filesystem::path& destination) {
    SHA256 hasher;
    FileDigest result;
    result.byteSize = copyToNewFile(source, destination, &hasher);
    result.digest = hasher.finalize();
    return result;
}

void moveItemWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& destination) {
    renameWithoutReplacing(source, destination);
    syncDirectory(parentFolder(destination));
}

void syncDirectory(const std::filesystem::path& directory) {
    FileDescriptor descriptor(openRetryingInterrupts(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.isOpen()) {
        throw pathError(errno, directory);
    }
    syncDescriptor(descriptor.get(), directory);
}

}  // namespace inkvault
