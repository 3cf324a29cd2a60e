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
    std::optional<T> value;
    std::exception_ptr error;

    template <class Read>
    static Outcome of(Read&& read) {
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
        return std::move(*value);
    }
};

}  // namespace

CLIStatusGetResult buildStatusSnapshot(const CLIRunContext& context, const ApplicationBundle& bundle) {
    using CLIPhaseTwoExecutor::brokerHeartbeatWindow;
    using CLIPhaseTwoExecutor::helperHeartbeatWindow;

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
    const HelperRegistrationState registration = context.service.helperRegistrationState();
    ServiceState evaluated =
        context.service.currentServiceState(registration, brokerHeartbeatWindow, helperHeartbeatWindow);

    CLIStatusGetResult result;
    result.settings = settings.take();
    const auto sourceList = sources.take();
    result.helperRegistrationState = std::string(rawValue(registration));
    result.broker = CLIForegroundStatus::current(
        evaluated, context.environment.currentPID(), context.environment.processTable(),
        context.environment.processScope(), context.environment.clock(), context.broker.loadBrokerLock(),
        FileManager::defaultManager(), CLIDatabaseHoldLookup::of(context.environment.storagePaths()));
    if (result.broker.brokerWaitingForDatabase &&
        evaluated.aggregateStatus == AggregateMonitoringStatus::uncertain) {
        // The broker runs: only the hold keeps its heartbeat from being written.
        evaluated = context.service.currentServiceState(registration, brokerHeartbeatWindow,
                                                        helperHeartbeatWindow, /*brokerCountedPresent=*/true);
    }
    result.serviceState = CLIServiceStateRecord::fromServiceState(evaluated, context.environment.clock(),
                                                                  context.environment.processLiveness());
    for (const auto& source : sourceList) {
        result.sources.push_back(CLIRecoverySourceSummary::fromRecoverySource(source));
    }
    for (const auto& summary : histories.take()) {
        result.histories.push_back(CLIHistorySummaryRecord::fromHistorySummary(summary));
    }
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
    result.helperWaitingForDatabase = helperWaitingForStore(
        context.environment.storagePaths().helperLockURL(), context.service.loadServiceState(),
        [&] { return helperStoreWaitReason(context.environment); });
    if (auto pids = processesHoldingReplacedDatabase(
            result.broker, context.environment.storagePaths().metadataDatabaseURL());
        !pids.empty()) {
        result.detachedDatabasePIDs = std::move(pids);
    }
    return result;
}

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
    return helperWaitingForStore(environment.storagePaths().helperLockURL(), std::nullopt,
                                 [&] { return error; });
}

CLIHelperStatusResult buildHelperStatus(const CLIRunContext& context) {
    const HelperRegistrationState registration = context.service.helperRegistrationState();
    const ServiceState evaluated = context.service.currentServiceState(
        registration, CLIPhaseTwoExecutor::brokerHeartbeatWindow, CLIPhaseTwoExecutor::helperHeartbeatWindow);
    return CLIHelperStatusResult{
        std::string(rawValue(registration)),
        CLIServiceStateRecord::fromServiceState(evaluated, context.environment.clock(),
                                                context.environment.processLiveness())};
}

}  // namespace inkvault
