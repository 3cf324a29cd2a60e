#include "platform/ExclusiveFileLock.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Errors.hpp"

namespace inkvault {
namespace {

/// How many bytes a beat writes: a pid in decimal, padded with blanks, and a line break.
constexpr std::size_t beatWidth = 21;

/// Opens the lock file (made when missing, mode 0600, never through a symbolic link).
FileDescriptor openLockFile(const std::filesystem::path& lockFile, std::string_view description,
                            const FileManager& fileManager, int extraFlags = O_CREAT) {
    try {
        return fileManager.openFile(lockFile, O_RDWR | O_NOFOLLOW | O_NOCTTY | extraFlags, 0600);
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(),
                         "cannot open " + std::string(description) + " " + lockFile.string());
    }
}

/// Takes the exclusive `flock` of the open file without waiting; whether it holds it now.
bool tryLock(const FileDescriptor& file, const std::filesystem::path& lockFile, std::string_view description,
             const FileManager& fileManager) {
    try {
        return fileManager.tryLockFile(file, FileLockMode::exclusive, lockFile);
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(),
                         "cannot lock " + std::string(description) + " " + lockFile.string());
    }
}

/// Whether the path names the file `file` now.
bool namesFile(const std::filesystem::path& path, const FileStatus& file, const FileManager& fileManager) {
    try {
        const FileStatus named = fileManager.itemStatus(path);
        return named.device == file.device && named.inode == file.inode;
    } catch (const std::system_error&) {
        return false;  // removed meanwhile: the next open makes it again
    }
}

/// The processes that hold the `flock` of `file`, ascending, when there is one and SIGKILL is
/// pending for every one of them; nothing otherwise, and nothing when they cannot be read.
std::optional<std::vector<std::int64_t>> holdersThatCannotRunAgain(const FileStatus& file,
                                                                   const FileManager& fileManager) {
    auto holders = fileManager.wholeFileLockHolders(file.device, file.inode);
    if (!holders || holders->empty() || !std::all_of(holders->begin(), holders->end(), [&](std::int64_t pid) {
            return fileManager.processKillPending(pid);
        })) {
        return std::nullopt;
    }
    std::sort(holders->begin(), holders->end());
    holders->erase(std::unique(holders->begin(), holders->end()), holders->end());
    return holders;
}

}  // namespace

std::optional<ExclusiveFileLock> ExclusiveFileLock::tryAcquire(const std::filesystem::path& lockFile,
                                                               std::string_view description,
                                                               const FileManager& fileManager) {
    auto descriptor = openLockFile(lockFile, description, fileManager);
    if (!tryLock(descriptor, lockFile, description, fileManager)) {
        return std::nullopt;
    }
    return ExclusiveFileLock(std::move(descriptor), lockFile);
}

std::optional<ExclusiveFileLock> ExclusiveFileLock::tryAcquireOrTakeOver(
    const std::filesystem::path& lockFile, const std::filesystem::path& guardFile,
    std::string_view description, const FileManager& fileManager) {
    const auto status = [&](const FileDescriptor& file) {
        try {
            return fileManager.fileStatus(file, lockFile);
        } catch (const std::system_error& error) {
            throw posixError(error.code().value(),
                             "cannot look at " + std::string(description) + " " + lockFile.string());
        }
    };
    // Held from a contender's look at the path to the end of its take: a takeover (which looks at
    // the holders and renames its file over the path under it) and a take of the file that the path
    // named (which checks that it still does) never interleave. Taken without waiting: a take that
    // finds it held is tried again at the contender's next try.
    const auto takeGuard = [&]() -> std::optional<FileDescriptor> {
        auto guard = openLockFile(guardFile, description, fileManager);
        if (!tryLock(guard, guardFile, description, fileManager)) {
            return std::nullopt;
        }
        return guard;
    };
    // Another round only when a takeover replaced the file between the open and the look.
    for (int round = 0; round < 3; ++round) {
        auto descriptor = openLockFile(lockFile, description, fileManager);
        const bool locked = tryLock(descriptor, lockFile, description, fileManager);
        const FileStatus opened = status(descriptor);
        if (locked) {
            const auto guard = takeGuard();
            if (!guard) {
                return std::nullopt;
            }
            if (namesFile(lockFile, opened, fileManager)) {
                return ExclusiveFileLock(std::move(descriptor), lockFile);
            }
            continue;  // the file of a holder that a takeover replaced
        }
        if (!holdersThatCannotRunAgain(opened, fileManager)) {
            return std::nullopt;  // a holder that runs (or one that cannot be told)
        }
        const auto guard = takeGuard();
        if (!guard) {
            return std::nullopt;
        }
        if (!namesFile(lockFile, opened, fileManager)) {
            continue;  // another contender took over meanwhile
        }
        // Looked at again under the guard: the holders may have ended and a contender taken the file.
        const auto stuck = holdersThatCannotRunAgain(opened, fileManager);
        if (!stuck) {
            return std::nullopt;
        }
        std::filesystem::path next = lockFile;
        next += ".next";
        try {
            fileManager.removeFile(next);  // a contender that ended within its takeover left it
        } catch (const std::system_error& error) {
            if (error.code().value() != ENOENT) {
                throw posixError(error.code().value(), "cannot remove " + next.string());
            }
        }
        auto fresh = openLockFile(next, description, fileManager, O_CREAT | O_EXCL);
        if (!tryLock(fresh, next, description, fileManager)) {
            return std::nullopt;  // no path but the guard's holder's names it yet
        }
        try {
            fileManager.replaceItem(next, lockFile);
        } catch (const std::system_error& error) {
            throw posixError(error.code().value(),
                             "cannot take over " + std::string(description) + " " + lockFile.string());
        }
        return ExclusiveFileLock(std::move(fresh), lockFile, *stuck);
    }
    return std::nullopt;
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
