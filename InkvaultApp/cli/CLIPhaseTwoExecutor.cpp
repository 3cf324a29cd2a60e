#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"

#include <algorithm>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

namespace {

constexpr std::int64_t snapshotOperationsLimit = 20;

std::string snapshotCountText(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " snapshot" : " snapshots");
}

}  // namespace

void ensureNoForegroundApp(CLIServices& services, std::string_view command) {
    const ServiceState state = services.loadServiceState();
    const auto status = CLIForegroundStatus::current(state, services.currentPID(), services.processTable(),
                                                     services.processScope(), services.clock());
    if (status.foregroundGUIRunning) {
        throw CLIError::busyForegroundApp(command, status.foregroundApplications.front().pid);
    }
}

CLIHistoryDeleteResult runHistoryDelete(const UUID& historyID, CLIServices& services, bool bundledAppLaunch) {
    constexpr std::string_view command = "history.delete";
    if (!bundledAppLaunch) {
        throw CLIError::bundledAppRequired(command);
    }
    ensureNoForegroundApp(services, command);
    const auto histories = services.listHistories();
    const auto found = std::ranges::find(histories, historyID, &HistorySummary::id);
    if (found == histories.end()) {
        throw CLIError::historyNotFound(historyID);
    }
    const std::string title = found->history.title;
    const auto orphaned = services.deleteHistoryBundle(historyID);
    services.appendEvent(
        HealthEvent{UUID::random(), std::nullopt, "history_deleted", HealthSeverity::info,
                    "Deleted " + title + " and its " + snapshotCountText(found->snapshotCount) + ".",
                    services.clock().now()});
    return CLIHistoryDeleteResult{std::string(command), historyID, title,
                                  static_cast<std::int64_t>(orphaned.size()), "Deleted " + title + "."};
}

CLIRecoveryOperationsResult runSnapshotOperations(const UUID& snapshotID, CLIServices& services) {
    if (!services.snapshot(snapshotID)) {
        throw CLIError::snapshotNotFound(snapshotID);
    }
    CLIRecoveryOperationsResult result{snapshotID, {}};
    for (const auto& operation : services.recentOperations(snapshotID, snapshotOperationsLimit)) {
        result.operations.push_back(CLIRecoveryOperationRecord::fromRecoveryOperation(operation));
    }
    return result;
}

bool stagedCandidateOrder(const StagedCandidate& first, const StagedCandidate& second) {
    if (first.stagedAt != second.stagedAt) {
        return first.stagedAt < second.stagedAt;
    }
    return first.id.uuidString() < second.id.uuidString();
}

std::vector<CLIStagedCandidateRecord> listStagedCandidates(std::optional<StagedCandidateStatus> status,
                                                           std::optional<std::int64_t> limit,
                                                           CLIServices& services) {
    std::vector<StagedCandidate> candidates;
    if (status) {
        candidates = services.stagedCandidates(*status);
    } else {
        for (const auto each : allCases<StagedCandidateStatus>()) {
            auto ofStatus = services.stagedCandidates(each);
            candidates.insert(candidates.end(), ofStatus.begin(), ofStatus.end());
        }
        std::ranges::stable_sort(candidates, stagedCandidateOrder);
    }
    if (limit && std::cmp_less(*limit, candidates.size())) {
        candidates.resize(static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0)));
    }
    std::vector<CLIStagedCandidateRecord> records;
    records.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        records.push_back(CLIStagedCandidateRecord::fromStagedCandidate(
            candidate, services.storagePaths().stagingDirectory()));
    }
    return records;
}

std::vector<CLIProtectedActionRequestRecord> listProtectedActionRequests(
    std::optional<ProtectedActionStatus> status, std::optional<std::int64_t> limit, CLIServices& services) {
    std::vector<CLIProtectedActionRequestRecord> records;
    for (const auto& request : services.protectedActionRequests(status, limit)) {
        records.push_back(CLIProtectedActionRequestRecord::fromRequest(request));
    }
    return records;
}

CLICleanupSummaryRecord loadCleanupSummary(CLIServices& services) {
    return CLICleanupSummaryRecord::fromCleanupSummary(services.cleanupSummary(services.clock().now()));
}

CLIBlobStoreScanActionResult runMaintenanceScanBlobStore(CLIServices& services) {
    return CLIBlobStoreScanActionResult{
        "maintenance.scanBlobStore",
        CLIBlobStoreScanRecord::fromScanResult(services.scanBlobStore(services.clock().now()))};
}

}  // namespace inkvault::CLIPhaseTwoExecutor
