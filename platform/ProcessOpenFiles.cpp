#include "platform/ProcessOpenFiles.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "platform/ProcessTable.hpp"

namespace inkvault {

bool holdsReplacedFile(pid_t pid, const std::filesystem::path& path) {
    // The descriptors the threads share: those of a thread that runs once the main thread has ended.
    const std::filesystem::path descriptors = processDirectory(pid) / "fd";
    // The kernel names an open file by its path with every link resolved; the folder still
    // exists when the file itself is gone.
    std::error_code resolveError;
    const auto folder = std::filesystem::canonical(path.parent_path(), resolveError);
    const std::string name = (resolveError ? path : folder / path.filename()).string();
    // The kernel adds this to the name of an open file that no longer has that name.
    const std::string removedName = name + " (deleted)";
    struct stat current {};
    const bool pathExists = ::stat(name.c_str(), &current) == 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(descriptors, error), end; !error && entry != end;
         entry.increment(error)) {
        // Descriptors open and close while the folder is read: one that is gone is passed over.
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry->path(), linkError);
        if (linkError || (target.native() != name && target.native() != removedName)) {
            continue;
        }
        struct stat open {};
        // The descriptor's link leads to the open file itself, also a removed one.
        if (::stat(entry->path().c_str(), &open) != 0) {
            continue;
        }
        if (!pathExists || open.st_dev != current.st_dev || open.st_ino != current.st_ino) {
            return true;
        }
    }
    return false;
}

std::vector<std::filesystem::path> openFilesInFolder(pid_t pid, const std::filesystem::path& folder) {
    // The descriptors the threads share: those of a thread that runs once the main thread has ended.
    const std::filesystem::path descriptors = processDirectory(pid) / "fd";
    std::error_code resolveError;
    const auto resolved = std::filesystem::canonical(folder, resolveError);
    const std::filesystem::path& kernelFolder = resolveError ? folder : resolved;
    constexpr std::string_view removedSuffix = " (deleted)";
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(descriptors, error), end; !error && entry != end;
         entry.increment(error)) {
        // Descriptors open and close while the folder is read: one that is gone is passed over.
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry->path(), linkError);
        if (linkError || target.parent_path() != kernelFolder || target.native().ends_with(removedSuffix)) {
            continue;
        }
        found.push_back(folder / target.filename());
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace inkvault
