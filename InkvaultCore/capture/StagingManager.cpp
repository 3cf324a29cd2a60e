#include "InkvaultCore/capture/StagingManager.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "platform/PathUtilities.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

void removeItemIgnoringErrors(const std::filesystem::path& path) {
    try {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    } catch (const std::exception&) {
        // Nothing a caller could do about it; leftovers are emptied by `cleanup()`.
    }
}

}  // namespace

StagingManager::StagingManager(StoragePaths storagePaths, UUIDSource& uuidSource,
                               const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)), uuidSource_(&uuidSource), fileManager_(&fileManager) {}

std::filesystem::path StagingManager::stageCopy(const std::filesystem::path& fileURL) const {
    const std::filesystem::path copyURL = newCopyURL(fileURL);
    copyFileDurably(fileURL, copyURL);
    return copyURL;
}

StagingManager::HashedCopy StagingManager::stageHashedCopy(const std::filesystem::path& fileURL) const {
    HashedCopy copy{newCopyURL(fileURL), {}};
    copy.digest = copyFileHashing(fileURL, copy.url);
    return copy;
}

std::filesystem::path StagingManager::newCopyURL(const std::filesystem::path& fileURL) const {
    fileManager_->createDirectory(storagePaths_.stagingDirectory(), true);
    std::string name = uuidSource_->next().uuidString();
    if (const std::string extension = pathExtension(fileURL.string()); !extension.empty()) {
        name += "." + extension;
    }
    return storagePaths_.stagingDirectory() / name;
}

void StagingManager::removeStagedFile(const std::filesystem::path& fileURL) const {
    removeItemIgnoringErrors(fileURL);
}

void StagingManager::cleanup() const {
    std::vector<std::filesystem::path> entries;
    try {
        std::error_code error;
        for (std::filesystem::directory_iterator it(storagePaths_.stagingDirectory(), error), end;
             !error && it != end; it.increment(error)) {
            entries.push_back(it->path());
        }
        if (error) {
            entries.clear();
        }
    } catch (const std::exception&) {
        entries.clear();
    }
    for (const auto& entry : entries) {
        removeItemIgnoringErrors(entry);
    }
}

}  // namespace inkvault
