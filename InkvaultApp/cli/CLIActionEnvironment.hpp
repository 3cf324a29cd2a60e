#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/Sleeper.hpp"
#include "platform/UUID.hpp"
#include "platform/UserHome.hpp"
#include "platform/Workspace.hpp"

namespace inkvault {

/// What the broker-routed and restore handlers reach besides the seam: the handlers' shared
/// environment, the bundle and whether the program runs from it, the process's own pid, the
/// command's stop token, and the launch step and bookmark maker of the source commands. Every
/// member outlives the handler call.
struct CLIActionEnvironment {
    /// The desktop, the file system, the clock, the pauses, the liveness probe, the folder chooser
    /// and the foreground guard that every handler shares.
    const CLIHandlerEnvironment& handler;
    const ApplicationBundle& bundle;
    bool bundledAppLaunch = false;
    std::int64_t processID = 0;
    std::stop_token stopToken = {};
    UUIDSource& uuids = RandomUUIDSource::shared();
    const UserHome& userHome = UserHome::system();
    /// Makes the temporary broker's processor; none: the one `RecoveryWork` makes.
    CLIProcessorFactory makeProcessor = {};
    /// Starts the helper or a hidden broker when monitoring needs one; never fails.
    std::function<void()> launchBrokerAppIfNeeded = {};
    /// Bookmark data for a chosen folder; none (and logged) when it cannot be made.
    std::function<std::optional<Bytes>(const std::filesystem::path& folder)> makeBookmark = {};

    /// The broker routing over these seams, with `commandLineOfficeFileOpener` as the temporary
    /// broker's hand-off.
    CLIBrokerRoutingEnvironment brokerRouting() const;
};

/// The command line's hand-off of a placed recovery file (the temporary broker's callback): finds
/// the Office application (`locateOfficeApplication`) and opens the file with it, or for
/// PowerPoint only launches it; true when the desktop reported no error, false at once when the
/// application is not installed. `workspace` and `fileManager` must outlive the callback.
OpenOfficeFile commandLineOfficeFileOpener(const Workspace& workspace, const FileManager& fileManager);

/// "path_inside_storage_root" (usage) when `folder` is the storage root or lies inside it, compared
/// with links resolved as far as the folders exist: the staging loop would capture what is placed
/// there and compaction would delete it.
void refuseDestinationInsideStorageRoot(const std::filesystem::path& folder, const StoragePaths& storagePaths,
                                        std::string_view command, std::string_view argument);

}  // namespace inkvault
