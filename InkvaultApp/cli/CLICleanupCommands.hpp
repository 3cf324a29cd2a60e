#pragma once

#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"

namespace inkvault {

/// `cleanup run --force`: requests the removal of every tracked recovery file that is due or whose removal
/// failed. Each file's folder must match a recovery folder ("cleanup_source_unresolved" otherwise, before
/// anything changes); saved folders that are not ready are chosen again on the terminal under
/// `--interactive`, else "cleanup_reauthorization_required" (exit 4) suggests one `source reauthorize` per
/// file. Then the records are marked requested, one cleanup request is queued per record, routed by the
/// broker lock, and waited for.
CLICleanupActionResult runCleanupRun(const CLIGlobalOptions& options, const CLIRunContext& context,
                                     const CLIActionEnvironment& environment);

/// Has the source's folder chosen again on the terminal (it must be the same folder) and saves it with a new
/// bookmark; the source as stored afterwards.
RecoverySource reauthorizeSourceForCleanup(const RecoverySource& source, const CLIRunContext& context,
                                           const CLIActionEnvironment& environment);

}  // namespace inkvault
