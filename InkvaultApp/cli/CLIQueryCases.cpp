// The dispatcher's cases that only read: each takes what it needs from the run, awaits its work
// and ends in the success completion. None writes anything.
#include <algorithm>

#include "InkvaultApp/app/CLISnapshotPreviewResult.hpp"
#include "InkvaultApp/cli/CLICases.hpp"
#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIContinuousSleeper.hpp"
#include "InkvaultApp/cli/CLIDoctor.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRuntimeIdentity.hpp"
#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"
#include "InkvaultApp/cli/CLIStreams.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/watch/RecoveryFolderSuggestions.hpp"

namespace inkvault::CLICases {

namespace {

using CLIPhaseTwoExecutor::brokerHeartbeatWindow;
using CLIPhaseTwoExecutor::helperHeartbeatWindow;

/// Every element of `rows` through `map`, in order.
template <class Row, class Map>
auto mapped(const std::vector<Row>& rows, Map map) {
    // The element type follows from what `map` returns for a `const Row&`, so handing over a
    // record's static factory is enough to fix the type of the result. No rows give an empty list,
    // not an error; callers that must tell an unknown parent from an empty one check that first,
    // as snapshotList does.
    CLIListResult<std::invoke_result_t<Map, const Row&>> list;
    list.items.reserve(rows.size());
    for (const auto& row : rows) {
        list.items.push_back(map(row));
    }
    return list;
}

// Bundles what both streaming cases, logsTail and eventsWatch, need besides their own filters: the
// run's clock, the shared continuous sleeper, the run's stop token and its stream output. Building
// it in one place keeps the two streams stopping and writing in the same way.
CLIStreamTiming streamTiming(const CLIRun& run) {
    return CLIStreamTiming{run.services.clock(), ContinuousClockSleeper::shared(), run.stopToken,
                           run.streamOutput};
}

}  // namespace

CLIInvocationResult help(const CLIRun& run) {
    return run.emit(CLIHelpResult{CLICommandMetadata::all()});
}

CLIInvocationResult statusGet(const CLIRun& run) {
    return run.emit(buildStatusSnapshot(run.services, run.bundle));
}

// Takes the invocation, bundle and start time one by one instead of a CLIRun, and so wraps the
// result with emitSuccessEnvelope itself. The unavailable database is what the doctor reports
// here, so the command still ends in a success envelope that describes the error.
CLIInvocationResult doctorRunWithoutDatabase(const CLIInvocation& invocation, const ApplicationBundle& bundle,
                                             ContinuousClock::time_point start,
                                             const MetadataDatabaseUnavailableError& error) {
    // The database lies in the storage root's Metadata folder.
    const StoragePaths storagePaths(error.databaseURL().parent_path().parent_path());
    // The helper manager is made from the root derived above, so it concerns the same storage root
    // as the failed database. With a database at /r/Metadata/m.db the first parent is /r/Metadata
    // and the second is /r.
    const auto helperManager = InkvaultContainer::makeDefaultBackgroundServiceManager(storagePaths.rootDirectory());
    return emitSuccessEnvelope(invocation.command, invocation.options.pretty, start,
                               buildDoctorResultWithoutDatabase(storagePaths, error, *helperManager, bundle));
}

CLIInvocationResult doctorRun(const CLIRun& run) {
    return run.emit(buildDoctorResult(run.services.container(), run.bundle, run.services.processTable(),
                                      run.services.clock()));
}

CLIInvocationResult pathsGet(const CLIRun& run) {
    return run.emit(CLIPathsSnapshot::current(run.services.storagePaths(), run.bundle));
}

// Only builds the path and does not read the log. logsRecent and logsTail take it from the same
// function, so all three speak of one file.
CLIInvocationResult logsPath(const CLIRun& run) {
    return run.emit(CLIPathResult{runtimeLogFileURL(run.services.storagePaths()).string()});
}

CLIInvocationResult logsRecent(const CLIRun& run) {
    const auto limit = run.command().as<CLIPayload::Limit>().limit;
    return run.emit(CLIListResult<CLIRuntimeLogEntry>{
        readRuntimeLogEntries(runtimeLogFileURL(run.services.storagePaths()), limit)});
}

// The entry limit and the start point come from the command's payload, but the timeout is a
// general option. The invocation is handed on and the tail's own result is returned, without
// passing through `run.emit`.
CLIInvocationResult logsTail(const CLIRun& run) {
    const auto& stream = run.command().as<CLIPayload::Stream>();
    return tailRuntimeLog(run.invocation, stream.limit, stream.since, run.options().timeoutSeconds,
                          runtimeLogFileURL(run.services.storagePaths()), streamTiming(run));
}

CLIInvocationResult eventsList(const CLIRun& run) {
    const auto limit = run.command().as<CLIPayload::Limit>().limit;
    return run.emit(mapped(run.services.recentEvents(limit), CLIHealthEventRecord::fromHealthEvent));
}

// Same shape as logsTail, with the container's health event repository as the source in place of
// the log file.
CLIInvocationResult eventsWatch(const CLIRun& run) {
    const auto& stream = run.command().as<CLIPayload::Stream>();
    return watchHealthEvents(run.invocation, stream.limit, stream.since, run.options().timeoutSeconds,
                             run.services.container().healthEventRepository(), streamTiming(run));
}

CLIInvocationResult appForegroundStatus(const CLIRun& run) {
    CLIServices& services = run.services;
    // No broker lock is passed, so a broker held by the kernel is looked for among the recorded
    // broker and the running instances. No hold lookup is passed either, so this reading does not
    // wait to confirm a database holder, and brokerWaitingForDatabase and brokerNotResponding stay
    // empty.
    return run.emit(CLIForegroundStatus::current(services.loadServiceState(), services.currentPID(),
                                                 services.processTable(), services.processScope(),
                                                 services.clock()));
}

CLIInvocationResult helperStatus(const CLIRun& run) {
    return run.emit(buildHelperStatus(run.services));
}

CLIInvocationResult sourceRecommended(const CLIRun& run) {
    const auto& guide = run.services.container().recommendedRecoveryFolderGuide();
    // The folder is worked out once and also given to `explanation`, so the text always speaks of
    // the folder that is returned.
    const auto folder = guide.recommendedLocation(FileManager::defaultManager());
    return run.emit(CLISourceRecommendedResult{folder.string(), guide.explanation(folder)});
}

CLIInvocationResult sourceList(const CLIRun& run) {
    return run.emit(mapped(run.services.listSources(), CLIRecoverySourceSummary::fromRecoverySource));
}

CLIInvocationResult sourceGet(const CLIRun& run) {
    const UUID& sourceID = run.command().as<CLIPayload::Source>().sourceID;
    const auto source = run.services.source(sourceID);
    // An unknown id ends in an error that carries the id, not in an empty success; the dereference
    // below relies on this check.
    if (!source) {
        throw CLIError::sourceNotFound(sourceID);
    }
    return run.emit(CLIRecoverySourceSummary::fromRecoverySource(*source));
}

CLIInvocationResult historyList(const CLIRun& run) {
    return run.emit(mapped(run.services.listHistories(), CLIHistorySummaryRecord::fromHistorySummary));
}

CLIInvocationResult historyGet(const CLIRun& run) {
    const UUID& historyID = run.command().as<CLIPayload::History>().historyID;
    const auto summary = run.services.historySummary(historyID);
    if (!summary) {
        throw CLIError::historyNotFound(historyID);
    }
    return run.emit(CLIHistorySummaryRecord::fromHistorySummary(*summary));
}

CLIInvocationResult historyDelete(const CLIRun& run) {
    return run.emit(CLIPhaseTwoExecutor::runHistoryDelete(run.command().as<CLIPayload::History>().historyID,
                                                          run.services, run.bundledAppLaunch));
}

CLIInvocationResult snapshotList(const CLIRun& run) {
    const UUID& historyID = run.command().as<CLIPayload::History>().historyID;
    // Checked before listing, so that an unknown history is an error while a known one without
    // snapshots gives an empty list.
    if (!run.services.history(historyID)) {
        throw CLIError::historyNotFound(historyID);
    }
    return run.emit(mapped(run.services.snapshots(historyID), CLISnapshotRecordSummary::fromSnapshot));
}

// Checks the history, then finds the snapshot within it, and only then loads previews, so a wrong
// id fails before any preview is read. The neighbour's preview is loaded as well, and
// makeCLISnapshotPreviewResult receives both along with the mode.
CLIInvocationResult snapshotPreview(const CLIRun& run) {
    const auto& [historyID, snapshotID, mode] = run.command().as<CLIPayload::SnapshotPreview>();
    CLIServices& services = run.services;
    if (!services.history(historyID)) {
        throw CLIError::historyNotFound(historyID);
    }
    // Copies that outlive the block below: the full list is released at its end, before the
    // previews are loaded, so nothing may keep a pointer or iterator into it.
    std::optional<SnapshotRecord> selected;
    std::optional<SnapshotRecord> previous;
    {
        const auto snapshots = services.snapshots(historyID);
        const auto found = std::ranges::find(snapshots, snapshotID, &SnapshotRecord::id);
        if (found == snapshots.end()) {
            // The snapshot is not in this history, but it may exist in another. A second lookup by
            // id alone tells the two apart: found elsewhere is a mismatch that names both ids,
            // found nowhere is a plain not-found.
            if (services.snapshot(snapshotID)) {
                throw CLIError::snapshotHistoryMismatch(historyID, snapshotID);
            }
            throw CLIError::snapshotNotFound(snapshotID);
        }
        selected = *found;
        // The entry after the selected one counts as its predecessor, so this depends on the order
        // in which `snapshots` lists them. From a list C, B, A, selecting B gives A as previous;
        // selecting A, the last, leaves `previous` empty.
        if (std::next(found) != snapshots.end()) {
            previous = *std::next(found);
        }
    }
    const auto preview = services.preview(selected->id);
    // Without a previous snapshot no second preview is requested, and the result is built with
    // both previous values empty.
    const auto previousPreview = previous ? services.preview(previous->id) : std::nullopt;
    return run.emit(
        makeCLISnapshotPreviewResult(historyID, snapshotID, mode, preview, previous, previousPreview));
}

CLIInvocationResult snapshotOperations(const CLIRun& run) {
    return run.emit(CLIPhaseTwoExecutor::runSnapshotOperations(
        run.command().as<CLIPayload::Snapshot>().snapshotID, run.services));
}

CLIInvocationResult cleanupStatus(const CLIRun& run) {
    return run.emit(CLIPhaseTwoExecutor::loadCleanupSummary(run.services));
}

// Shows two views of the service state side by side: the stored one as it was loaded, and the one
// evaluated from the helper's registration state and the two heartbeat windows. A difference
// between them shows what the evaluation changed.
CLIInvocationResult adminServiceState(const CLIRun& run) {
    CLIServices& services = run.services;
    const HelperRegistrationState registration = services.helperRegistrationState();
    const ServiceState persisted = services.loadServiceState();
    const ServiceState evaluated =
        services.currentServiceState(registration, brokerHeartbeatWindow, helperHeartbeatWindow);
    // One probe and one clock serve both records, so their ages and alive flags are judged by the
    // same means.
    const ProcessLivenessProbe& liveness = services.processLiveness();
    return run.emit(CLIAdminServiceStateResult{
        CLIServiceStateRecord::fromServiceState(persisted, services.clock(), liveness),
        CLIServiceStateRecord::fromServiceState(evaluated, services.clock(), liveness)});
}

// Puts the stored lock beside the broker fields of the service state. The heartbeat age is
// reported without judging it, and since no held broker is passed, `heldBroker` stays empty in
// this result.
CLIInvocationResult adminBrokerLock(const CLIRun& run) {
    CLIServices& services = run.services;
    const ServiceState state = services.loadServiceState();
    const auto lock = services.loadBrokerLock();
    return run.emit(
        CLIBrokerLockSnapshot::fromLock(lock, state, services.clock(), services.processLiveness()));
}

CLIInvocationResult adminStagedCandidates(const CLIRun& run) {
    // Both filters are bound by position to the payload's members, so their order there matters;
    // the filtering itself is left to the executor.
    const auto& [status, limit] = run.command().as<CLIPayload::StagedCandidates>();
    return run.emit(CLIListResult<CLIStagedCandidateRecord>{
        CLIPhaseTwoExecutor::listStagedCandidates(status, limit, run.services)});
}

CLIInvocationResult adminProtectedActions(const CLIRun& run) {
    const auto& [status, limit] = run.command().as<CLIPayload::ProtectedActions>();
    return run.emit(CLIListResult<CLIProtectedActionRequestRecord>{
        CLIPhaseTwoExecutor::listProtectedActionRequests(status, limit, run.services)});
}

CLIInvocationResult maintenanceStats(const CLIRun& run) {
    return run.emit(CLIMaintenanceStatsRecord::fromMaintenanceStats(run.services.loadMaintenanceStats()));
}

CLIInvocationResult maintenanceScanBlobStore(const CLIRun& run) {
    return run.emit(CLIPhaseTwoExecutor::runMaintenanceScanBlobStore(run.services));
}

}  // namespace inkvault::CLICases
