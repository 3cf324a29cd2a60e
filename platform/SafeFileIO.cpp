#include "platform/SafeFileIO.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/Cancellation.hpp"
#include "platform/Errors.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

constexpr std::size_t chunkSize = 256 * 1024;
/// The durable copy writes its file back in ranges of this size as it goes, so that no single call
/// waits for more than one range to reach a slow disk, and the final sync finds little left.
constexpr std::uint64_t writebackRangeSize = 4 * 1024 * 1024;
// Staged copies and blobs hold the contents of users' documents.
constexpr mode_t privateFileMode = 0600;

std::system_error pathError(int errnoValue, const std::filesystem::path& path) {
    return posixError(errnoValue, path.string());
}

std::filesystem::path parentFolder(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

/// Removes a file that a failed operation leaves behind; its own failure changes nothing about
/// the error the caller reports.
void removeLeftover(const FileManager& files, const std::filesystem::path& path) noexcept {
    try {
        files.removeFile(path);
    } catch (...) {
    }
}

/// Writes a file back to the disk in bounded ranges while it is being written: each full range's
/// writeback is started, and the one before it is waited for, so the writer moves at the disk's
/// speed (each range a progress note) instead of leaving the whole file to one final sync.
class RangedWriteback {
  public:
    RangedWriteback(const FileManager& files, const FileDescriptor& file, const std::filesystem::path& path)
        : files_(files), file_(file), path_(path) {}

    /// `count` more bytes were written at the end of the file.
    void wrote(std::uint64_t count) {
        written_ += count;
        if (written_ - started_ < writebackRangeSize) {
            return;
        }
        files_.writeBackRange(file_, started_, written_ - started_, /*wait=*/false, path_);
        if (previousLength_ > 0) {
            files_.writeBackRange(file_, previousOffset_, previousLength_, /*wait=*/true, path_);
            noteWorkProgress();
        }
        previousOffset_ = started_;
        previousLength_ = written_ - started_;
        started_ = written_;
    }

  private:
    const FileManager& files_;
    const FileDescriptor& file_;
    const std::filesystem::path& path_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t previousOffset_ = 0;
    std::uint64_t previousLength_ = 0;
};

/// The bytes of `source` in `destination` + ".partial", written back as they go, synced and renamed
/// to `destination`; each chunk also goes to `hasher` when there is one. Neither name is left
/// behind on failure.
std::int64_t copyToNewFile(const FileManager& files, const std::filesystem::path& source,
                           const std::filesystem::path& destination, SHA256* hasher,
                           std::stop_token stopToken, FileStatus* copiedStatus = nullptr) {
    auto reader = RegularFileReader::open(source, files);
    std::filesystem::path temporary = destination;
    temporary += ".partial";
    FileDescriptor output =
        files.openFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, privateFileMode);
    std::int64_t copied = 0;
    try {
        RangedWriteback writeback(files, output, temporary);
        copied = reader.readToEnd(
            [&](std::span<const std::uint8_t> chunk) {
                if (hasher != nullptr) {
                    hasher->update(chunk);
                }
                writeEveryByte(files, output, chunk, temporary);
                writeback.wrote(chunk.size());
            },
            stopToken);
        // A writer that went on meanwhile may have left a mix of two versions in the copy: the
        // file opened must be unchanged, and still the one at the path. A path that is gone is a
        // change too; any other failure to look it up is the caller's error.
        std::optional<FileStatus> atPath;
        try {
            atPath = files.itemStatus(source);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::no_such_file_or_directory &&
                error.code() != std::errc::not_a_directory) {
                throw;
            }
        }
        if (!atPath || !isSameUnchangedFile(reader.status(), *atPath) ||
            !isSameUnchangedFile(reader.status(), reader.currentStatus())) {
            throw SourceChangedDuringCopyError(source);
        }
        files.synchronizeFile(output, temporary);
        files.closeFile(output, temporary);
        files.renameItemWithoutReplacing(temporary, destination);
    } catch (...) {
        removeLeftover(files, temporary);
        throw;
    }
    if (copiedStatus != nullptr) {
        *copiedStatus = reader.status();
    }
    return copied;
}

}  // namespace

