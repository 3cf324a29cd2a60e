#pragma once

#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"

namespace inkvault {

/// `maintenance run`: after the bundle check and the foreground guard, forced retention with blob
/// compaction, then the automatic removal of due recovery files, then fresh statistics. The clock
/// is read before each of the two runs. Work done before a failure stays done.
CLIMaintenanceActionResult runMaintenanceRun(const CLIRunContext& context,
                                             const CLIHandlerEnvironment& environment, bool bundledAppLaunch);

/// `maintenance startup`: after the bundle check and the foreground guard, the window's start-up
/// maintenance, then fresh statistics. The message is the history cleanup's, or that nothing
/// needed to change; when the run settled work that processes left unfinished it names what it
/// settled instead (after the history cleanup's sentence when that cleanup changed something).
CLIStartupMaintenanceActionResult runMaintenanceStartup(const CLIRunContext& context,
                                                        const CLIHandlerEnvironment& environment,
                                                        bool bundledAppLaunch);

}  // namespace inkvault
