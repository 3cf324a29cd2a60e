#include "platform/FileManager.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.hpp"
#include "platform/UserHome.hpp"

namespace inkvault {
namespace {

/// The entries of one folder in name order, or nothing when it cannot be listed.
std::optional<std::vector<std::filesystem::directory_entry>> sortedEntries(
    const std::filesystem::path& folder, bool skipsHiddenFiles) {
    std::error_code error;
    std::filesystem::directory_iterator iterator(folder, error);
    if (error) {
        return std::nullopt;
    }
    std::vector<std::filesystem::directory_entry> entries;
    for (; iterator != std::filesystem::directory_iterator(); iterator.increment(error)) {
        if (error) {
            break;
        }
        const auto name = iterator->path().filename().native();
        if (skipsHiddenFiles && !name.empty() && name.front() == '.') {
            continue;
        }
        entries.push_back(*iterator);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& lhs, const auto& rhs) { return lhs.path().filename() < rhs.path().filename(); });
    return entries;
}

}  // namespace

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

bool FileManager::isReadableFile(const std::filesystem::path& path) const {
    return ::access(path.c_str(), R_OK) == 0;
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

std::filesystem::path FileManager::homeDirectoryForCurrentUser() const {
    return UserHome::system().homeDirectory();
}

std::vector<std::filesystem::path> FileManager::contentsOfDirectory(const std::filesystem::path& url,
                                                                    bool skipsHiddenFiles) const {
    std::error_code error;
    std::filesystem::directory_iterator iterator(url, error);
    std::vector<std::filesystem::path> items;
    for (; !error && iterator != std::filesystem::directory_iterator(); iterator.increment(error)) {
        const auto name = iterator->path().filename().native();
        if (skipsHiddenFiles && !name.empty() && name.front() == '.') {
            continue;
        }
        items.push_back(iterator->path());
    }
    if (error) {
        throw std::system_error(error, url.string());
    }
    std::sort(items.begin(), items.end(),
              [](const auto& lhs, const auto& rhs) { return lhs.filename() < rhs.filename(); });
    return items;
}

bool FileManager::enumerateDirectory(
    const std::filesystem::path& root, bool skipsHiddenFiles,
    const std::function<DirectoryWalkStep(const std::filesystem::path&)>& visitor) const {
    auto rootEntries = sortedEntries(root, skipsHiddenFiles);
    if (!rootEntries) {
        return false;
    }
    // Depth first with an explicit stack (entries pushed in reverse), so deep trees cost no recursion.
    std::vector<std::filesystem::directory_entry> pending(rootEntries->rbegin(), rootEntries->rend());
    while (!pending.empty()) {
        const auto entry = std::move(pending.back());
        pending.pop_back();
        const auto step = visitor(entry.path());
        if (step == DirectoryWalkStep::stop) {
            break;
        }
        std::error_code error;
        if (step == DirectoryWalkStep::skipDescendants || !entry.is_directory(error) ||
            entry.is_symlink(error)) {
            continue;
        }
        if (auto children = sortedEntries(entry.path(), skipsHiddenFiles)) {
            pending.insert(pending.end(), children->rbegin(), children->rend());
        }
    }
    return true;
}

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

}  // namespace inkvault
