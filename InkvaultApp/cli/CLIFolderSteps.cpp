/*
 * Brings a folder named on the command line into one comparable spelling and builds the folder
 * checks on it. The duplicate lookup and the bookmark step standardize their argument themselves,
 * so a caller may pass the folder as typed. The storage-root check standardizes only the root and
 * leaves the folder to isSameFolderOrInside, which also looks through links. Failed checks are
 * thrown as CLIError, while a failed bookmark is only logged.
 */
#include "InkvaultApp/cli/CLIFolderSteps.hpp"

#include <exception>
#include <string>

#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

std::filesystem::path standardizedFolderURL(std::string_view path) {
    // With /home/a as the current folder, "docs/../notes/" is first joined to
    // "/home/a/docs/../notes/" and then reduced to "/home/a/notes". Empty text counts as relative
    // too, so it names the current folder itself.
    std::filesystem::path location{std::string(path)};
    if (location.is_relative()) {
        location = std::filesystem::current_path() / location;
    }
    return std::filesystem::path(standardizedPath(location.native()));
}

std::optional<RecoverySource> existingSource(const std::filesystem::path& folder,
                                             const CLIRunContext& context) {
    // Both sides are standardized because a stored display path may be spelled differently from
    // the argument.
    const auto wanted = standardizedFolderURL(folder.native());
    for (auto& source : context.sources.listSources()) {
        if (standardizedFolderURL(source.displayPath) == wanted) {
            return std::move(source);
        }
    }
    return std::nullopt;
}

std::optional<Bytes> makeBookmark(const std::filesystem::path& folder, const CLIRunContext& context) {
    try {
        return context.sources.createBookmarkData(standardizedFolderURL(folder.native()));
    } catch (...) {
        context.events.appendLog(
            "cli_bookmark_creation", HealthSeverity::warning,
            "CLI could not create a persistent bookmark for the selected recovery folder.",
            {{"source_path", folder.native()}, {"error", localizedDescription(std::current_exception())}});
        return std::nullopt;
    }
}

void requireExistingDirectory(const std::filesystem::path& folder, const CLIHandlerEnvironment& environment) {
    bool isDirectory = false;
    // A path that exists but is a plain file ends in the same error as one that does not exist.
    if (!environment.fileManager.fileExists(folder, &isDirectory) || !isDirectory) {
        throw CLIError::directoryNotFound(folder.native());
    }
}

void refuseFolderInsideStorageRoot(const std::filesystem::path& folder, const CLIRunContext& context) {
    // The as-written comparison in isSameFolderOrInside makes only the folder absolute, so the
    // root has to arrive absolute already.
    const std::filesystem::path root(
        standardizedFolderURL(context.environment.storagePaths().rootDirectory().native()));
    if (isSameFolderOrInside(folder, root)) {
        throw CLIError("source_inside_storage_root",
                       "A recovery folder cannot be inside Quillstash's own storage folder.",
                       CLIExitCode::usage, {{"path", folder.native()}, {"storageRoot", root.native()}});
    }
}

CLIError interactiveCancelled(std::string_view command) {
    // A cancelled choice ends with the usage status, 2, so a calling script does not take it for
    // success.
    return CLIError("interactive_cancelled", "The folder selection was cancelled.", CLIExitCode::usage,
                    {{"command", std::string(command)}});
}

}  // namespace inkvault
