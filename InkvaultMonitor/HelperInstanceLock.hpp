#pragma once

#include <filesystem>
#include <optional>

#include "platform/ExclusiveFileLock.hpp"

namespace inkvault {

/// One helper per storage root: an exclusive `flock` on the root's `helper.lock`, held for the life
/// of the helper. The kernel drops it however the process ends (a kill -9 too), so a new helper can
/// always start after one died. Each lock is its own open file description, so a second lock in the
/// same process is refused just as one in another process is. The descriptor is close-on-exec:
/// programs the helper starts never hold the lock.
class HelperInstanceLock {
  public:
    /// Takes the lock without waiting; nothing when another helper holds it. Creates the file (mode
    /// 0600) when it is missing and never follows a symbolic link at its path. Throws the POSIX
    /// error of opening or locking the file. Both steps go through `fileManager`.
    static std::optional<HelperInstanceLock> tryAcquire(
        const std::filesystem::path& lockFile,
        const FileManager& fileManager = FileManager::defaultManager());

    HelperInstanceLock(HelperInstanceLock&&) noexcept = default;
    HelperInstanceLock& operator=(HelperInstanceLock&&) noexcept = default;

  private:
    explicit HelperInstanceLock(ExclusiveFileLock lock) : lock_(std::move(lock)) {}

    ExclusiveFileLock lock_;
};

}  // namespace inkvault
