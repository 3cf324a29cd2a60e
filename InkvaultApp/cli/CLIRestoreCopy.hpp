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
/// manager unless `--no-open`. An error of the copy, of the completed update or of the event fails the
/// operation with the error's text and is thrown on; a copy already written stays.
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
