#pragma once

#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"

namespace inkvault {

/// `admin process-protected-actions`: drains the request queue once as the temporary broker (busy while
/// another process holds the lock) and reports the requests that were queued or running before and are
/// settled after, and how many are still outstanding.
CLIAdminProtectedActionProcessingResult runAdminProcessProtectedActions(
    const CLIRunContext& context, const CLIActionEnvironment& environment);

/// `admin process-cleanups`: removes every requested tracked recovery file under the broker lock
/// ("cli-cleanups-"; busy while another process holds it) and reports how many requested records were dealt
/// with.
CLIAdminCleanupProcessingResult runAdminProcessCleanups(const CLIRunContext& context,
                                                        const CLIActionEnvironment& environment);

}  // namespace inkvault
