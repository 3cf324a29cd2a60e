/*
 * Carries out the history, snapshot, recovery and cleanup commands on the services of the run's
 * context and converts what they return into result records. Only runHistoryDelete tests the
 * launch and the foreground app, and it does so before it reads or removes anything. The listings
 * differ in where order and limit are applied: in the query, or here when several statuses are
 * merged. Times come from the context's clock.
 */
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"

#include <algorithm>

#include "InkvaultApp/cli/CLIError.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

namespace {

constexpr std::int64_t snapshotOperationsLimit = 20;

// Only exactly one is singular: 1 gives "1 snapshot", 0 gives "0 snapshots".
std::string snapshotCountText(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " snapshot" : " snapshots");
}

}  // namespace

CLIHistoryDeleteResult runHistoryDelete(const UUID& historyID, const CLIRunContext& context,
                                        bool bundledAppLaunch) {
    constexpr std::string_view command = "history.delete";
    if (!bundledAppLaunch) {
        throw CLIError::bundledAppRequired(command);
    }
    context.ensureNoForegroundApp(command);
    // The listing is read before the deletion because it supplies the title and the snapshot count
    // for the event. An unknown identifier also fails here, before anything is removed.
    const auto histories = context.histories.listHistories();
    const auto found = std::ranges::find(histories, historyID, &HistorySummary::id);
    if (found == histories.end()) {
        throw CLIError::historyNotFound(historyID);
    }
    const std::string title = found->history.title;
    const auto orphaned = context.histories.deleteHistoryBundle(historyID);
    // The event follows the deletion, so if appending it throws, the history is already gone
    // although the command fails. `found` points into the local listing and stays usable: a
    // history "Notes" with 3 snapshots gives "Deleted Notes and its 3 snapshots."
    context.events.appendHealthEvent(
        HealthEvent{UUID::random(), std::nullopt, "history_deleted", HealthSeverity::info,
                    "Deleted " + title + " and its " + snapshotCountText(found->snapshotCount) + ".",
                    context.environment.clock().now()});
    return CLIHistoryDeleteResult{std::string(command), historyID, title,
                                  static_cast<std::int64_t>(orphaned.size()), "Deleted " + title + "."};
}

CLIRecoveryOperationsResult runSnapshotOperations(const UUID& snapshotID, const CLIRunContext& context) {
    // This check tells an unknown snapshot, which is an error, from a known one without
    // operations, which gives an empty list.
    if (!context.histories.snapshot(snapshotID)) {
        throw CLIError::snapshotNotFound(snapshotID);
    }
    CLIRecoveryOperationsResult result{snapshotID, {}};
    for (const auto& operation : context.recovery.recentOperations(snapshotID, snapshotOperationsLimit)) {
        result.operations.push_back(CLIRecoveryOperationRecord::fromRecoveryOperation(operation));
    }
    return result;
}

// The identifier decides only between equal times, which makes the merged order repeatable. A
// candidate compared with itself gives false, as the sort requires.
bool stagedCandidateOrder(const StagedCandidate& first, const StagedCandidate& second) {
    if (first.stagedAt != second.stagedAt) {
        return first.stagedAt < second.stagedAt;
    }
    return first.id.uuidString() < second.id.uuidString();
}

std::vector<CLIStagedCandidateRecord> listStagedCandidates(std::optional<StagedCandidateStatus> status,
                                                           std::optional<std::int64_t> limit,
                                                           const CLIRunContext& context) {
    std::vector<StagedCandidate> candidates;
    if (status) {
        candidates = context.recovery.stagedCandidates(*status);
    } else {
        // The lists are appended one status after another, so the result is not in time order
        // until the sort below.
        for (const auto each : allCases<StagedCandidateStatus>()) {
            auto ofStatus = context.recovery.stagedCandidates(each);
            candidates.insert(candidates.end(), ofStatus.begin(), ofStatus.end());
        }
        std::ranges::stable_sort(candidates, stagedCandidateOrder);
    }
    // Cutting after the merge makes the limit count across statuses: 3 and 4 candidates with limit
    // 5 leave the first five of seven. std::cmp_less compares signed with unsigned correctly, so
    // -1 counts as less than the size, and the maximum with 0 then empties the list instead of
    // asking for a huge size.
    if (limit && std::cmp_less(*limit, candidates.size())) {
        candidates.resize(static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0)));
    }
    std::vector<CLIStagedCandidateRecord> records;
    records.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        records.push_back(CLIStagedCandidateRecord::fromStagedCandidate(
            candidate, context.environment.storagePaths().stagingDirectory()));
    }
    return records;
}

std::vector<CLIProtectedActionRequestRecord> listProtectedActionRequests(
    std::optional<ProtectedActionStatus> status, std::optional<std::int64_t> limit,
    const CLIRunContext& context) {
    std::vector<CLIProtectedActionRequestRecord> records;
    // Status and limit go to the query even when empty; nothing is sorted or cut here, so the
    // records keep the query's order.
    for (const auto& request : context.recovery.protectedActionRequests(status, limit)) {
        records.push_back(CLIProtectedActionRequestRecord::fromRequest(request));
    }
    return records;
}

CLICleanupSummaryRecord loadCleanupSummary(const CLIRunContext& context) {
    return CLICleanupSummaryRecord::fromCleanupSummary(
        context.maintenance.recoveryArtifactCleanupSummary(context.environment.clock().now()));
}

CLIBlobStoreScanActionResult runMaintenanceScanBlobStore(const CLIRunContext& context) {
    // The literal must match the identifier in the maintenance group's row for this command.
    return CLIBlobStoreScanActionResult{
        "maintenance.scanBlobStore", CLIBlobStoreScanRecord::fromScanResult(context.maintenance.scanBlobStore(
                                         context.environment.clock().now()))};
}

}  // namespace inkvault::CLIPhaseTwoExecutor
