#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// `snapshot restore-copy`: writes the snapshot's stored content as a new file into the destination folder,
/// never over an existing item, and records the run as a `restoreCopy` operation (queued, running, then
/// completed or failed), a "snapshot_restored" health event and runtime-log entry; shows the copy in the file
/// manager unless `--no-open`. An error before the copy is written fails the operation with the error's
/// text and is thrown on (where the store refuses that too, a full disk, the start-up maintenance
/// fails it once it is old: `InterruptedWorkCleanupService::failAbandonedRestoreCopies`). Once the
/// copy is written the operation is completed; an error of that update or of the event is thrown
/// saying that the copy was written (`failureAfterChange`), and the copy stays.
CLIRecoveryActionResult runSnapshotRestoreCopy(const UUID& snapshotID,
                                               const std::optional<std::string>& destinationPath,
                                               const CLIGlobalOptions& options, const CLIRunContext& context,
                                               const CLIActionEnvironment& environment);

/// The destination folder, standardized: the given path, else one chosen on the terminal under
/// `--interactive` ("interactive_cancelled" when none), else "path_required". A folder inside the storage
/// root is refused ("path_inside_storage_root").
std::filesystem::path resolveRestoreDestination(const std::optional<std::string>& destinationPath,
                                                const CLIGlobalOptions& options, std::string_view command,
                                                const StoragePaths& storagePaths,
                                                const CLIActionEnvironment& environment);

}  // namespace inkvault
