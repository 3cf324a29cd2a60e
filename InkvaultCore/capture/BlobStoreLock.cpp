#include "InkvaultCore/capture/BlobStoreLock.hpp"

#include <system_error>
#include <utility>

#include <fcntl.h>

#include "platform/Errors.hpp"

namespace inkvault {

std::filesystem::path BlobStoreLock::lockFileURL(const StoragePaths& storagePaths) {
    return storagePaths.rootDirectory() / "blob-store.lock";
}

BlobStoreLock::BlobStoreLock(const StoragePaths& storagePaths, Mode mode, const FileManager& fileManager)
    : mode_(mode) {
    const std::filesystem::path url = lockFileURL(storagePaths);
    try {
        fileManager.createDirectory(url.parent_path(), true);
    } catch (const std::system_error&) {
        // Opening the lock file says what is wrong with the folder.
    }
    // Every lock is its own open file description, so threads of one process exclude each other
    // exactly as processes do.
    FileDescriptor descriptor;
    try {
        descriptor = fileManager.openFile(url, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600);
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(), "cannot open the blob store lock " + url.string());
    }
    try {
        fileManager.lockFile(descriptor,
                             mode == Mode::exclusive ? FileLockMode::exclusive : FileLockMode::shared, url);
    } catch (const std::system_error& error) {
        throw posixError(error.code().value(), "cannot lock the blob store lock " + url.string());
    }
    descriptor_ = std::move(descriptor);
}

BlobStoreLock::~BlobStoreLock() {
    release();
}

BlobStoreLock::BlobStoreLock(BlobStoreLock&& other) noexcept
    : descriptor_(std::move(other.descriptor_)), mode_(other.mode_) {}

BlobStoreLock& BlobStoreLock::operator=(BlobStoreLock&& other) noexcept {
    if (this != &other) {
        release();
        descriptor_ = std::move(other.descriptor_);
        mode_ = other.mode_;
    }
    return *this;
}

void BlobStoreLock::release() noexcept {
    // Closing the only descriptor of the description drops the lock.
    descriptor_ = FileDescriptor();
}

}  // namespace inkvault
