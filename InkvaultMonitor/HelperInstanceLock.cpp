#include "InkvaultMonitor/HelperInstanceLock.hpp"

#include <system_error>

#include <fcntl.h>

#include "platform/Errors.hpp"

namespace inkvault {

std::optional<HelperInstanceLock> HelperInstanceLock::tryAcquire(const std::filesystem::path& lockFile,
                                                                 const FileManager& fileManager) {
    FileDescriptor descriptor;
    try {
        descriptor = fileManager.openFile(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600);
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(), "cannot open the helper lock " + lockFile.string());
    }
    try {
        if (!fileManager.tryLockFile(descriptor, FileLockMode::exclusive, lockFile)) {
            return std::nullopt;
        }
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(), "cannot lock the helper lock " + lockFile.string());
    }
    return HelperInstanceLock(std::move(descriptor));
}

}  // namespace inkvault
