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

std::filesystem::path recommendedFolder(CLIServices& services) {
    return standardizedFolderURL(services.recommendedRecoveryFolder().native());
}

/// The stored source; "source_not_found" when there is none.
RecoverySource requireSource(const UUID& sourceID, CLIServices& services) {
    auto source = services.source(sourceID);
    if (!source) {
        throw CLIError::sourceNotFound(sourceID);
    }
    return *std::move(source);
}

/// A stored source and the folder chosen for it.
struct SourceFolderChoice {
    RecoverySource current;
    std::filesystem::path currentFolder;
    std::filesystem::path folder;
};

/// The checks, the stored source and the chosen folder of `source replace` and `source reauthorize`;
/// the choice starts at the source's current folder.
SourceFolderChoice chooseFolderForSource(std::string_view command, const UUID& sourceID,
                                         const std::optional<std::string>& path, bool interactive,
                                         const char* prompt, const char* message, CLIServices& services,
                                         const CLIHandlerEnvironment& environment, bool bundledAppLaunch) {
    requireBundleAndForeground(command, environment, bundledAppLaunch);
    auto current = requireSource(sourceID, services);
    auto currentFolder = standardizedFolderURL(current.displayPath);
    auto folder = chooseFolder(command, path, interactive, {prompt, message, currentFolder}, environment);
    return {std::move(current), std::move(currentFolder), std::move(folder)};
}

/// Points the source at `folder` with a fresh bookmark and reads it back ("source_not_found" when
/// it went meanwhile).
RecoverySource repointSource(const UUID& sourceID, const std::filesystem::path& folder,
                             RecoverySourceType sourceType, bool isUserConfirmedDefault,
                             CLIServices& services) {
    services.replaceSource(sourceID, folder, makeBookmark(folder, services), sourceType,
                           isUserConfirmedDefault);
    return requireSource(sourceID, services);
}

}  // namespace

std::filesystem::path standardizedFolderURL(std::string_view path) {
    std::filesystem::path location{std::string(path)};
    if (location.is_relative()) {
        location = std::filesystem::current_path() / location;
    }
    return std::filesystem::path(standardizedPath(location.native()));
}

std::optional<RecoverySource> existingSource(const std::filesystem::path& folder, CLIServices& services) {
    const auto wanted = standardizedFolderURL(folder.native());
    for (auto& source : services.listSources()) {
        if (standardizedFolderURL(source.displayPath) == wanted) {
            return std::move(source);
        }
    }
    return std::nullopt;
}

