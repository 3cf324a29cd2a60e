/*
 * Turns the stores, locks and processes of one storage root into the results of the status and
 * helper status commands. Both go through `readServiceState`, which evaluates the stored row with
 * the live registration and judges the broker and the helper against one look at the database's
 * holder. `buildStatusSnapshot` runs that reading beside its other reads, each caught in an
 * `Outcome`, and turns the values into records only after every read has run. The reasons given
 * for a waiting helper are worded here too, from what this process can see of the database's write
 * lock and file system.
 */
#include "InkvaultApp/cli/CLIStatusSnapshot.hpp"

#include <exception>

#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIRuntimeIdentity.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

namespace {

constexpr std::int64_t statusEventLimit = 15;

/// The value of one read, or the error it ended with, kept until the reads are looked at in order.
template <class T>
struct Outcome {
    // `of` fills one of the two members. Where T is itself an optional, a read that finds nothing
    // is still a value: a root without an accepted snapshot gives a set `value` that holds an
    // empty optional, and no error.
    std::optional<T> value;
    std::exception_ptr error;

    template <class Read>
    static Outcome of(Read&& read) {
        // Catches everything, so that one failing read does not keep the reads after it from
        // running.
        try {
            return Outcome{read(), nullptr};
        } catch (...) {
            return Outcome{std::nullopt, std::current_exception()};
        }
    }

    /// The value, or the read's error thrown again.
    T take() {
        if (error) {
            std::rethrow_exception(error);
        }
        // Moves the value out, so an outcome is to be taken once.
        return std::move(*value);
    }
};

}  // namespace

CLIServiceReading readServiceState(const CLIRunContext& context) {
    using CLIPhaseTwoExecutor::brokerHeartbeatWindow;
    using CLIPhaseTwoExecutor::helperHeartbeatWindow;
    const CLIRunEnvironment& environment = context.environment;

    CLIServiceReading reading;
    reading.registration = context.service.helperRegistrationState();
    // The same registration goes into this evaluation and the later one, so a login item that
    // changes in between cannot make the two disagree.
    reading.stored = context.service.currentServiceState(reading.registration, brokerHeartbeatWindow,
                                                         helperHeartbeatWindow);
    // Stands as the answer unless the second evaluation below replaces it; `stored` itself keeps
    // what the heartbeats alone gave.
    reading.evaluated = reading.stored;
    reading.brokerLock = context.broker.loadBrokerLock();
    // One look at the database's holder for both roles.
    const auto hold = CLIDatabaseHoldLookup::of(environment.storagePaths());
    reading.processes = CLIForegroundStatus::current(
        reading.stored, environment.currentPID(), environment.processTable(), environment.processScope(),
        environment.clock(), reading.brokerLock, FileManager::defaultManager(), hold);
    reading.helperWaitingForDatabase = helperWaitingForHold(
        reading.stored, hold, environment.clock(), environment.processTable(), environment.processScope());
    // Must come before the fallback below, which fills the same `helperWaitingForDatabase`. Taken
    // after it, a helper that merely could not open the database would count as present too, and
    // could change the evaluated status.
    reading.countedPresent =
        RolesCountedPresent{.broker = reading.processes.brokerWaitingForDatabase.has_value(),
                            .helper = reading.helperWaitingForDatabase.has_value()};
    // Tried only when the hold does not explain the wait. The reason is passed as a callable,
    // because working it out means looking up the lock's holder and the free space.
    if (!reading.helperWaitingForDatabase) {
        reading.helperWaitingForDatabase =
            helperWaitingForStore(environment.storagePaths().helperLockURL(), reading.stored,
                                  [&] { return helperStoreWaitReason(environment); });
    }
    // Both conditions matter: with no role counted present there is nothing new to evaluate, and a
    // status other than uncertain is kept as the heartbeats gave it. For example, when only the
    // broker waits for the hold and the status is uncertain, the row is evaluated again with the
    // broker alone counted as present.
    if (reading.countedPresent.any() &&
        reading.stored.aggregateStatus == AggregateMonitoringStatus::uncertain) {
        // They run: only the hold keeps their heartbeats from being written.
        reading.evaluated = context.service.currentServiceState(
            reading.registration, brokerHeartbeatWindow, helperHeartbeatWindow, reading.countedPresent);
    }
    return reading;
}

