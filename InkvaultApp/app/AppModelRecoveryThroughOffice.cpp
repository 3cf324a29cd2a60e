/*
 * Asks the broker to hand the selected snapshot back to its Office application. The entry point
 * checks the selection, the application and the recovery folder, then starts a coroutine that
 * queues an operation with its request, has the broker process protected actions at once, records
 * the event and refreshes. Nothing here opens the application directly. A running flag is set
 * throughout the coroutine, and a failed step clears it and shows an error.
 */
#include "InkvaultApp/app/AppModel.hpp"
#include "platform/MainTaskFailure.hpp"

namespace inkvault {

void AppModel::recoverSelectedSnapshotThroughOfficeApp() {
    // Clears an error left by an earlier user action, so that a message shown afterwards belongs
    // to this attempt.
    userActionStarted();
    const auto snapshot = selectedSnapshot();
    if (!snapshot) {
        return;
    }
    const auto application = fromSnapshotSourceKind(snapshot->sourceKind);
    if (!application) {
        lastErrorMessage.set(
            "Only Word, Excel, and PowerPoint AutoRecovery snapshots can be recovered through their Office "
            "app.");
        return;
    }
    // Resolved against the published source list, so the folder must be among the sources loaded
    // by the last refresh.
    const auto source = RecoverySourceResolver::resolve(*snapshot, recoverySources());
    if (!source) {
        lastErrorMessage.set("The original recovery folder for this snapshot is no longer available.");
        return;
    }
    // Snapshot and source are passed as copies, so a selection changed while the task runs does
    // not alter what is recovered.
    startTask(requestRecoveryThroughOfficeApp(*snapshot, *source, *application));
}

MainTask<> AppModel::requestRecoveryThroughOfficeApp(SnapshotRecord snapshot, RecoverySource source,
                                                     OfficeRecoveryApplication application) {
    recoverThroughWordIsRunning.set(true);
    // Each early exit below goes through this lambda; a plain co_return would leave the running
    // flag set.
    const auto fail = [this](std::string description) {
        lastErrorMessage.set(std::move(description));
        recoverThroughWordIsRunning.set(false);
    };
    if (!isRunningFromAppBundle()) {
        fail(DomainError(errorDomain, 101, std::string(developmentBuildMessage)).what());
        co_return;
    }
    const std::string name(shortDisplayName(application));
    // An operation still under way for this snapshot and folder is asked again, not doubled.
    auto queue = [core = core_, snapshot, sourceID = source.id, name] {
        // The recoverThroughWord kind is used for each Office application here; the actual
        // application shows only in the texts and log details.
        auto operation = core->recovery->latestOperation(RecoveryOperationKind::recoverThroughWord,
                                                         snapshot.id, sourceID, true);
        if (!operation) {
            operation = core->recovery->createOperation(
                snapshot.id, sourceID, RecoveryOperationKind::recoverThroughWord,
                RecoveryOperationStatus::queued,
                "Queued handoff to " + name + " for " + snapshot.fileName + ".");
        }
        // The request is enqueued for a reused operation as well as for a new one, tied to it by
        // the operation's id.
        core->recovery->enqueueRequest(ProtectedActionKind::recoverThroughWord, sourceID, snapshot.id,
                                       operation->id, std::nullopt);
        return *operation;
    };
    auto queued = co_await onBackground(queue);
    if (!queued) {
        fail(queued.errorDescription());
        co_return;
    }
    // This must follow the queueing job, or the pass would not find the new request. A failure
    // description ends the attempt before the event is recorded.
    if (const auto passFailure = co_await failureDescription(brokerRuntime_.processProtectedActionsNow())) {
        fail(*passFailure);
        co_return;
    }

    const auto folder = recoveryFolderDescription(application);
    const HealthEvent event{
        .id = UUID::random(),
        .sourceID = snapshot.sourceID,
        .eventType = "snapshot_recovered_through_office_app_requested",
        .severity = HealthSeverity::info,
        .message = "Asked the app broker to hand " + snapshot.fileName + " back to " + name + " from " +
                   folder + ".",
        .createdAt = now(),
    };
    // The event is copied into the job, and the shared core keeps the store's objects alive while
    // it runs.
    auto record = [core = core_, event] { core->events->appendHealthEvent(event); };
    auto recorded = co_await onBackground(record);
    if (!recorded) {
        fail(recorded.errorDescription());
        co_return;
    }
    EventLog::LogDetails details{{"application", std::string(rawValue(application))},
                                 {"operation_id", queued.value().id.uuidString()},
                                 {"snapshot_id", snapshot.id.uuidString()},
                                 {"source_id", source.id.uuidString()}};
    co_await appendLog("snapshot_recovered_through_office_app", HealthSeverity::info,
                       "Queued an Office-native recovery handoff for the app broker.", std::move(details));
    bannerMessage.set("Asked Quillstash to open " + snapshot.fileName + " in " + name + " from " + folder +
                      ".");
    // The flag is cleared only after the refresh, so the action still counts as running while the
    // lists are reloaded.
    co_await refresh(true);
    recoverThroughWordIsRunning.set(false);
}

}  // namespace inkvault
