#pragma once

#include "InkvaultApp/cli/CLIAdminServices.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

/// `maintenance run`: after the bundle check and the foreground guard, forced retention with blob
/// compaction, then the automatic removal of due recovery files, then fresh statistics. The clock
/// is read before each of the two runs. Work done before a failure stays done.
CLIMaintenanceActionResult runMaintenanceRun(CLIAdminServices& services,
                                             const CLIHandlerEnvironment& environment, bool bundledAppLaunch);

/// `maintenance scan-blob-store`: counts the blob store's files and bytes; no check, no change.
CLIBlobStoreScanActionResult runMaintenanceScanBlobStore(CLIAdminServices& services,
                                                         const CLIHandlerEnvironment& environment);

/// `maintenance startup`: after the bundle check and the foreground guard, the window's start-up
/// maintenance, then fresh statistics.
CLIStartupMaintenanceActionResult runMaintenanceStartup(CLIAdminServices& services,
                                                        const CLIHandlerEnvironment& environment,
                                                        bool bundledAppLaunch);

}  // namespace inkvault::CLIPhaseTwoExecutor
