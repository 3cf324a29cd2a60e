/*
 * Hands a snapshot back to its Office application by queueing work and blocking until that work
 * ends. The launch mode, the snapshot, its application and its source are checked in turn, and a
 * failed check throws before anything is queued. After that an operation records the progress and
 * a request asks for the work, and the router takes both to wait for the outcome.
 */
#include "InkvaultApp/cli/CLIRecoverThroughOffice.hpp"

#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"

namespace inkvault {

namespace {

constexpr std::string_view recoverCommand = "snapshot.recoverThroughWord";

}  // namespace

CLIRecoveryActionResult runSnapshotRecoverThroughWord(const UUID& snapshotID, const CLIRunContext& context,
                                                      const CLIActionEnvironment& environment) {
    if (!environment.bundledAppLaunch) {
        throw CLIError::bundledAppRequired(recoverCommand);
    }
    const auto snapshot = context.histories.snapshot(snapshotID);
    if (!snapshot) {
        throw CLIError::snapshotNotFound(snapshotID);
    }
    const CLIError::Details snapshotDetails{{"snapshotId", snapshotID.uuidString()}};
    // The snapshot's source kind decides the application. A kind that maps to none stops here, so
    // no operation is left queued for a snapshot that has no Office application to go to.
    const auto application = fromSnapshotSourceKind(snapshot->sourceKind);
    if (!application) {
        throw CLIError(
            "recover_through_office_app_unsupported",
            "Only Word, Excel, and PowerPoint recovery snapshots can be recovered through their Office app.",
            CLIExitCode::usage, snapshotDetails);
    }
    const auto source = RecoverySourceResolver::resolve(*snapshot, context.sources.listSources());
    if (!source) {
        throw CLIError("recovery_source_unavailable",
                       "The original recovery folder for this snapshot is no longer available.",
                       CLIExitCode::notFound, snapshotDetails);
    }

    RecoveryWork& recovery = context.recovery;
    // A second run while the first hand-off is still active joins that operation instead of adding
    // another. With `activeOnly` set, an ended operation is not picked up, so a retry after a
    // failure gets a fresh one.
    auto operation =
        recovery.latestOperation(RecoveryOperationKind::recoverThroughWord, snapshot->id, source->id,
                                 /*activeOnly=*/true);
    if (!operation) {
        operation =
            recovery.createOperation(snapshot->id, source->id, RecoveryOperationKind::recoverThroughWord,
                                     RecoveryOperationStatus::queued,
                                     "Queued handoff to " + std::string(shortDisplayName(*application)) +
                                         " for " + snapshot->fileName + ".");
    }
    // The request carries the operation's id, so the operation has to exist before this call.
    const auto request = recovery.enqueueRequest(ProtectedActionKind::recoverThroughWord, source->id,
                                                 snapshot->id, operation->id, std::nullopt);

    const CLIBrokerRouter router(context.broker, recovery, environment.brokerRouting());
    router.routeQueuedWork();
    const RecoveryOperation finished = router.waitForRoutedRecoveryOperation(*operation, request);
    // The operation's own message becomes the error text, and its id goes into the details so that
    // the caller can look the failed run up.
    if (finished.status == RecoveryOperationStatus::failed) {
        throw CLIError(
            "recover_through_office_app_failed", finished.message, CLIExitCode::failed,
            {{"operationId", finished.id.uuidString()}, {"snapshotId", snapshot->id.uuidString()}});
    }
    return CLIRecoveryActionResult{std::string(recoverCommand), finished.message,
                                   CLIRecoveryOperationRecord::fromRecoveryOperation(finished)};
}

}  // namespace inkvault