CLIStatusGetResult buildStatusSnapshot(const CLIRunContext& context, const ApplicationBundle& bundle) {
    // Every read runs to its end; the first error in this order is the one reported.
    auto settings = Outcome<AppSettings>::of([&] { return context.settings.loadSettings(); });
    auto sources = Outcome<std::vector<RecoverySource>>::of([&] { return context.sources.listSources(); });
    auto histories =
        Outcome<std::vector<HistorySummary>>::of([&] { return context.histories.listHistories(); });
    auto snapshot = Outcome<std::optional<SnapshotRecord>>::of(
        [&] { return context.histories.latestAcceptedSnapshot(); });
    auto attempt =
        Outcome<std::optional<CaptureAttempt>>::of([&] { return context.histories.latestCaptureAttempt(); });
    auto events =
        Outcome<std::vector<HealthEvent>>::of([&] { return context.events.recentEvents(statusEventLimit); });
    auto cleanup = Outcome<RecoveryArtifactCleanupSummary>::of([&] {
        return context.maintenance.recoveryArtifactCleanupSummary(context.environment.clock().now());
    });
    auto passedOver = Outcome<std::optional<PassedOverVersions>>::of([&] {
        return PassedOverVersionsRecord(context.environment.storagePaths().stagingDirectory(),
                                        FileManager::defaultManager())
            .load();
    });
    auto reading = Outcome<CLIServiceReading>::of([&] { return readServiceState(context); });

    CLIStatusGetResult result;
    // Read last but taken first, so its error hides that of any other read. From here on the order
    // of the `take` calls decides which error is thrown: if the sources and the events both
    // failed, the caller sees the sources' error and the events' is dropped.
    auto service = reading.take();
    result.settings = settings.take();
    const auto sourceList = sources.take();
    result.helperRegistrationState = std::string(rawValue(service.registration));
    // `service` is emptied member by member from here on; later code must read the processes from
    // `result.broker`, as the lookup of the detached processes does.
    result.broker = std::move(service.processes);
    result.serviceState = CLIServiceStateRecord::fromServiceState(
        service.evaluated, context.environment.clock(), context.environment.processLiveness());
    for (const auto& source : sourceList) {
        result.sources.push_back(CLIRecoverySourceSummary::fromRecoverySource(source));
    }
    // The taken vector is a temporary that the loop itself keeps alive until it ends.
    for (const auto& summary : histories.take()) {
        result.histories.push_back(CLIHistorySummaryRecord::fromHistorySummary(summary));
    }
    // Finding no snapshot just leaves the field alone; only a read that failed throws here. The
    // attempt and the passed-over account work the same way.
    if (const auto latest = snapshot.take()) {
        result.latestAcceptedSnapshot = CLISnapshotRecordSummary::fromSnapshot(*latest);
    }
    if (const auto latest = attempt.take()) {
        result.latestCaptureAttempt = CLICaptureAttemptRecord::fromCaptureAttempt(*latest);
    }
    for (const auto& event : events.take()) {
        result.recentEvents.push_back(CLIHealthEventRecord::fromHealthEvent(event));
    }
    result.cleanup = CLICleanupSummaryRecord::fromCleanupSummary(cleanup.take());
    if (const auto account = passedOver.take()) {
        result.stagingPassedOver = CLIStagingPassedOverRecord::fromPassedOverVersions(*account);
    }
    result.paths = CLIPathsSnapshot::current(context.environment.storagePaths(), bundle);
    result.helperWaitingForDatabase = std::move(service.helperWaitingForDatabase);
    // Needs `result.broker` to be filled already. An empty list is not stored, so the field tells
    // that there is at least one such process.
    if (auto pids = processesHoldingReplacedDatabase(
            result.broker, context.environment.storagePaths().metadataDatabaseURL());
        !pids.empty()) {
        result.detachedDatabasePIDs = std::move(pids);
    }
    return result;
}

// Adds a clause for each lookup that gives an answer. With a lock holder and no free space it
// reads "it could not open it when it last tried; <holder> holds its write lock now; its file
// system (/data) is full now."; with neither, only the first clause and the full stop remain.
std::string helperStoreWaitReason(const CLIRunEnvironment& environment) {
    const auto& paths = environment.storagePaths();
    std::string reason = "it could not open it when it last tried";
    if (const auto holder = databaseBusyLockHolder(paths.metadataDatabaseURL())) {
        reason += "; " + databaseLockHolderText(holder, environment) + " holds its write lock now";
    }
    if (const auto space = FileManager::defaultManager().fileSystemSpace(paths.rootDirectory())) {
        reason += "; its file system (" + space->mountPoint.string() + ") " +
                  (space->availableBytes == 0 ? std::string("is full")
                                              : "has " + byteCountText(space->availableBytes) + " free") +
                  " now";
    }
    return reason + ".";
}

std::optional<CLIHelperStoreWait> helperWaitingForUnavailableStore(const CLIRunEnvironment& environment,
                                                                   const std::string& error) {
    // No stored row is at hand here, so none is passed, and the caller's error serves as the
    // reason in place of `helperStoreWaitReason`. The lambda refers to `error`, which is valid
    // only during this call.
    return helperWaitingForStore(environment.storagePaths().helperLockURL(), std::nullopt,
                                 [&] { return error; });
}

CLIHelperStatusResult buildHelperStatus(const CLIRunContext& context) {
    const CLIServiceReading reading = readServiceState(context);
    // Reports the evaluated row, not the stored one, so a role that waits for the hold is judged
    // here as in `buildStatusSnapshot`.
    return CLIHelperStatusResult{
        std::string(rawValue(reading.registration)),
        CLIServiceStateRecord::fromServiceState(reading.evaluated, context.environment.clock(),
                                                context.environment.processLiveness())};
}

}  // namespace inkvault
