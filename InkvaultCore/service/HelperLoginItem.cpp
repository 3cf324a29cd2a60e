/*
 * Gives each storage root its own helper login item and builds the manager that operates it. The
 * default root uses the plain helper identifier; another root gets a suffix hashed from its
 * resolved path and a command that passes the root in the environment. The identifier links the
 * parts: it keys the command table, names the desktop entry and is what the manager asks its
 * provider for. A change to how it is derived would therefore leave existing registrations under
 * names that are no longer looked up.
 */
#include "InkvaultCore/service/HelperLoginItem.hpp"

#include <cstdint>
#include <system_error>

#include <unistd.h>

#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"

namespace inkvault {

namespace {

constexpr const char* storageRootVariable = "INKVAULT_STORAGE_ROOT";

/// The path with links resolved as far as it exists (so two spellings of one folder are one).
std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    std::error_code ignored;
    // The error-code overload returns an empty path on failure instead of throwing. The fallback
    // then normalizes the text only, which removes `.` and `..` but leaves links unresolved.
    auto resolved = std::filesystem::weakly_canonical(path, ignored);
    return resolved.empty() ? path.lexically_normal() : resolved;
}

/// FNV-1a, 64 bits, as 16 lower-case hexadecimal digits: a short name that is the same in every
/// process and holds none of the path's characters.
std::string hashText(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        // `char` may be signed; without the cast a byte of 0x80 or above would be sign-extended
        // and flip the upper bits too, giving another name for the same path. The multiplication
        // wraps modulo 2^64, as the hash expects.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string hex(16, '0');
    // Filled from the last digit backwards, so small values keep their leading zeros: 0x2f ends in
    // "2f" after fourteen zeros. The index is signed so that the loop can end below zero.
    for (int i = 15; i >= 0; --i) {
        hex[static_cast<std::size_t>(i)] = digits[hash & 0xF];
        hash >>= 4;
    }
    return hex;
}

}  // namespace

AutostartCommand HelperLoginItemConfiguration::command(const std::filesystem::path& helperExecutable) const {
    if (!storageRoot) {
        return AutostartCommand(helperExecutable);
    }
    return AutostartCommand(helperExecutable, {{storageRootVariable, storageRoot->string()}});
}

HelperLoginItemConfiguration helperLoginItemConfiguration(const std::filesystem::path& storageRoot,
                                                          const Environment& environment,
                                                          const std::filesystem::path& currentDirectory,
                                                          uid_t userID) {
    const std::string bundleIdentifier(InkvaultBundleConfiguration::helperBundleIdentifier);
    Environment withoutRoot = environment;
    // The default must be the root a process finds without this variable. Were it left in, a root
    // set through it would be taken for the default, and the login item would be written without
    // the root it needs.
    withoutRoot.erase(storageRootVariable);
    const auto defaultRoot = StoragePaths::resolveRootDirectory(withoutRoot, currentDirectory, userID);
    const auto absolute = storageRoot.is_relative() ? currentDirectory / storageRoot : storageRoot;
    const auto root = resolvedPath(absolute);
    // Both sides are resolved, so a link to the default root still counts as the default. When no
    // default can be determined, the root is treated as a separate one.
    if (defaultRoot && resolvedPath(*defaultRoot) == root) {
        return HelperLoginItemConfiguration{bundleIdentifier, std::nullopt};
    }
    // The hash uses the resolved path, so two spellings of one folder share an identifier, while
    // the command receives the absolute path as it was spelled.
    return HelperLoginItemConfiguration{bundleIdentifier + "-" + hashText(root.string()), absolute};
}

HelperLoginItemConfiguration helperLoginItemConfiguration(const std::filesystem::path& storageRoot) {
    std::error_code ignored;
    return helperLoginItemConfiguration(storageRoot, processEnvironment(),
                                        std::filesystem::current_path(ignored), ::getuid());
}

std::optional<std::filesystem::path> helperLoginItemEntryURL(const std::filesystem::path& storageRoot,
                                                             const UserHome& userHome) {
    const auto folder = autostartDirectory(userHome);
    if (!folder) {
        return std::nullopt;
    }
    // The identifier comes from this process's own environment, so it is sure to agree with that
    // of `makeHelperLoginItemManager` only if the same environment is passed there.
    return *folder / (helperLoginItemConfiguration(storageRoot).identifier + ".desktop");
}

std::shared_ptr<BackgroundServiceManager> makeHelperLoginItemManager(
    const std::filesystem::path& storageRoot, const std::optional<std::filesystem::path>& helperExecutable,
    const Environment& environment, std::chrono::milliseconds terminationTimeout) {
    std::error_code noCurrentFolder;
    const auto loginItem = helperLoginItemConfiguration(
        storageRoot, environment, std::filesystem::current_path(noCurrentFolder), ::getuid());
    AutostartLoginItemProvider::ExecutableTable helperCommands;
    // Without an executable the table stays empty: the manager still has its identifier, but the
    // provider is given no command for it.
    if (helperExecutable) {
        helperCommands.emplace(loginItem.identifier, loginItem.command(*helperExecutable));
    }
    // Starting and ending the helper counts only the helpers of this storage root.
    auto processScope = std::make_shared<const StorageRootProcessScope>(storageRoot);
    return std::make_shared<BackgroundServiceManager>(
        std::make_shared<AutostartLoginItemProvider>(std::move(helperCommands), terminationTimeout,
                                                     std::move(processScope)),
        loginItem.identifier, BackgroundServiceManager::defaultUseManagedLoginItem(environment));
}

}  // namespace inkvault