bool isSameUnchangedFile(const FileStatus& before, const FileStatus& after) {
    return before.kind == after.kind && before.device == after.device && before.inode == after.inode &&
           before.size == after.size && before.modificationDate == after.modificationDate &&
           before.statusChangeDate == after.statusChangeDate;
}

std::optional<FileStatus> itemStatus(const std::filesystem::path& path, const FileManager& files) {
    try {
        return files.itemStatus(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

FileStatus itemStatusOrThrow(const std::filesystem::path& path, const FileManager& files) {
    return files.itemStatus(path);
}

RegularFileReader::RegularFileReader(std::filesystem::path path, FileDescriptor descriptor, FileStatus status,
                                     const FileManager& files)
    : path_(std::move(path)), descriptor_(std::move(descriptor)), status_(status), files_(&files) {}

RegularFileReader RegularFileReader::open(const std::filesystem::path& path, const FileManager& files) {
    FileDescriptor descriptor = files.openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    const FileStatus status = files.fileStatus(descriptor, path);
    if (status.kind == FileStatus::Kind::directory) {
        throw pathError(EISDIR, path);
    }
    if (!status.isRegularFile()) {
        throw posixError(EINVAL, path.string() + ": not a regular file");
    }
    return RegularFileReader(path, std::move(descriptor), status, files);
}

FileStatus RegularFileReader::currentStatus() const {
    return files_->fileStatus(descriptor_, path_);
}

std::size_t RegularFileReader::read(std::span<std::uint8_t> buffer) {
    const std::size_t count = files_->readFile(descriptor_, buffer, path_);
    noteWorkProgress();
    return count;
}

std::size_t RegularFileReader::readAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    const std::size_t count = files_->readFileAt(descriptor_, offset, buffer, path_);
    noteWorkProgress();
    return count;
}

std::int64_t RegularFileReader::readToEnd(const std::function<void(std::span<const std::uint8_t>)>& consume,
                                          std::stop_token stopToken) {
    std::vector<std::uint8_t> buffer(chunkSize);
    std::int64_t total = 0;
    for (;;) {
        throwIfStopRequested(stopToken);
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

FileDigest sha256OfFile(const std::filesystem::path& path, const FileManager& files,
                        std::stop_token stopToken) {
    auto reader = RegularFileReader::open(path, files);
    SHA256 hasher;
    FileDigest result;
    result.byteSize =
        reader.readToEnd([&](std::span<const std::uint8_t> chunk) { hasher.update(chunk); }, stopToken);
    result.digest = hasher.finalize();
    return result;
}

std::int64_t copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& destination,
                             const FileManager& files, std::stop_token stopToken, FileStatus* copiedStatus) {
    const std::int64_t copied =
        copyToNewFile(files, source, destination, nullptr, std::move(stopToken), copiedStatus);
    try {
        syncDirectory(parentFolder(destination), files);
    } catch (...) {
        removeLeftover(files, destination);
        throw;
    }
    return copied;
}

FileDigest copyFileHashing(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const FileManager& files, std::stop_token stopToken) {
    SHA256 hasher;
    FileDigest result;
    result.byteSize = copyToNewFile(files, source, destination, &hasher, std::move(stopToken));
    result.digest = hasher.finalize();
    return result;
}

void moveItemWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& destination,
                              const FileManager& files) {
    files.renameItemWithoutReplacing(source, destination);
    syncDirectory(parentFolder(destination), files);
}

void syncDirectory(const std::filesystem::path& directory, const FileManager& files) {
    const FileDescriptor descriptor = files.openFile(directory, O_RDONLY | O_DIRECTORY);
    files.synchronizeFile(descriptor, directory);
}

void writeEveryByte(const FileManager& files, const FileDescriptor& output,
                    std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const std::size_t written = files.writeFile(output, bytes, path);
        if (written == 0) {
            throw pathError(EIO, path);  // no progress: the loop would never end
        }
        bytes = bytes.subspan(written);
        noteWorkProgress();
    }
}

}  // namespace inkvault
