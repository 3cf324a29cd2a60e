#include "InkvaultApp/cli/CLIRevealOpen.hpp"

#include <string>

#include "InkvaultApp/cli/CLISourceCommands.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

bool openNearestExistingFolder(const std::filesystem::path& url, const CLIHandlerEnvironment& environment) {
    std::string current = url.native();
    if (!environment.fileManager.fileExists(current)) {
        while (true) {
            std::string parent = deletingLastPathComponent(current);
            if (parent.empty() || parent == current) {
                break;
            }
            current = std::move(parent);
            if (environment.fileManager.fileExists(current)) {
                break;
            }
        }
    }
    return environment.workspace.openURL(current);
}

bool revealInFinder(const std::filesystem::path& url, const CLIHandlerEnvironment& environment) {
    bool isDirectory = false;
    if (!environment.fileManager.fileExists(url, &isDirectory)) {
        return openNearestExistingFolder(url, environment);
    }
    return isDirectory ? environment.workspace.openURL(url) : environment.workspace.selectFile(url);
}

bool revealSourceFolder(const std::filesystem::path& target, const std::optional<RecoverySource>& source,
                        CLIAdminServices& services, const CLIHandlerEnvironment& environment) {
    if (!source) {
        return revealInFinder(target, environment);
    }
    auto access = services.acquireAccess(*source);
    if (!access) {
        return revealInFinder(target, environment);
    }
    const bool isSourceFolder =
        standardizedFolderURL(target.native()) == standardizedFolderURL(source->displayPath);
    const bool opened =
        isSourceFolder ? environment.workspace.openURL(access->url) : revealInFinder(target, environment);
    if (access->securityScopedAccess) {
        access->securityScopedAccess->stop();
    }
    return opened;
}

}  // namespace inkvault::CLIPhaseTwoExecutor
