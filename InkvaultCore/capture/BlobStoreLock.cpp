#include "InkvaultCore/capture/BlobStoreLock.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/Errors.hpp"

namespace inkvault {

std::filesystem::path BlobStoreLock::lockFileURL(const StoragePaths& storagePaths) {
    return storagePaths.rootDirectory() / "blob-store.lock";
}

BlobStoreLock::BlobStoreLock(const StoragePaths& storagePaths, Mode mode) : mode_(mode) {
    const std::filesystem::path url = lockFileURL(storagePaths);
    std::error_code ignored;
    std::filesystem::create_directories(url.parent_path(), ignored);
    int descriptor;
    do {
        descriptor = ::open(url.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        throw posixError(errno, "cannot open the blob store lock " + url.string());
    }
    // Every lock is its own open file description, so threads of one process exclude each other
    // exactly as processes do.
    const int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
    int result;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(descriptor);
        throw posixError(error, "cannot lock the blob store lock " + url.string());
    }
    descriptor_ = descriptor;
}

BlobStoreLock::~BlobStoreLock() {
    release();
}

BlobStoreLock::BlobStoreLock(BlobStoreLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), mode_(other.mode_) {}

BlobStoreLock& BlobStoreLock::operator=(BlobStoreLock&& other) noexcept {
    if (this != &other) {
        release();
        descriptor_ = std::exchange(other.descriptor_, -1);
        mode_ = other.mode_;
    }
    return *this;
}

void BlobStoreLock::release() noexcept {
    if (descriptor_ >= 0) {
        // Closing the only descriptor of the description drops the lock.
        ::close(std::exchange(descriptor_, -1));
    }
}

}  // namespace inkvault
