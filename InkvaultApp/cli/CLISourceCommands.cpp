#include "InkvaultApp/cli/CLISourceCommands.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "InkvaultApp/cli/CLIServiceControl.hpp"
#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

namespace {

/// The folder a command works on: the `--path` text when given (also with `--interactive`), else
/// the person's choice when `interactive`; standardized.
std::filesystem::path chooseFolder(std::string_view command, const std::optional<std::string>& path,
                                   bool interactive, const CLIFolderRequest& request,
                                   const CLIHandlerEnvironment& environment) {
    if (path) {
        return standardizedFolderURL(*path);
    }
    if (!interactive) {
        throw CLIError::pathRequired("--path", command);
    }
    const auto chosen = environment.folderChooser.chooseFolder(request);
    if (!chosen) {
        throw interactiveCancelled(command);
    }
    return standardizedFolderURL(chosen->native());
}

std::filesystem::path recommendedFolder(CLIAdminServices& services) {
    return standardizedFolderURL(services.recommendedRecoveryFolder().native());
}

/// The stored source; "source_not_found" when there is none.
RecoverySource requireSource(const UUID& sourceID, CLIAdminServices& services) {
    auto source = services.source(sourceID);
    if (!source) {
        throw CLIError::sourceNotFound(sourceID);
    }
    return *std::move(source);
}

/// `path` with its links resolved as far as it exists; the path itself when that fails.
std::string resolvedPath(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path.native() : standardizedPath(resolved.native());
}

bool isSameOrBelow(const std::string& path, const std::string& folder) {
    if (path == folder) {
        return true;
    }
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    return path.starts_with(prefix);
}

}  // namespace

std::filesystem::path standardizedFolderURL(std::string_view path) {
    std::filesystem::path location{std::string(path)};
    if (location.is_relative()) {
        location = std::filesystem::current_path() / location;
    }
    return std::filesystem::path(standardizedPath(location.native()));
}

std::optional<RecoverySource> existingSource(const std::filesystem::path& folder,
                                             CLIAdminServices& services) {
    const auto wanted = standardizedFolderURL(folder.native());
    for (auto& source : services.listSources()) {
        if (standardizedFolderURL(source.displayPath) == wanted) {
            return std::move(source);
        }
    }
    return std::nullopt;
}

std::optional<Bytes> makeBookmark(const std::filesystem::path& folder, CLIAdminServices& services) {
    try {
        return services.createBookmarkData(standardizedFolderURL(folder.native()));
    } catch (...) {
        services.appendLog(
            "cli_bookmark_creation", HealthSeverity::warning,
            "CLI could not create a persistent bookmark for the selected recovery folder.",
            {{"source_path", folder.native()}, {"error", localizedDescription(std::current_exception())}});
        return std::nullopt;
    }
}

void requireExistingDirectory(const std::filesystem::path& folder, const CLIHandlerEnvironment& environment) {
    bool isDirectory = false;
    if (!environment.fileManager.fileExists(folder, &isDirectory) || !isDirectory) {
        throw CLIError::directoryNotFound(folder.native());
    }
}

void refuseFolderInsideStorageRoot(const std::filesystem::path& folder, CLIAdminServices& services) {
    const std::filesystem::path root(standardizedFolderURL(services.storageRoot().native()));
    const bool inside = isSameOrBelow(standardizedPath(folder.native()), root.native()) ||
                        isSameOrBelow(resolvedPath(folder), resolvedPath(root));
    if (inside) {
        throw CLIError("source_inside_storage_root",
                       "A recovery folder cannot be inside Quillstash's own storage folder.",
                       CLIExitCode::usage, {{"path", folder.native()}, {"storageRoot", root.native()}});
    }
}

CLIError interactiveCancelled(std::string_view command) {
    return CLIError("interactive_cancelled", "The folder selection was cancelled.", CLIExitCode::usage,
                    {{"command", std::string(command)}});
}

RecoverySource createDefaultSource(CLIAdminServices& services, const CLIHandlerEnvironment& environment,
                                   const ApplicationBundle& bundle, bool bundledAppLaunch) {
    requireBundleAndForeground("source.createDefault", environment, bundledAppLaunch);
    const auto folder = recommendedFolder(services);
    refuseFolderInsideStorageRoot(folder, services);
    environment.fileManager.createDirectory(folder, true);
    const auto match = existingSource(folder, services);
    const auto bookmark = makeBookmark(folder, services);
    const auto save = [&] {
        if (!match) {
            return services.createSource(folder, bookmark, RecoverySourceType::customFolder, true);
        }
        services.replaceSource(match->id, folder, bookmark, RecoverySourceType::customFolder, true);
        return requireSource(match->id, services);
    };
    auto saved = save();
    maybeLaunchBrokerAppIfNeeded(services, environment, bundle, true);
    return saved;
}

