#pragma once

#include <functional>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/UUID.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

/// The address `helper open-login-items` reports.
inline constexpr const char* loginItemsSettingsAddress =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

/// The status after a change (`buildStatusSnapshot` in the command line).
using CLIStatusSnapshotBuilder = std::function<CLIStatusGetResult()>;

/// `monitoring enable|disable|stop-and-quit` and `settings launch-at-login enable|disable`: after
/// the bundle check and the foreground guard, the service controller's switch, then (except for
/// stop-and-quit, which quits nothing) the start of what monitoring needs, then the status after
/// the change. `commandCase` must be one of those five.
CLIStatusActionResult runStatusAction(CLICommandCase commandCase, const CLIRunContext& context,
                                      const CLIHandlerEnvironment& environment,
                                      const ApplicationBundle& bundle, bool bundledAppLaunch,
                                      const CLIStatusSnapshotBuilder& buildStatusSnapshot);

/// `source enable|disable --source-id`: after the same checks, stores the flag of a known source,
/// gives monitoring the chance to start what it needs and reports the source as read afterwards.
CLISourceActionResult runSourceEnablement(bool enabled, const UUID& sourceID, const CLIRunContext& context,
                                          const CLIHandlerEnvironment& environment,
                                          const ApplicationBundle& bundle, bool bundledAppLaunch);

/// `helper open-login-items`: asks for the login-item settings and reports their address, opened.
CLIPathActionResult runHelperOpenLoginItems(const CLIRunContext& context);

}  // namespace inkvault::CLIPhaseTwoExecutor
