/*
 * Turns a single, non-waiting attempt at the file lock into the helper's instance lock.
 */
#include "InkvaultMonitor/HelperInstanceLock.hpp"

namespace inkvault {

std::optional<HelperInstanceLock> HelperInstanceLock::tryAcquire(const std::filesystem::path& lockFile,
                                                                 const FileManager& fileManager) {
    auto lock = ExclusiveFileLock::tryAcquire(lockFile, "the helper lock", fileManager);
    if (!lock) {
        return std::nullopt;
    }
    // Ownership moves to the caller, who must keep the result.
    return HelperInstanceLock(std::move(*lock));
}

}  // namespace inkvault
