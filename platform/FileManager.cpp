#include "platform/FileManager.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/Errors.hpp"
#include "platform/UserDirectories.hpp"

namespace inkvault {

bool FileManager::fileExists(const std::filesystem::path& path, bool* isDirectory) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    if (isDirectory != nullptr) {
        *isDirectory = S_ISDIR(info.st_mode);
    }
    return true;
}

void FileManager::createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories) const {
    if (withIntermediateDirectories) {
        std::error_code error;
        std::filesystem::create_directories(path, error);
        if (error) {
            throw std::system_error(error, path.string());
        }
        return;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        throwPOSIXError(path.string());
    }
}

std::optional<std::filesystem::path> FileManager::containerURL(
    std::string_view securityApplicationGroupIdentifier) const {
    const auto dataHome = dataHomeDirectory();
    if (!dataHome || securityApplicationGroupIdentifier.empty()) {
        return std::nullopt;
    }
    return *dataHome / securityApplicationGroupIdentifier;
}

std::filesystem::path FileManager::applicationSupportDirectory(bool create) const {
    const auto dataHome = dataHomeDirectory();
    if (!dataHome) {
        throw posixError(ENOENT, "the user's home folder is unknown");
    }
    if (create) {
        createDirectory(*dataHome, true);
    }
    return *dataHome;
}

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

}  // namespace inkvault
