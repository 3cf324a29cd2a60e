#include "platform/ExclusiveFileLock.hpp"

#include <string>
#include <system_error>

#include <fcntl.h>

#include "platform/Errors.hpp"

namespace inkvault {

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
    return ExclusiveFileLock(std::move(descriptor));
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

}  // namespace inkvault
