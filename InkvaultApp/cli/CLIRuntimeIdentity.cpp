/*
 * Works out where the running program sits on disk and, from that, where its helper bundle and the
 * helper's program should be. Search folders are derived from the bundle and executable paths, the
 * first one that holds the helper wins, and the result is recorded in an identity value. The
 * program path and its error check then work from that recorded identity and do not search again,
 * so they need an identity that has already been filled in.
 */
#include "InkvaultApp/cli/CLIRuntimeIdentity.hpp"

#include <algorithm>

#include <unistd.h>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

std::vector<std::filesystem::path> helperBundleSearchDirectories(const ApplicationBundle& bundle) {
    const std::string base = standardizedPath(bundle.bundleURL().string());
    std::vector<std::string> folders{appendingPathComponent(base, "Contents/Library/LoginItems")};
    // Covers a bundle path that already ends in the inner folder: for "/A/X.app/Contents" the
    // first entry is "/A/X.app/Contents/Contents/Library/LoginItems", and this adds
    // "/A/X.app/Contents/Library/LoginItems".
    if (lastPathComponent(base) == "Contents") {
        folders.push_back(appendingPathComponent(base, "Library/LoginItems"));
    }
    if (bundle.executableURL()) {
        const std::string executable = standardizedPath(bundle.executableURL()->string());
        // Drops the program name and its folder: "/A/X.app/Contents/MacOS/x" becomes
        // "/A/X.app/Contents", while a raw build at "/w/.build/debug/x" becomes "/w/.build".
        const std::string contents = deletingLastPathComponent(deletingLastPathComponent(executable));
        folders.push_back(appendingPathComponent(contents, "Library/LoginItems"));
        // In a regular bundle this equals the entry before it; for "/w/.build/debug/x" it differs,
        // giving "/w/Contents/Library/LoginItems".
        folders.push_back(
            appendingPathComponent(deletingLastPathComponent(contents), "Contents/Library/LoginItems"));
    }
    // Duplicates are dropped without sorting, because the order is the search priority and the
    // first folder is also the fallback.
    std::vector<std::filesystem::path> unique;
    for (const auto& folder : folders) {
        if (std::find(unique.begin(), unique.end(), std::filesystem::path(folder)) == unique.end()) {
            unique.emplace_back(folder);
        }
    }
    return unique;
}

std::optional<std::filesystem::path> expectedHelperBundleURL(const ApplicationBundle& bundle,
                                                             const FileManager& fileManager) {
    const auto folders = helperBundleSearchDirectories(bundle);
    if (folders.empty()) {
        return std::nullopt;
    }
    const auto candidate = [](const std::filesystem::path& folder) {
        return std::filesystem::path(standardizedPath(
            appendingPathComponent(folder.string(), InkvaultBundleConfiguration::helperAppName)));
    };
    for (const auto& folder : folders) {
        if (fileManager.fileExists(candidate(folder))) {
            return candidate(folder);
        }
    }
    // A returned path is therefore no proof that the helper exists; callers have to test it.
    return candidate(folders.front());
}

CLIRuntimeIdentity CLIRuntimeIdentity::current(const ApplicationBundle& bundle,
                                               const FileManager& fileManager) {
    CLIRuntimeIdentity identity;
    identity.bundlePath = standardizedPath(bundle.bundleURL().string());
    if (bundle.executableURL()) {
        identity.executablePath = standardizedPath(bundle.executableURL()->string());
    }
    identity.bundleIdentifier = bundle.bundleIdentifier();
    identity.version = bundle.infoDictionaryString(ApplicationBundle::shortVersionKey);
    identity.build = bundle.infoDictionaryString(ApplicationBundle::versionKey);
    identity.isBundledApp = bundle.isApplicationBundle();
    // Needs the executable path set above. Both slashes count: "/w/.build/debug/x" matches,
    // "/w/my.build/x" does not.
    identity.isRawBuildExecutable =
        identity.executablePath && identity.executablePath->find("/.build/") != std::string::npos;
    if (const auto helper = expectedHelperBundleURL(bundle, fileManager)) {
        identity.helper.expectedBundlePath = helper->string();
        // Asked again because the path may be the fallback, which was not found.
        identity.helper.exists = fileManager.fileExists(*helper);
    }
    return identity;
}

std::filesystem::path runtimeLogFileURL(const StoragePaths& storagePaths) {
    return storagePaths.logsDirectory() / "runtime.log";
}

CLIPathsSnapshot::StorageSnapshot CLIPathsSnapshot::StorageSnapshot::fromStoragePaths(
    const StoragePaths& storagePaths) {
    // Filled by position with nine strings, so the order must follow the field declarations; two
    // swapped entries would still compile.
    return StorageSnapshot{
        storagePaths.rootDirectory().string(),       storagePaths.metadataDirectory().string(),
        storagePaths.metadataDatabaseURL().string(), storagePaths.blobsDirectory().string(),
        storagePaths.stagingDirectory().string(),    storagePaths.logsDirectory().string(),
        runtimeLogFileURL(storagePaths).string(),    storagePaths.commandsDirectory().string(),
        storagePaths.helperLockURL().string()};
}

CLIPathsSnapshot CLIPathsSnapshot::current(const StoragePaths& storagePaths, const ApplicationBundle& bundle,
                                           const FileManager& fileManager) {
    return CLIPathsSnapshot{CLIRuntimeIdentity::current(bundle, fileManager),
                            StorageSnapshot::fromStoragePaths(storagePaths)};
}

std::optional<std::filesystem::path> expectedHelperProgramURL(const CLIRuntimeIdentity& identity) {
    if (!identity.helper.expectedBundlePath) {
        return std::nullopt;
    }
    return std::filesystem::path(*identity.helper.expectedBundlePath) / "Contents" / "MacOS" /
           deletingPathExtension(InkvaultBundleConfiguration::helperAppName);
}

std::error_code helperProgramError(const CLIRuntimeIdentity& identity, const FileManager& fileManager) {
    const auto program = expectedHelperProgramURL(identity);
    // Relies on the recorded `exists`, so a helper installed or removed since then is not noticed
    // here.
    if (!identity.helper.exists || !program) {
        return {};
    }
    bool isDirectory = false;
    if (!fileManager.fileExists(*program, &isDirectory)) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    // Must come before the access test: on a folder, X_OK means permission to search it and would
    // usually succeed.
    if (isDirectory) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    return fileManager.accessError(*program, X_OK);
}

}  // namespace inkvault
