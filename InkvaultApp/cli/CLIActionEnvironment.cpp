#include "InkvaultApp/cli/CLIActionEnvironment.hpp"

#include <algorithm>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/cli/CLIError.hpp"

namespace inkvault {

CLIBrokerRoutingEnvironment CLIActionEnvironment::brokerRouting() const {
    return CLIBrokerRoutingEnvironment{
        .clock = handler.clock,
        .liveness = handler.processes,
        .sleeper = handler.sleeper,
        .stopToken = stopToken,
        .processID = processID,
        .appVersion = appVersionDescription(bundle),
        .openOfficeFile = commandLineOfficeFileOpener(handler.workspace, handler.fileManager),
        .makeProcessor = makeProcessor,
    };
}

OpenOfficeFile commandLineOfficeFileOpener(const Workspace& workspace, const FileManager& fileManager) {
    return [&workspace, &fileManager](const std::filesystem::path& artifactURL,
                                      OfficeRecoveryApplication application,
                                      OfficeRecoveryHandoffMode handoffMode) {
        const auto applicationURL = locateOfficeApplication(workspace, fileManager, application);
        if (!applicationURL) {
            return false;
        }
        const WorkspaceOpenConfiguration configuration{.activates = true};
        const auto error = handoffMode == OfficeRecoveryHandoffMode::launchApplicationOnly
                               ? workspace.openApplication(*applicationURL, configuration)
                               : workspace.openFiles({artifactURL}, *applicationURL, configuration);
        return !error.has_value();
    };
}

namespace {

/// The path's components with links resolved as far as the path exists, without empty ones (a
/// trailing slash).
std::vector<std::filesystem::path> resolvedComponents(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    if (error) {
        resolved = path;
    }
    std::vector<std::filesystem::path> components;
    for (const auto& component : resolved.lexically_normal()) {
        if (!component.empty()) {
            components.push_back(component);
        }
    }
    return components;
}

}  // namespace

void refuseDestinationInsideStorageRoot(const std::filesystem::path& folder, const StoragePaths& storagePaths,
                                   std::string_view command, std::string_view argument) {
    const auto root = resolvedComponents(storagePaths.rootDirectory());
    const auto components = resolvedComponents(folder);
    if (components.size() < root.size() || !std::equal(root.begin(), root.end(), components.begin())) {
        return;
    }
    throw CLIError("path_inside_storage_root",
                   "Choose a folder outside Quillstash's own storage folder; files there are managed and "
                   "removed by Quillstash.",
                   CLIExitCode::usage,
                   {{"command", std::string(command)},
                    {"argument", std::string(argument)},
                    {"path", folder.string()},
                    {"storageRoot", storagePaths.rootDirectory().string()}});
}

}  // namespace inkvault
