#pragma once

#include <optional>

#include "InkvaultApp/cli/CLIAdminServices.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

/// What `maintenance run` did and the statistics afterwards.
struct MaintenanceRunOutcome {
    ManualMaintenanceSummary summary;
    MaintenanceStats stats;
};

/// What `maintenance startup` did and the statistics afterwards.
struct StartupMaintenanceOutcome {
    /// Nothing when the history cleanup had already run at its version.
    std::optional<HistoryCleanupSummary> historyCleanup;
    MaintenanceStats stats;
};

/// `maintenance run`: after the bundle check and the foreground guard, forced retention with blob
/// compaction, then the automatic removal of due recovery files, then fresh statistics. The clock
/// is read before each of the two runs.
MaintenanceRunOutcome runMaintenance(CLIAdminServices& services, const CLIHandlerEnvironment& environment,
                                     bool bundledAppLaunch);

/// `maintenance scan-blob-store`: counts the blob store's files and bytes; no check, no change.
BlobStoreScanResult scanBlobStore(CLIAdminServices& services, const CLIHandlerEnvironment& environment);

/// `maintenance startup`: after the bundle check and the foreground guard, the start-up maintenance
/// of the window, then fresh statistics.
StartupMaintenanceOutcome runStartupMaintenance(CLIAdminServices& services,
                                                const CLIHandlerEnvironment& environment,
                                                bool bundledAppLaunch);

}  // namespace inkvault::CLIPhaseTwoExecutor
