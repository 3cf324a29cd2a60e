#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

// The source commands. Each checks, in order, that the process runs from the bundle and that no
// windowed instance runs, before it reads anything; the commands that save a folder then run
// `maybeLaunchBrokerAppIfNeeded`. Each returns the source as saved.

/// `source create-default`: creates the recommended Word AutoRecover folder and saves it as a
/// confirmed source (a new one, or the one that already names that folder).
RecoverySource createDefaultSource(const CLIRunContext& context, const CLIHandlerEnvironment& environment,
                                   const ApplicationBundle& bundle, bool bundledAppLaunch);
/// `source add [--path]`: a new source for an existing folder that no source names yet.
RecoverySource addSource(const std::optional<std::string>& path, bool interactive,
                         const CLIRunContext& context, const CLIHandlerEnvironment& environment,
                         const ApplicationBundle& bundle, bool bundledAppLaunch);
/// `source replace --source-id [--path]`: points the source at another existing folder that no
/// other source names.
RecoverySource replaceSourceFolder(const UUID& sourceID, const std::optional<std::string>& path,
                                   bool interactive, const CLIRunContext& context,
                                   const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
                                   bool bundledAppLaunch);
/// `source reauthorize --source-id [--path]`: a new bookmark for the source's own folder.
RecoverySource reauthorizeSource(const UUID& sourceID, const std::optional<std::string>& path,
                                 bool interactive, const CLIRunContext& context,
                                 const CLIHandlerEnvironment& environment, const ApplicationBundle& bundle,
                                 bool bundledAppLaunch);
/// `source remove --source-id --force`: deletes the source.
void removeSource(const UUID& sourceID, const CLIRunContext& context,
                  const CLIHandlerEnvironment& environment, bool bundledAppLaunch);

// The handlers of the five commands: the steps above and the command's result with its message.
CLISourceActionResult runSourceCreateDefault(const CLIRunContext& context,
                                             const CLIHandlerEnvironment& environment,
                                             const ApplicationBundle& bundle, bool bundledAppLaunch);
CLISourceActionResult runSourceAdd(const std::optional<std::string>& path, bool interactive,
                                   const CLIRunContext& context, const CLIHandlerEnvironment& environment,
                                   const ApplicationBundle& bundle, bool bundledAppLaunch);
CLISourceActionResult runSourceReplace(const UUID& sourceID, const std::optional<std::string>& path,
                                       bool interactive, const CLIRunContext& context,
                                       const CLIHandlerEnvironment& environment,
                                       const ApplicationBundle& bundle, bool bundledAppLaunch);
CLISourceActionResult runSourceReauthorize(const UUID& sourceID, const std::optional<std::string>& path,
                                           bool interactive, const CLIRunContext& context,
                                           const CLIHandlerEnvironment& environment,
                                           const ApplicationBundle& bundle, bool bundledAppLaunch);
CLISourceRemovalResult runSourceRemove(const UUID& sourceID, const CLIRunContext& context,
                                       const CLIHandlerEnvironment& environment, bool bundledAppLaunch);

}  // namespace inkvault
