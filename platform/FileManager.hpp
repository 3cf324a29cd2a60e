#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace inkvault {

/// What a directory walk does after visiting an item.
enum class DirectoryWalkStep { proceed, skipDescendants, stop };

/// File-system queries and changes that services take as a seam, so tests can stand in for them.
class FileManager {
  public:
    virtual ~FileManager() = default;

    /// Whether an item exists at the path (a final symbolic link is followed); when it does and
    /// `isDirectory` is given, it receives whether the item is a folder.
    virtual bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr) const;

    /// Whether the process may read the item at the path (for a folder: list it).
    virtual bool isReadableFile(const std::filesystem::path& path) const;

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

    /// The current user's home folder (`UserHome::system().homeDirectory()`).
    virtual std::filesystem::path homeDirectoryForCurrentUser() const;

    /// The items directly in the folder, in name order; symbolic links are listed, not followed.
    /// With `skipsHiddenFiles`, items whose name begins with "." are left out. Throws the error of
    /// listing the folder.
    virtual std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& url,
                                                                   bool skipsHiddenFiles) const;

    /// Walks everything below `root` depth first, each folder's entries in name order, and calls
    /// `visitor` with each item's path. A folder is descended into unless the visitor answers
    /// `skipDescendants`; `stop` ends the walk. Symbolic links are visited but never followed. With
    /// `skipsHiddenFiles`, items whose name begins with "." are left out with everything below them.
    /// Folders that cannot be listed are passed over. Returns false when `root` itself cannot be
    /// listed (nothing is visited then).
    virtual bool enumerateDirectory(
        const std::filesystem::path& root, bool skipsHiddenFiles,
        const std::function<DirectoryWalkStep(const std::filesystem::path&)>& visitor) const;

    /// The file manager of the real file system.
    static FileManager& defaultManager();
};

}  // namespace inkvault
