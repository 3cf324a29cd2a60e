#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace inkvault {

/// File-system queries and changes that services take as a seam, so tests can stand in for them.
class FileManager {
public:
    virtual ~FileManager() = default;

    /// Whether an item exists at the path (a final symbolic link is followed); when it does and
    /// `isDirectory` is given, it receives whether the item is a folder.
    virtual bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr) const;

    /// Creates the folder. With intermediate folders, missing parents are created too and an
    /// existing folder is no error. Throws the POSIX error of the failing call.
    virtual void createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories) const;

    /// The shared container of an application group, `<data home>/<group identifier>` (see
    /// `dataHomeDirectory()`); no value when the data home is unknown. Creates nothing.
    virtual std::optional<std::filesystem::path> containerURL(
        std::string_view securityApplicationGroupIdentifier) const;

    /// The user's application-support folder, the data home (see `dataHomeDirectory()`), created
    /// with its parents when `create` is true. Throws ENOENT when the data home is unknown, or the
    /// error of creating it.
    virtual std::filesystem::path applicationSupportDirectory(bool create) const;

    /// The file manager of the real file system.
    static FileManager& defaultManager();
};

}  // namespace inkvault
