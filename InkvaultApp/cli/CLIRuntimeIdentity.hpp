#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "InkvaultCore/model/Record.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Which executable the command line runs from: its bundle, identity and version, whether it runs
/// from an application bundle or as a raw development build, and where the helper is expected.
struct CLIRuntimeIdentity {
    struct HelperBundle {
        /// Absent only when there is no folder to search at all.
        std::optional<std::string> expectedBundlePath;
        bool exists = false;
        bool operator==(const HelperBundle&) const = default;
    };

    std::string bundlePath;
    std::optional<std::string> executablePath;
    std::optional<std::string> bundleIdentifier;
    /// "CFBundleShortVersionString" of the information file.
    std::optional<std::string> version;
    /// "CFBundleVersion" of the information file.
    std::optional<std::string> build;
    /// The bundle folder's extension is "app", in any letter case.
    bool isBundledApp = false;
    /// The executable's path holds "/.build/".
    bool isRawBuildExecutable = false;
    HelperBundle helper;

    /// Never fails: a value that cannot be had is absent or false. Only the helper's existence is
    /// asked of the file system.
    static CLIRuntimeIdentity current(const ApplicationBundle& bundle,
                                      const FileManager& fileManager = FileManager::defaultManager());

    bool operator==(const CLIRuntimeIdentity&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIRuntimeIdentity::HelperBundle>) {
    using R = CLIRuntimeIdentity::HelperBundle;
    return std::tuple{field("expectedBundlePath", &R::expectedBundlePath), field("exists", &R::exists)};
}

constexpr auto recordFields(std::type_identity<CLIRuntimeIdentity>) {
    using R = CLIRuntimeIdentity;
    return std::tuple{field("bundlePath", &R::bundlePath),
                      field("executablePath", &R::executablePath),
                      field("bundleIdentifier", &R::bundleIdentifier),
                      field("version", &R::version),
                      field("build", &R::build),
                      field("isBundledApp", &R::isBundledApp),
                      field("isRawBuildExecutable", &R::isRawBuildExecutable),
                      field("helper", &R::helper)};
}

/// The folders in which the helper bundle may lie, in order, without duplicates (never empty):
/// the bundle's Contents/Library/LoginItems, its Library/LoginItems when the bundle folder is a
/// "Contents" folder, and the same two places derived from the executable's location.
std::vector<std::filesystem::path> helperBundleSearchDirectories(const ApplicationBundle& bundle);

/// The first search folder's "InkvaultMonitor.app" that exists, else the first folder's one (so a
/// report always names where the helper was expected); nothing for an empty folder list.
std::optional<std::filesystem::path> expectedHelperBundleURL(
    const ApplicationBundle& bundle, const FileManager& fileManager = FileManager::defaultManager());

/// The runtime identity beside the storage layout, as nine path texts.
struct CLIPathsSnapshot {
    struct StorageSnapshot {
        std::string root;
        std::string metadataDirectory;
        std::string metadataDatabase;
        std::string blobStore;
        std::string staging;
        std::string logs;
        std::string runtimeLog;
        std::string commands;
        std::string helperLock;

        /// The paths unchanged (neither standardized nor tested for existence); `runtimeLog` is
        /// `logs` with "runtime.log" appended.
        static StorageSnapshot fromStoragePaths(const StoragePaths& storagePaths);

        bool operator==(const StorageSnapshot&) const = default;
    };

    CLIRuntimeIdentity bundle;
    StorageSnapshot storage;

    static CLIPathsSnapshot current(const StoragePaths& storagePaths, const ApplicationBundle& bundle,
                                    const FileManager& fileManager = FileManager::defaultManager());

    bool operator==(const CLIPathsSnapshot&) const = default;
};

constexpr auto recordFields(std::type_identity<CLIPathsSnapshot::StorageSnapshot>) {
    using R = CLIPathsSnapshot::StorageSnapshot;
    return std::tuple{field("root", &R::root),
                      field("metadataDirectory", &R::metadataDirectory),
                      field("metadataDatabase", &R::metadataDatabase),
                      field("blobStore", &R::blobStore),
                      field("staging", &R::staging),
                      field("logs", &R::logs),
                      field("runtimeLog", &R::runtimeLog),
                      field("commands", &R::commands),
                      field("helperLock", &R::helperLock)};
}

constexpr auto recordFields(std::type_identity<CLIPathsSnapshot>) {
    using R = CLIPathsSnapshot;
    return std::tuple{field("bundle", &R::bundle), field("storage", &R::storage)};
}

/// The runtime log file of a storage root: `runtime.log` in its `Logs` folder.
std::filesystem::path runtimeLogFileURL(const StoragePaths& storagePaths);

/// The helper's program in the helper bundle where `identity` expects it
/// (`<helper bundle>/Contents/MacOS/InkvaultMonitor`); none when no location is known.
std::optional<std::filesystem::path> expectedHelperProgramURL(const CLIRuntimeIdentity& identity);

/// Why this process could not run the helper's program where `identity` expects it, once the
/// helper bundle is there (`identity.helper.exists`): ENOENT when it is missing, EISDIR when it is a
/// folder, the error of `X_OK` access (EACCES, …) when it may not be run; no error when it can be
/// run, and none when no helper bundle is there to look in.
std::error_code helperProgramError(const CLIRuntimeIdentity& identity,
                                   const FileManager& fileManager = FileManager::defaultManager());

}  // namespace inkvault
