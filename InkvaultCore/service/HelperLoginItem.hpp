#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/LoginItem.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/UserHome.hpp"

namespace inkvault {

class BackgroundServiceManager;

/// The helper's login item of one storage root. Each root has an autostart entry of its own, so
/// that registering, unregistering and reading the state of one root's item leave every other
/// root's alone, and each entry starts the helper for its own root.
struct HelperLoginItemConfiguration {
    /// The item's identifier, the entry's desktop-file ID without ".desktop": the helper's bundle
    /// identifier ("dev.inkvault.monitor") for the default storage root, the one a process resolves
    /// without `INKVAULT_STORAGE_ROOT`; for any other root the bundle identifier, "-" and 16
    /// lower-case hexadecimal digits of a hash of the root's path with links resolved.
    std::string identifier;
    /// The root the entry hands the helper through `INKVAULT_STORAGE_ROOT`, as the running
    /// process names it; none for the default root, which the helper finds by itself.
    std::optional<std::filesystem::path> storageRoot;

    /// What the entry runs: `helperExecutable`, with `INKVAULT_STORAGE_ROOT` set to `storageRoot`
    /// when there is one.
    AutostartCommand command(const std::filesystem::path& helperExecutable) const;

    bool operator==(const HelperLoginItemConfiguration&) const = default;
};

/// The login item of `storageRoot` for a process with `environment`, current folder
/// `currentDirectory` and real user ID `userID` (the default root is resolved by the rules of
/// `StoragePaths::resolveRootDirectory` without `INKVAULT_STORAGE_ROOT`). Touches no file but to
/// resolve links in both paths.
HelperLoginItemConfiguration helperLoginItemConfiguration(const std::filesystem::path& storageRoot,
                                                          const Environment& environment,
                                                          const std::filesystem::path& currentDirectory,
                                                          uid_t userID);

/// The same for this process.
HelperLoginItemConfiguration helperLoginItemConfiguration(const std::filesystem::path& storageRoot);

/// Where the autostart entry of `storageRoot`'s helper lies for this process:
/// `<autostart folder>/<identifier>.desktop`; none when the home folder is unknown.
std::optional<std::filesystem::path> helperLoginItemEntryURL(const std::filesystem::path& storageRoot,
                                                             const UserHome& userHome = UserHome::system());

/// The login-item manager of `storageRoot`'s helper for this process (`environment` being its
/// variables): the root's own autostart entry (`helperLoginItemConfiguration`) running
/// `helperExecutable` (none: the item reads `notFound`), counting, starting and ending only the
/// helpers that serve the root; managed unless `INKVAULT_USE_MANAGED_HELPER` is "0".
std::shared_ptr<BackgroundServiceManager> makeHelperLoginItemManager(
    const std::filesystem::path& storageRoot, const std::optional<std::filesystem::path>& helperExecutable,
    const Environment& environment, std::chrono::milliseconds terminationTimeout = std::chrono::seconds(5));

}  // namespace inkvault
