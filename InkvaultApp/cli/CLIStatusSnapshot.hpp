#pragma once

#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "platform/ApplicationBundle.hpp"

namespace inkvault {

/// `status get`: settings, the service state evaluated now with the live registration state, the
/// process inventory (with the helper that waits for the database, `helperWaitingForStore` with
/// `helperStoreWaitReason`, and the broker that waits for another process's hold of it,
/// `CLIForegroundStatus::brokerWaitingForDatabase`, which counts as present in the aggregate
/// status), sources, histories, the newest snapshot and capture attempt, the 15 newest events, the
/// cleanup summary, the last account of the versions the broker passed over for room
/// (`PassedOverVersionsRecord`) and the paths. Only reads. Every read runs; when several fail, the
/// evaluation's error wins, then the reads' in the order settings, sources, histories, snapshot,
/// attempt, events, cleanup, passed-over versions.
CLIStatusGetResult buildStatusSnapshot(const CLIRunContext& context, const ApplicationBundle& bundle);

/// Why the helper cannot open the database although this run could, as far as this run sees it: the
/// process that holds its write lock now (`databaseBusyLockHolder`), and the room its file system has.
std::string helperStoreWaitReason(const CLIRunEnvironment& environment);

/// The helper that runs and waits for the database of `environment`'s root (`helperWaitingForStore`)
/// while this run cannot open it either: `error` says why.
std::optional<CLIHelperStoreWait> helperWaitingForUnavailableStore(const CLIRunEnvironment& environment,
                                                                   const std::string& error);

/// `helper status`: the live registration state and the service state evaluated with it.
CLIHelperStatusResult buildHelperStatus(const CLIRunContext& context);

}  // namespace inkvault
