/*
 * Brings files into the staging folder under fresh UUID names and clears them out again. The first
 * `stageCopy` and `stageHashedCopy` get their target from `newCopyURL`, which also creates the
 * folder; the second `stageCopy` expects the caller to have done that step. The copying itself is
 * left to the helpers of SafeFileIO, and their errors pass through to the caller, whereas removal
 * swallows errors.
 */
#include "InkvaultCore/capture/StagingManager.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/PathUtilities.hpp"
#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

void removeItemIgnoringErrors(const FileManager& files, const std::filesystem::path& path) {
    try {
        files.removeItem(path);
    } catch (const std::exception&) {
        // Nothing a caller could do about it; leftovers are emptied by `cleanup()`.
    }
}

}  // namespace

StagingManager::StagingManager(StoragePaths storagePaths, UUIDSource& uuidSource,
                               const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)), uuidSource_(&uuidSource), fileManager_(&fileManager) {}

std::filesystem::path StagingManager::stageCopy(const std::filesystem::path& fileURL,
                                                std::stop_token stopToken) const {
    const std::filesystem::path copyURL = newCopyURL(fileURL);
    stageCopy(fileURL, copyURL, std::move(stopToken));
    return copyURL;
}

FileStatus StagingManager::stageCopy(const std::filesystem::path& fileURL,
                                     const std::filesystem::path& copyURL, std::stop_token stopToken) const {
    // Filled in by the copy itself, so no second look at the source, which may have changed since,
    // is needed.
    FileStatus copied;
    copyFileDurably(fileURL, copyURL, *fileManager_, std::move(stopToken), &copied);
    return copied;
}

StagingManager::HashedCopy StagingManager::stageHashedCopy(const std::filesystem::path& fileURL,
                                                           std::stop_token stopToken) const {
    HashedCopy copy{newCopyURL(fileURL), {}};
    copy.digest = copyFileHashing(fileURL, copy.url, *fileManager_, std::move(stopToken));
    return copy;
}

std::filesystem::path StagingManager::newCopyURL(const std::filesystem::path& fileURL) const {
    // Done for each name, not once at construction, so staging also works after the folder was
    // deleted in between.
    fileManager_->createDirectory(storagePaths_.stagingDirectory(), true);
    std::string name = uuidSource_->next().uuidString();
    // The dot is added here: "scan.PDF" gives "<UUID>.PDF", a name without an extension the bare
    // UUID.
    if (const std::string extension = pathExtension(fileURL.string()); !extension.empty()) {
        name += "." + extension;
    }
    return storagePaths_.stagingDirectory() / name;
}

void StagingManager::removeStagedFile(const std::filesystem::path& fileURL) const {
    removeItemIgnoringErrors(*fileManager_, fileURL);
}

void StagingManager::cleanup() const {
    std::vector<std::filesystem::path> entries;
    try {
        entries =
            fileManager_->contentsOfDirectory(storagePaths_.stagingDirectory(), /*skipsHiddenFiles=*/false);
    } catch (const std::exception&) {
        // Nothing to empty.
    }
    // Errors are caught per entry, so one that cannot be deleted does not keep the rest; after a
    // failed listing the list is empty.
    for (const auto& entry : entries) {
        removeItemIgnoringErrors(*fileManager_, entry);
    }
}

}  // namespace inkvault
