#pragma once

#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "platform/ApplicationBundle.hpp"

namespace inkvault {

/// `status get`: settings, the service state evaluated now with the live registration state, the
/// process inventory, sources, histories, the newest snapshot and capture attempt, the 15 newest
/// events, the cleanup summary and the paths. Only reads. Every read runs; when several fail, the
/// evaluation's error wins, then the reads' in the order settings, sources, histories, snapshot,
/// attempt, events, cleanup.
CLIStatusGetResult buildStatusSnapshot(const CLIRunContext& context, const ApplicationBundle& bundle);

/// `helper status`: the live registration state and the service state evaluated with it.
CLIHelperStatusResult buildHelperStatus(const CLIRunContext& context);

}  // namespace inkvault
