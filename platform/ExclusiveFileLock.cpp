#include "platform/ExclusiveFileLock.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Errors.hpp"

namespace inkvault {
namespace {

/// How many bytes a beat writes: a pid in decimal, padded with blanks, and a line break.
constexpr std::size_t beatWidth = 21;

}  // namespace

std::optional<ExclusiveFileLock> ExclusiveFileLock::tryAcquire(const std::filesystem::path& lockFile,
                                                               std::string_view description,
                                                               const FileManager& fileManager) {
    FileDescriptor descriptor;
    try {
        descriptor = fileManager.openFile(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600);
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(),
                         "cannot open " + std::string(description) + " " + lockFile.string());
    }
    try {
        if (!fileManager.tryLockFile(descriptor, FileLockMode::exclusive, lockFile)) {
            return std::nullopt;
        }
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(),
                         "cannot lock " + std::string(description) + " " + lockFile.string());
    }
    return ExclusiveFileLock(std::move(descriptor), lockFile);
}

std::optional<std::int64_t> ExclusiveFileLock::holder(const std::filesystem::path& lockFile,
                                                      const FileManager& fileManager) {
    FileStatus status;
    try {
        status = fileManager.itemStatus(lockFile);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const auto holders = fileManager.wholeFileLockHolders(status.device, status.inode);
    if (!holders || holders->empty()) {
        return std::nullopt;
    }
    return holders->front();
}

void ExclusiveFileLock::beat(std::string_view description, const FileManager& fileManager) const {
    std::array<std::uint8_t, beatWidth> text{};
    text.fill(' ');
    char* const digits = reinterpret_cast<char*>(text.data());
    (void)std::to_chars(digits, digits + beatWidth - 1, static_cast<long long>(::getpid()));
    text.back() = '\n';
    const std::string context = "cannot beat " + std::string(description) + " " + lockFile_.string();
    std::size_t written = 0;
    try {
        written = fileManager.writeFileAt(descriptor_, 0, text, lockFile_);
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(), context);
    }
    if (written != text.size()) {
        throw posixError(EIO, context + ": the write was cut short");  // it names no holder whole
    }
}

std::optional<ExclusiveFileLock::Beat> ExclusiveFileLock::lastBeat(const std::filesystem::path& lockFile,
                                                                   const FileManager& fileManager) {
    try {
        const auto file = fileManager.openFile(lockFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        std::array<std::uint8_t, beatWidth> text{};
        const std::size_t count = fileManager.readFileAt(file, 0, text, lockFile);
        // Looked at after the text, so that the time is never older than the beat that wrote it.
        const FileStatus status = fileManager.fileStatus(file, lockFile);
        if (!status.isRegularFile() || count != beatWidth || text.back() != '\n') {
            return std::nullopt;
        }
        const char* const first = reinterpret_cast<const char*>(text.data());
        const char* const last = std::find(first, first + beatWidth - 1, ' ');
        long long pid = 0;
        const auto [end, error] = std::from_chars(first, last, pid);
        if (error != std::errc() || end != last || pid < 1 ||
            std::any_of(last, first + beatWidth - 1, [](char c) { return c != ' '; })) {
            return std::nullopt;
        }
        return Beat{pid, status.modificationDate};
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace inkvault
