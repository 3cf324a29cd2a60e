#pragma once

#include <functional>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The status after a change (`buildStatusSnapshot` in the command line).
using CLIStatusSnapshotBuilder = std::function<CLIStatusGetResult()>;

/// `monitoring enable|disable|stop-and-quit` and `settings launch-at-login enable|disable`: after
/// the bundle check and the foreground guard, the service controller's switch, then (except for
/// stop-and-quit, which quits nothing) the start of what monitoring needs, then the status after
/// the change, whose message also names a broker that the kernel holds (`CLIHeldBrokerRecord`).
/// Switching monitoring or launch at login on while the helper's program cannot run fails at once,
/// as `helper register` does ("helper_not_started" naming the program), with the switch stored.
/// A switch that fails otherwise is left as it was where the controller could put it back; one
/// that stays changed all the same (a full disk refused putting it back) fails saying so
/// (`failureAfterChange`). `monitoring enable` waits for the store as every change does; while
/// another program holds the database's write lock (`heldDatabaseWriteLock`, not one of the root's
/// own processes) and monitoring is on as stored, it first starts what monitoring needs, which
/// copies meanwhile. When the store refuses the switch as busy, it fails "database_busy" (exit
/// status 7) saying what it did (the helper or hidden broker it started, the change made,
/// `changeMade`, which a time-out keeps; else that it started nothing and monitoring stays as it
/// was), that the switch is not stored and who holds the database. `commandCase` must be one of
/// those five.
CLIStatusActionResult runStatusAction(CLICommandCase commandCase, const CLIRunContext& context,
                                      const CLIHandlerEnvironment& environment,
                                      const ApplicationBundle& bundle, bool bundledAppLaunch,
                                      const CLIStatusSnapshotBuilder& buildStatusSnapshot);

/// `source enable|disable --source-id`: after the same checks, stores the flag of a known source,
/// gives monitoring the chance to start what it needs and reports the source as read afterwards.
CLISourceActionResult runSourceEnablement(bool enabled, const UUID& sourceID, const CLIRunContext& context,
                                          const CLIHandlerEnvironment& environment,
                                          const ApplicationBundle& bundle, bool bundledAppLaunch);

/// `helper open-login-items`: asks for the login-item settings and reports where the run's storage
/// root's login item lies, its autostart entry (`helperLoginItemEntryURL`; the entry's file name
/// alone when the home folder is unknown), the file the desktop's startup settings switch on and
/// off. `opened` is always true, as callers have always read it: it never said whether a settings
/// window appeared, and desktops have no common settings page for autostart entries to open.
CLIPathActionResult runHelperOpenLoginItems(const CLIRunContext& context);

}  // namespace inkvault
