#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultCore/model/ServiceState.hpp"

/// The work behind the commands that do more than read one repository. Each handler takes the
/// command's values first, then what it needs of the run (the context, the bundle, whether the
/// program runs from its bundle), and returns the command's result or throws: a `CLIError` of its
/// own, or the framework's error unchanged.
namespace inkvault::CLIPhaseTwoExecutor {

/// The broker's and the helper's heartbeat windows, those every reader applies.
inline constexpr std::chrono::seconds brokerHeartbeatWindow =
    RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow;
inline constexpr std::chrono::seconds helperHeartbeatWindow =
    RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow;

/// `history delete`: the bundle check, the foreground guard, the history looked up in the listing,
/// deleted with its snapshots in one transaction, and a "history_deleted" event naming its title
/// and snapshot count. No blob file is deleted.
CLIHistoryDeleteResult runHistoryDelete(const UUID& historyID, const CLIRunContext& context,
                                        bool bundledAppLaunch);

/// `snapshot operations`: the snapshot's 20 most recently updated recovery operations.
CLIRecoveryOperationsResult runSnapshotOperations(const UUID& snapshotID, const CLIRunContext& context);

/// `admin staged-candidates`: one status in the repository's order, or every status merged and
/// sorted by `stagedCandidateOrder`; the limit applies to the whole list.
std::vector<CLIStagedCandidateRecord> listStagedCandidates(std::optional<StagedCandidateStatus> status,
                                                           std::optional<std::int64_t> limit,
                                                           const CLIRunContext& context);
/// Earlier `stagedAt` first; equal times by the identifiers' upper-case text.
bool stagedCandidateOrder(const StagedCandidate& first, const StagedCandidate& second);

/// `admin protected-actions`: oldest first, the status and limit applied by the query.
std::vector<CLIProtectedActionRequestRecord> listProtectedActionRequests(
    std::optional<ProtectedActionStatus> status, std::optional<std::int64_t> limit,
    const CLIRunContext& context);

/// `cleanup status`: the summary of the tracked recovery files as of now.
CLICleanupSummaryRecord loadCleanupSummary(const CLIRunContext& context);

/// `maintenance scan-blob-store`: the files of the blob store counted now.
CLIBlobStoreScanActionResult runMaintenanceScanBlobStore(const CLIRunContext& context);

}  // namespace inkvault::CLIPhaseTwoExecutor
