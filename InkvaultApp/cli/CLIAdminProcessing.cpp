#include "InkvaultApp/cli/CLIAdminProcessing.hpp"

#include <map>

#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupStatus.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"

namespace inkvault {

namespace {

constexpr std::string_view processProtectedActionsCommand = "admin.processProtectedActions";
constexpr std::string_view processCleanupsCommand = "admin.processCleanups";

bool isOutstanding(ProtectedActionStatus status) {
    return status == ProtectedActionStatus::queued || status == ProtectedActionStatus::running;
}

std::string processedMessage(std::int64_t count, std::string_view noun) {
    return "Processed " + std::to_string(count) + " " + std::string(noun) + (count == 1 ? "." : "s.");
}

}  // namespace

CLIAdminProtectedActionProcessingResult runAdminProcessProtectedActions(
    InkvaultContainer& container, const CLIActionEnvironment& environment) {
    requireBundleAndForeground(processProtectedActionsCommand, environment.handler,
                               environment.bundledAppLaunch);
    const auto requests = container.protectedActionRequestRepository();
    std::map<UUID, ProtectedActionStatus> statusBefore;
    for (const auto& request : requests.list()) {
        statusBefore.emplace(request.id, request.status);
    }
    const CLIBrokerRouter router(container, environment.brokerRouting());
    const auto disposition = router.brokerLockDisposition();
    if (disposition.kind != CLIBrokerLockDispositionKind::available) {
        throw CLIError::busyBroker(disposition.kind == CLIBrokerLockDispositionKind::healthyOther
                                       ? "healthy_broker_lock"
                                       : "ambiguous_broker_lock",
                                   disposition.lock->brokerPID);
    }
    router.runTemporaryBroker();

    CLIAdminProtectedActionProcessingResult result{std::string(processProtectedActionsCommand), {}, 0, 0, {}};
    for (const auto& request : requests.list()) {
        const auto before = statusBefore.find(request.id);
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

CLIAdminCleanupProcessingResult runAdminProcessCleanups(InkvaultContainer& container,
                                                        const CLIActionEnvironment& environment) {
    requireBundleAndForeground(processCleanupsCommand, environment.handler, environment.bundledAppLaunch);
    const auto status = container.recoveryArtifactCleanupStatusService();
    const auto before = status->load(environment.handler.clock.now());
    const CLIBrokerRouter router(container, environment.brokerRouting());
    {
        CLIHeldBrokerLock lock = router.holdLockForOwnWork(cliCleanupsInstancePrefix);
        container.recoveryArtifactCleanupProcessor()->processRequestedCleanups(
            environment.handler.clock.now(), environment.stopToken);
    }
    const auto after = status->load(environment.handler.clock.now());
    const std::int64_t processed = std::max<std::int64_t>(before.requestedCount - after.requestedCount, 0);
    return CLIAdminCleanupProcessingResult{std::string(processCleanupsCommand),
                                           processed < 1
                                               ? "No requested cleanup artifacts needed processing."
                                               : processedMessage(processed, "requested cleanup artifact"),
                                           processed, CLICleanupSummaryRecord::fromCleanupSummary(after)};
}

}  // namespace inkvault
