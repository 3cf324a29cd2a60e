#include "InkvaultCore/store/StorageRootProcessScope.hpp"

#include <system_error>
#include <utility>

#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {
namespace {

/// The folder with its links resolved as far as it exists, or its plain normal form when even that
/// fails.
std::filesystem::path canonicalFolder(const std::filesystem::path& folder) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(folder, error);
    if (error || canonical.empty()) {
        return folder.lexically_normal();
    }
    // "a/b/" and "a/b" are the same folder.
    return canonical.has_filename() ? canonical : canonical.parent_path();
}

}  // namespace

StorageRootProcessScope::StorageRootProcessScope(std::filesystem::path rootDirectory,
                                                 const ProcessTable& table, uid_t userID)
    : rootDirectory_(std::move(rootDirectory)), table_(table), userID_(userID) {}

StorageRootProcessScope StorageRootProcessScope::forProcessEnvironment(const ProcessTable& table) {
    std::error_code error;
    const auto currentDirectory = std::filesystem::current_path(error);
    const auto root = StoragePaths::resolveRootDirectory(processEnvironment(), currentDirectory, ::getuid());
    return StorageRootProcessScope(root.value_or(std::filesystem::path()), table);
}

bool StorageRootProcessScope::includes(pid_t pid) const {
    if (rootDirectory_.empty() || table_.userID(pid) != userID_) {
        return false;
    }
    const auto environment = table_.environment(pid);
    if (!environment) {
        return false;
    }
    // Without its current folder a relative root stays relative, and names no folder here.
    const auto currentDirectory = table_.currentDirectory(pid).value_or(std::filesystem::path());
    const auto root = StoragePaths::resolveRootDirectory(*environment, currentDirectory, userID_);
    return root && root->is_absolute() && canonicalFolder(*root) == canonicalFolder(rootDirectory_);
}

}  // namespace inkvault
