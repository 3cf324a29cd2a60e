/*
 * Runs the two administrative queue commands and reports what they settled. Both refuse early
 * unless the bundle and foreground conditions hold, take a reading of the queue, do the work under
 * the broker's lock rules, and read the queue again. The reported counts come from comparing the
 * two readings, not from the work itself, so the first reading has to come before any processing.
 */
#include "InkvaultApp/cli/CLIAdminProcessing.hpp"

#include <map>

#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultApp/cli/CLIError.hpp"

namespace inkvault {

namespace {

constexpr std::string_view processProtectedActionsCommand = "admin.processProtectedActions";
constexpr std::string_view processCleanupsCommand = "admin.processCleanups";

// Queued and running count as unfinished; any other status is treated as settled, so a newly added
// status would be too unless it is listed here.
bool isOutstanding(ProtectedActionStatus status) {
    return status == ProtectedActionStatus::queued || status == ProtectedActionStatus::running;
}

// A count of 1 gives "Processed 1 requested cleanup artifact." and 3 gives "Processed 3 requested
// cleanup artifacts."; the callers word zero themselves.
std::string processedMessage(std::int64_t count, std::string_view noun) {
    return "Processed " + std::to_string(count) + " " + std::string(noun) + (count == 1 ? "." : "s.");
}

}  // namespace

CLIAdminProtectedActionProcessingResult runAdminProcessProtectedActions(
    const CLIRunContext& context, const CLIActionEnvironment& environment) {
    requireBundleAndForeground(processProtectedActionsCommand, environment.handler,
                               environment.bundledAppLaunch);
    RecoveryWork& requests = context.recovery;
    std::map<UUID, ProtectedActionStatus> statusBefore;
    // Neither a status filter nor a limit is set, so requests that are already settled are
    // recorded too and can be told apart from those settled by this run.
    for (const auto& request : requests.protectedActionRequests(std::nullopt, std::nullopt)) {
        statusBefore.emplace(request.id, request.status);
    }
    const CLIBrokerRouter router(context.broker, requests, environment.brokerRouting());
    const auto disposition = router.brokerLockDisposition();
    // Anything but an available lock stops the command before work starts. The error separates a
    // healthy lock of another process from an unclear one and names the process ID recorded in the
    // lock.
    if (disposition.kind != CLIBrokerLockDispositionKind::available) {
        throw CLIError::busyBroker(disposition.kind == CLIBrokerLockDispositionKind::healthyOther
                                       ? "healthy_broker_lock"
                                       : "ambiguous_broker_lock",
                                   disposition.lock->brokerPID);
    }
    router.runTemporaryBroker();

    CLIAdminProtectedActionProcessingResult result{std::string(processProtectedActionsCommand), {}, 0, 0, {}};
    for (const auto& request : requests.protectedActionRequests(std::nullopt, std::nullopt)) {
        const auto before = statusBefore.find(request.id);
        // A request that was queued before and is settled now is listed. One that was already
        // settled, or that first appeared during the run, is not, though a new one that is still
        // unfinished counts as remaining.
        if (before != statusBefore.end() && isOutstanding(before->second) && !isOutstanding(request.status)) {
            result.requests.push_back(CLIProtectedActionRequestRecord::fromRequest(request));
        }
        result.remainingActiveRequestCount += isOutstanding(request.status) ? 1 : 0;
    }
    result.processedRequestCount = static_cast<std::int64_t>(result.requests.size());
    result.message = result.processedRequestCount == 0
                         ? "No queued protected actions required processing."
                         : processedMessage(result.processedRequestCount, "protected action request");
    return result;
}

CLIAdminCleanupProcessingResult runAdminProcessCleanups(const CLIRunContext& context,
                                                        const CLIActionEnvironment& environment) {
    requireBundleAndForeground(processCleanupsCommand, environment.handler, environment.bundledAppLaunch);
    MaintenanceWork& cleanups = context.maintenance;
    const auto before = cleanups.recoveryArtifactCleanupSummary(environment.handler.clock.now());
    const CLIBrokerRouter router(context.broker, context.recovery, environment.brokerRouting());
    {
        // The block ends the life of the lock object before the second summary, so the lock is
        // held for the cleanup and not for the reporting.
        CLIHeldBrokerLock lock = router.holdLockForOwnWork(cliCleanupsInstancePrefix);
        cleanups.processRequestedCleanups(environment.handler.clock.now(), environment.stopToken);
    }
    const auto after = cleanups.recoveryArtifactCleanupSummary(environment.handler.clock.now());
    // With 5 requested before and 2 after, 3 were processed. If new requests arrive meanwhile, 2
    // before and 3 after would give -1, which is raised to 0.
    const std::int64_t processed = std::max<std::int64_t>(before.requestedCount - after.requestedCount, 0);
    return CLIAdminCleanupProcessingResult{std::string(processCleanupsCommand),
                                           processed < 1
                                               ? "No requested cleanup artifacts needed processing."
                                               : processedMessage(processed, "requested cleanup artifact"),
                                           processed, CLICleanupSummaryRecord::fromCleanupSummary(after)};
}

}  // namespace inkvault
