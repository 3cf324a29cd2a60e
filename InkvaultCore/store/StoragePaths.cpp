#include "InkvaultCore/store/StoragePaths.hpp"

#include <cstddef>
#include <system_error>

#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "platform/UserHome.hpp"

namespace inkvault {
namespace {

constexpr std::string_view storageRootVariable = "INKVAULT_STORAGE_ROOT";

/// The first two characters (code points, so a multi-byte character is never split) of the text,
/// or the whole text when it is shorter.
std::string_view twoCharacterPrefix(std::string_view text) {
    std::size_t end = 0;
    for (int characters = 0; characters < 2 && end < text.size(); ++characters) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    return text.substr(0, end);
}

std::filesystem::path resolveRoot(const FileManager& fileManager, std::string_view appGroupID,
                                  const Environment& environment) {
    if (const auto found = environment.find(std::string(storageRootVariable));
        found != environment.end() && !found->second.empty()) {
        // Used as given: no trimming or tilde expansion; a relative path is relative to the
        // current folder.
        return std::filesystem::absolute(found->second);
    }
    if (const auto container = fileManager.containerURL(appGroupID)) {
        return *container / "Inkvault";
    }
    return fileManager.applicationSupportDirectory(true) / "Inkvault" / "DevelopmentShared";
}

}  // namespace

std::optional<std::filesystem::path> StoragePaths::resolveRootDirectory(
    const Environment& environment, const std::filesystem::path& currentDirectory, uid_t userID,
    std::string_view appGroupID) {
    std::optional<std::filesystem::path> root;
    if (const auto found = environment.find(std::string(storageRootVariable));
        found != environment.end() && !found->second.empty()) {
        root = std::filesystem::path(found->second);
    } else if (const auto dataHome = dataHomeDirectory(environment, userID)) {
        root = appGroupID.empty() ? *dataHome / "Inkvault" / "DevelopmentShared"
                                  : *dataHome / appGroupID / "Inkvault";
    }
    if (root && root->is_relative()) {
        root = currentDirectory / *root;
    }
    return root;
}

StoragePaths::StoragePaths(std::filesystem::path rootDirectory)
    : rootDirectory_(std::move(rootDirectory)),
      metadataDirectory_(rootDirectory_ / "Metadata"),
      blobsDirectory_(rootDirectory_ / "Blobs"),
      stagingDirectory_(rootDirectory_ / "Staging"),
      logsDirectory_(rootDirectory_ / "Logs"),
      commandsDirectory_(rootDirectory_ / "Commands"),
      metadataDatabaseURL_(metadataDirectory_ / "inkvault.sqlite"),
      helperLockURL_(rootDirectory_ / "helper.lock"),
      processEndingLockURL_(rootDirectory_ / "process-ending.lock"),
      brokerWatchLockURL_(rootDirectory_ / "broker-watch.lock"),
      brokerWatchTakeoverLockURL_(rootDirectory_ / "broker-watch-takeover.lock") {}

StoragePaths StoragePaths::makeDefault(const FileManager& fileManager, std::string_view appGroupID,
                                       const Environment& environment) {
    StoragePaths paths(resolveRoot(fileManager, appGroupID, environment));
    paths.prepareDirectories(fileManager);
    return paths;
}

void StoragePaths::prepareDirectories(const FileManager& fileManager) const {
    for (const auto* folder : {&rootDirectory_, &metadataDirectory_, &blobsDirectory_, &stagingDirectory_,
                               &logsDirectory_, &commandsDirectory_}) {
        try {
            fileManager.createDirectory(*folder, true);
        } catch (const std::system_error& error) {
            // A file (or anything but a folder) in the folder's place is the fault, not the folder
            // above it; what to do with it depends on the blobs that may lie beside.
            bool isDirectory = false;
            if (!fileManager.fileExists(*folder, &isDirectory) || isDirectory) {
                // A folder above that this user may not write is named, not one that does not exist.
                throw uncreatableFolderError(*folder, metadataDatabaseURL_, error.code(), fileManager);
            }
            std::optional<StoredBlobFiles> blobs;
            if (const std::int64_t count = countBlobFiles(fileManager); count > 0) {
                blobs = StoredBlobFiles{count, blobsDirectory_};
            }
            throw unavailableFolderError(*folder, metadataDatabaseURL_, error.code().message(),
                                         /*isNotAFolder=*/true, blobs);
        }
    }
}

std::filesystem::path StoragePaths::blobURL(std::string_view sha256) const {
    return blobsDirectory_ / twoCharacterPrefix(sha256) / sha256;
}

std::string StoragePaths::relativeBlobPath(std::string_view sha256) {
    std::string path(twoCharacterPrefix(sha256));
    path += '/';
    path += sha256;
    return path;
}

std::int64_t StoragePaths::countBlobFiles(const FileManager& fileManager, std::int64_t limit) const {
    std::int64_t count = 0;
    if (limit < 1) {
        return count;
    }
    fileManager.enumerateDirectory(
        blobsDirectory_, /*skipsHiddenFiles=*/true, [&](const std::filesystem::path& item) {
            try {
                if (fileManager.itemStatus(item).isRegularFile() && ++count >= limit) {
                    return DirectoryWalkStep::stop;
                }
            } catch (const std::system_error&) {
                // Gone since the folder was listed.
            }
            return DirectoryWalkStep::proceed;
        });
    return count;
}

}  // namespace inkvault
