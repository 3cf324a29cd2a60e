/*
 * Turns the handlers' environment into what broker routing needs, and supplies two helpers for
 * commands that place recovered files. The routing refers to the same desktop, file manager and
 * clock as the handlers, so both act on one set of seams. The helpers open a placed file in an
 * Office application and refuse a destination within the managed storage.
 */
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
    // The detailed outcome is reduced to a bool, so a caller cannot tell a missing application
    // from a failed open.
    return [&workspace, &fileManager](const std::filesystem::path& artifactURL,
                                      OfficeRecoveryApplication application,
                                      OfficeRecoveryHandoffMode handoffMode) {
        return openInOfficeApplication(workspace, fileManager, artifactURL, application, handoffMode)
            .succeeded();
    };
}

void refuseDestinationInsideStorageRoot(const std::filesystem::path& folder, const StoragePaths& storagePaths,
                                        std::string_view command, std::string_view argument) {
    // With the root /data/store, both /data/store and /data/store/out are refused, while the
    // parent /data passes.
    if (!isSameFolderOrInside(folder, storagePaths.rootDirectory())) {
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