std::optional<Bytes> makeBookmark(const std::filesystem::path& folder, CLIServices& services) {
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

void refuseFolderInsideStorageRoot(const std::filesystem::path& folder, CLIServices& services) {
    const std::filesystem::path root(standardizedFolderURL(services.storagePaths().rootDirectory().native()));
    if (isSameFolderOrInside(folder, root)) {
        throw CLIError("source_inside_storage_root",
                       "A recovery folder cannot be inside Quillstash's own storage folder.",
                       CLIExitCode::usage, {{"path", folder.native()}, {"storageRoot", root.native()}});
    }
}

CLIError interactiveCancelled(std::string_view command) {
    return CLIError("interactive_cancelled", "The folder selection was cancelled.", CLIExitCode::usage,
                    {{"command", std::string(command)}});
}

RecoverySource createDefaultSource(CLIServices& services, const CLIHandlerEnvironment& environment,
                                   const ApplicationBundle& bundle, bool bundledAppLaunch) {
    requireBundleAndForeground("source.createDefault", environment, bundledAppLaunch);
    const auto folder = recommendedFolder(services);
    refuseFolderInsideStorageRoot(folder, services);
    environment.fileManager.createDirectory(folder, true);
    const auto match = existingSource(folder, services);
    auto saved = match ? repointSource(match->id, folder, RecoverySourceType::customFolder, true, services)
                       : services.createSource(folder, makeBookmark(folder, services),
                                               RecoverySourceType::customFolder, true);
    maybeLaunchBrokerAppIfNeeded(services, environment, bundle, true);
    return saved;
}

RecoverySource addSource(const std::optional<std::string>& path, bool interactive, CLIServices& services,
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
                                   bool interactive, CLIServices& services,
                                   const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
                                   bool bundledAppLaunch) {
    const auto choice = chooseFolderForSource(
        "source.replace", sourceID, path, interactive, "Replace Recovery Folder",
        "Select the replacement recovery folder.", services, environment, bundledAppLaunch);
    const auto& folder = choice.folder;
    requireExistingDirectory(folder, environment);
    refuseFolderInsideStorageRoot(folder, services);
    if (const auto match = existingSource(folder, services); match && match->id != sourceID) {
        throw CLIError::sourcePathConflict(folder.native(), match->id);
    }
    const bool keepsSuggestedType =
        choice.current.sourceType == RecoverySourceType::wordAutoRecoverySuggested &&
        folder == choice.currentFolder;
    auto saved = repointSource(
        sourceID, folder,
        keepsSuggestedType ? RecoverySourceType::wordAutoRecoverySuggested : RecoverySourceType::customFolder,
        folder == recommendedFolder(services), services);
    maybeLaunchBrokerAppIfNeeded(services, environment, bundle, true);
    return saved;
}

RecoverySource reauthorizeSource(const UUID& sourceID, const std::optional<std::string>& path,
                                 bool interactive, CLIServices& services,
                                 const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
                                 bool bundledAppLaunch) {
    const auto choice = chooseFolderForSource(
        "source.reauthorize", sourceID, path, interactive, "Reauthorize Recovery Folder",
        "Select the same recovery folder again so macOS grants Quillstash ongoing access.", services,
        environment, bundledAppLaunch);
    if (choice.folder != choice.currentFolder) {
        throw CLIError::reauthorizationRequiresSamePath(choice.currentFolder.native(),
                                                        choice.folder.native());
    }
    auto saved = repointSource(sourceID, choice.folder, choice.current.sourceType,
                               choice.current.isUserConfirmedDefault, services);
    maybeLaunchBrokerAppIfNeeded(services, environment, bundle, true);
    return saved;
}

void removeSource(const UUID& sourceID, CLIServices& services, const CLIHandlerEnvironment& environment,
                  bool bundledAppLaunch) {
    requireBundleAndForeground("source.remove", environment, bundledAppLaunch);
    (void)requireSource(sourceID, services);
    services.removeSource(sourceID);
}

CLISourceActionResult runSourceCreateDefault(CLIServices& services, const CLIHandlerEnvironment& environment,
                                             const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.createDefault", "Created or confirmed the recommended recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(
                createDefaultSource(services, environment, bundle, bundledAppLaunch))};
}

CLISourceActionResult runSourceAdd(const std::optional<std::string>& path, bool interactive,
                                   CLIServices& services, const CLIHandlerEnvironment& environment,
                                   const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.add", "Added recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(
                addSource(path, interactive, services, environment, bundle, bundledAppLaunch))};
}

CLISourceActionResult runSourceReplace(const UUID& sourceID, const std::optional<std::string>& path,
                                       bool interactive, CLIServices& services,
                                       const CLIHandlerEnvironment& environment,
                                       const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.replace", "Updated recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(replaceSourceFolder(
                sourceID, path, interactive, services, environment, bundle, bundledAppLaunch))};
}

CLISourceActionResult runSourceReauthorize(const UUID& sourceID, const std::optional<std::string>& path,
                                           bool interactive, CLIServices& services,
                                           const CLIHandlerEnvironment& environment,
                                           const ApplicationBundle& bundle, bool bundledAppLaunch) {
    return {"source.reauthorize", "Reauthorized recovery folder.",
            CLIRecoverySourceSummary::fromRecoverySource(reauthorizeSource(
                sourceID, path, interactive, services, environment, bundle, bundledAppLaunch))};
}

CLISourceRemovalResult runSourceRemove(const UUID& sourceID, CLIServices& services,
                                       const CLIHandlerEnvironment& environment, bool bundledAppLaunch) {
    removeSource(sourceID, services, environment, bundledAppLaunch);
    return {"source.remove", "Removed recovery folder.", sourceID};
}

}  // namespace inkvault::CLIPhaseTwoExecutor
