#pragma once

#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// `snapshot recover-through-word`: hands the snapshot back to the Office application it came from. Reuses
/// the active hand-off of the snapshot and its folder or queues a new one, queues (or finds) its
/// protected-action request, routes it by the broker lock (a live broker gets it, a free lock makes this run
/// the temporary broker, an ambiguous one is "busy_broker") and waits until the operation ends: `failed` is
/// "recover_through_office_app_failed", any other end the result.
CLIRecoveryActionResult runSnapshotRecoverThroughWord(const UUID& snapshotID, const CLIRunContext& context,
                                                      const CLIActionEnvironment& environment);

}  // namespace inkvault