RecoverySource addSource(const std::optional<std::string>& path, bool interactive, CLIAdminServices& services,
                         const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
                         bool bundledAppLaunch) {
    constexpr std::string_view command = "source.add";
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    const CLIFolderRequest request{
        "Choose Recovery Folder", "Select the recovery folder you want Quillstash to monitor.", std::nullopt};
    const auto folder = chooseFolder(command, path, interactive, request, environment);
    requireExistingDirectory(folder, environment);
    refuseFolderInsideStorageRoot(folder, services);
    if (const auto match = existingSource(folder, services)) {
        throw CLIError::sourceAlreadyExists(folder.native(), match->id);
    }
    const bool isRecommended = folder == recommendedFolder(services);
    const auto bookmark = makeBookmark(folder, services);
    auto created = services.createSource(folder, bookmark, RecoverySourceType::customFolder, isRecommended);
    maybeLaunchBrokerAppIfNeeded(services, environment, bundle, true);
    return created;
}

RecoverySource replaceSourceFolder(const UUID& sourceID, const std::optional<std::string>& path,
                                   bool interactive, CLIAdminServices& services,
                                   const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
                                   bool bundledAppLaunch) {
    constexpr std::string_view command = "source.replace";
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    const auto current = requireSource(sourceID, services);
    const auto currentFolder = standardizedFolderURL(current.displayPath);
    const CLIFolderRequest request{"Replace Recovery Folder", "Select the replacement recovery folder.",
                                   currentFolder};
    const auto folder = chooseFolder(command, path, interactive, request, environment);
    requireExistingDirectory(folder, environment);
    refuseFolderInsideStorageRoot(folder, services);
    if (const auto match = existingSource(folder, services); match && match->id != sourceID) {
        throw CLIError::sourcePathConflict(folder.native(), match->id);
    }
    const auto sourceType =
        current.sourceType == RecoverySourceType::wordAutoRecoverySuggested && folder == currentFolder
            ? RecoverySourceType::wordAutoRecoverySuggested
            : RecoverySourceType::customFolder;
    const bool isRecommended = folder == recommendedFolder(services);
    const auto bookmark = makeBookmark(folder, services);
    services.replaceSource(sourceID, folder, bookmark, sourceType, isRecommended);
    auto saved = requireSource(sourceID, services);
    maybeLaunchBrokerAppIfNeeded(services, environment, bundle, true);
    return saved;
}

RecoverySource reauthorizeSource(const UUID& sourceID, const std::optional<std::string>& path,
                                 bool interactive, CLIAdminServices& services,
                                 const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
                                 bool bundledAppLaunch) {
    constexpr std::string_view command = "source.reauthorize";
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    const auto current = requireSource(sourceID, services);
    const auto currentFolder = standardizedFolderURL(current.displayPath);
    const CLIFolderRequest request{
        "Reauthorize Recovery Folder",
        "Select the same recovery folder again so macOS grants Quillstash ongoing access.", currentFolder};
    const auto folder = chooseFolder(command, path, interactive, request, environment);
    if (folder != currentFolder) {
        throw CLIError::reauthorizationRequiresSamePath(currentFolder.native(), folder.native());
    }
    const auto bookmark = makeBookmark(folder, services);
    services.replaceSource(sourceID, folder, bookmark, current.sourceType, current.isUserConfirmedDefault);
    auto saved = requireSource(sourceID, services);
    maybeLaunchBrokerAppIfNeeded(services, environment, bundle, true);
    return saved;
}

void removeSource(const UUID& sourceID, CLIAdminServices& services, const CLIHandlerEnvironment& environment,
                  bool bundledAppLaunch) {
    requireBundleAndForeground("source.remove", environment, bundledAppLaunch);
    (void)requireSource(sourceID, services);
    services.removeSource(sourceID);
}

CLISourceActionResult runSourceCreateDefault(CLIAdminServices& services,
                                             const CLIHandlerEnvironment& environment,
                                             const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.createDefault", "Created or confirmed the recommended recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(
                createDefaultSource(services, environment, bundle, bundledAppLaunch))};
}

CLISourceActionResult runSourceAdd(const std::optional<std::string>& path, bool interactive,
                                   CLIAdminServices& services, const CLIHandlerEnvironment& environment,
                                   const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.add", "Added recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(
                addSource(path, interactive, services, environment, bundle, bundledAppLaunch))};
}

CLISourceActionResult runSourceReplace(const UUID& sourceID, const std::optional<std::string>& path,
                                       bool interactive, CLIAdminServices& services,
                                       const CLIHandlerEnvironment& environment,
                                       const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.replace", "Updated recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(replaceSourceFolder(
                sourceID, path, interactive, services, environment, bundle, bundledAppLaunch))};
}

CLISourceActionResult runSourceReauthorize(const UUID& sourceID, const std::optional<std::string>& path,
                                           bool interactive, CLIAdminServices& services,
                                           const CLIHandlerEnvironment& environment,
                                           const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.reauthorize", "Reauthorized recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(reauthorizeSource(
                sourceID, path, interactive, services, environment, bundle, bundledAppLaunch))};
}

CLISourceRemovalResult runSourceRemove(const UUID& sourceID, CLIAdminServices& services,
                                       const CLIHandlerEnvironment& environment, bool bundledAppLaunch) {
    removeSource(sourceID, services, environment, bundledAppLaunch);
    return {"source.remove", "Removed recovery folder.", sourceID};
}

}  // namespace inkvault::CLIPhaseTwoExecutor
