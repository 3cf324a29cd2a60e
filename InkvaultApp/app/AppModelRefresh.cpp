#include <algorithm>
#include <chrono>
#include <utility>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"

namespace inkvault {

namespace {

constexpr auto refreshInterval = std::chrono::seconds(4);
/// How many recent health events a refresh shows.
constexpr std::int64_t recentEventLimit = 15;

/// Whether `error` says that the database file was removed or replaced while the process had it
/// open (the store refuses every statement from then on).
bool isDatabaseFileGone(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MetadataDatabaseUnavailableError& unavailable) {
        return unavailable.problem() == MetadataDatabaseProblem::removed ||
               unavailable.problem() == MetadataDatabaseProblem::replaced;
    } catch (...) {
        return false;
    }
}

bool historyCleanupChangedSomething(const HistoryCleanupSummary& summary) {
    return summary.mergedHistoryCount > 0 || summary.deletedHistoryCount > 0 ||
           summary.canonicalizedHistoryCount > 0 || summary.deletedTemplateHistoryCount > 0;
}

}  // namespace

/// Everything a refresh reads from the store before it publishes, in reading order: what the
/// broker's own work needs, and what only a window shows.
struct AppModel::RefreshReads {
    /// The lists and statuses that only a window shows.
    struct WindowLists {
        std::vector<FixedOfficeRecoveryLocationStatus> fixedOfficeRecoveryLocations;
        std::vector<HistorySummary> histories;
        std::optional<SnapshotRecord> latestAcceptedSnapshot;
        std::optional<CaptureAttempt> latestCaptureAttempt;
        std::vector<HealthEvent> recentEvents;
        RecoveryArtifactCleanupSummary recoveryArtifactCleanupSummary;
    };

    AppSettings settings;
    std::vector<RecoverySource> sources;
    ServiceState serviceState;
    /// Read only while a window shows them.
    std::optional<WindowLists> window;
};

void AppModel::startRefreshLoop() {
    refreshTask_ = startTask(refreshLoop());
}

MainTask<> AppModel::refreshLoop() {
    const auto stopToken = co_await currentStopToken();
    while (!stopToken.stop_requested()) {
        co_await refresh(true);
        co_await sleepFor(refreshInterval);
    }
}

MainTask<> AppModel::refresh(bool checkHelper) {
    const auto cancellation = co_await currentStopToken();
    const auto number = ++refreshRequestID_;
    const auto isCurrent = [this, number, cancellation] {
        return !cancellation.stop_requested() && refreshRequestID_ == number;
    };
    const auto endWithError = [this, &isCurrent](const std::string& description) {
        if (isCurrent()) {
            showRefreshError(description);
            initialRefreshCompleted.set(true);
        }
    };

    // A start-up maintenance that fails is shown and tried again by the next refresh, but it does
    // not keep this refresh from loading what the store holds and running the broker: a failure
    // that repeats would otherwise leave the window empty and monitoring stopped for good.
    std::optional<std::string> maintenanceError;
    bool maintenanceRan = false;
    if (!startupMaintenanceCompleted_) {
        maintenanceRan = true;
        const bool firstTry = !std::exchange(startupMaintenanceTried_, true);
        auto runMaintenance = [core = core_, firstTry] {
            // A database that another program holds for minutes keeps the broker waiting for none
            // of it: the maintenance fails as busy after a moment and the next refresh tries it
            // again. The first try, on the road from the process's start to its first watch, waits
            // for nothing: a broker started inside a hold watches at once.
            const MetadataStore::WaitLimit limit(firstTry ? std::chrono::milliseconds(0)
                                                          : HeldDatabaseWrites::briefWait);
            return core->maintenance->runStartupMaintenance().historyCleanup;
        };
        auto maintenance = co_await onBackground(runMaintenance);
        if (maintenance) {
            const auto& summary = maintenance.value();
            if (summary && historyCleanupChangedSomething(*summary) && isCurrent()) {
                bannerMessage.set(summary->userFacingMessage());
            }
            startupMaintenanceCompleted_ = true;
        } else if (!firstTry || !isBusyStoreFailure(maintenance.error())) {
            // A first try that did not wait for another writer has failed nothing yet.
            maintenanceError = maintenance.errorDescription();
        }
    }

    // Without a window the refresh reads only what the broker's own work needs (the switch, the
    // sources, the service state): the window's lists over a large store are read when a window
    // shows them. What the start-up maintenance or the window's lists left in the caches is then
    // let go, so that an idle broker's memory does not grow with the store.
    const bool forWindow = showsWindow();
    const bool releaseCaches = !forWindow && (maintenanceRan || readWindowLists_);
    auto readStore = [core = core_, forWindow, releaseCaches,
                      probe = FixedOfficeLocationProbe{environment_.workspace, environment_.bundles,
                                                       environment_.fileManager, environment_.userHome},
                      &clock = environment_.clock] {
        RefreshReads read;
        core->maintenance->verifyMetadataDatabaseFile();
        read.settings = core->settings->loadSettings();
        read.sources = core->sources->listSources();
        RefreshReads::WindowLists lists;
        if (forWindow) {
            lists.fixedOfficeRecoveryLocations =
                FixedOfficeRecoveryLocationStatus::makeStatuses(read.sources, probe);
        }
        const auto registrationState = core->service->helperRegistrationState();
        read.serviceState = core->service->currentServiceState(
            registrationState, RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow,
            RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow);
        if (forWindow) {
            lists.histories = core->histories->listHistories();
            lists.latestAcceptedSnapshot = core->histories->latestAcceptedSnapshot();
            lists.latestCaptureAttempt = core->histories->latestCaptureAttempt();
            lists.recentEvents = core->events->recentEvents(recentEventLimit);
            lists.recoveryArtifactCleanupSummary =
                core->maintenance->recoveryArtifactCleanupSummary(clock.now());
            read.window = std::move(lists);
        }
        if (releaseCaches) {
            core->maintenance->releaseCachedMemory();
        }
        return read;
    };
    auto reads = co_await onBackground(readStore);
    if (!reads) {
        endWithError(reads.errorDescription());
        if (isCurrent() && isDatabaseFileGone(reads.error())) {
            // The error stays shown; the broker lets go of its watches and queue (nothing can be
            // recorded any more), and a hidden broker ends: one started later opens the database
            // that is there then.
            brokerRuntime_.stopBrokerHeartbeat("The metadata database was removed or replaced.");
            if (initialLaunchMode_ == AppLaunchMode::hiddenBroker) {
                environment_.mainExecutor.post([terminate = environment_.terminateApplication] {
                    terminate("the metadata database was removed or replaced");
                });
            }
        }
        co_return;
    }
    if (!isCurrent()) {
        co_return;
    }

    // One turn of the main executor from here to the selection repair: observers never see half of it.
    auto& read = reads.value();
    readWindowLists_ = read.window.has_value();
    settings.set(std::move(read.settings));
    recoverySources.set(std::move(read.sources));
    if (read.window) {
        fixedOfficeRecoveryLocations.set(std::move(read.window->fixedOfficeRecoveryLocations));
    }
    serviceState.set(std::move(read.serviceState));
    if (read.window) {
        histories.set(std::move(read.window->histories));
        latestAcceptedSnapshot.set(std::move(read.window->latestAcceptedSnapshot));
        latestCaptureAttempt.set(std::move(read.window->latestCaptureAttempt));
        recentEvents.set(std::move(read.window->recentEvents));
        recoveryArtifactCleanupSummary.set(std::move(read.window->recoveryArtifactCleanupSummary));
    }

    brokerRuntime_.syncBrokerRuntime();
    if (checkHelper) {
        brokerRuntime_.ensureHelperRunning(false);
    }
    if (recoverySources().empty() || settings().monitoringEnabled) {
        pendingInitialWordSetup.set(false);
        awaitingInitialMonitoringEnable.set(false);
    }
    applyActivationPolicy();
    if (!read.window) {
        finishRefresh(maintenanceError, /*windowLoaded=*/false);
        co_return;
    }
    repairHistorySelection();

    if (!selectedHistoryID()) {
        snapshotsForSelection.set({});
        selectedSnapshotID.set(std::nullopt);
    } else {
        auto readSnapshots = [core = core_, historyID = *selectedHistoryID()] {
            return core->histories->snapshots(historyID);
        };
        auto snapshots = co_await onBackground(readSnapshots);
        if (!snapshots) {
            endWithError(snapshots.errorDescription());
            co_return;
        }
        if (!isCurrent()) {
            co_return;
        }
        snapshotsForSelection.set(std::move(snapshots.value()));
        const auto& list = snapshotsForSelection();
        if (selectedSnapshotID() &&
            std::none_of(list.begin(), list.end(), [&](const SnapshotRecord& snapshot) {
                return snapshot.id == *selectedSnapshotID();
            })) {
            selectedSnapshotID.set(std::nullopt);
        }
        if (!selectedSnapshotID() && !list.empty()) {
            selectedSnapshotID.set(list.front().id);
        }
    }

    if (!isCurrent()) {
        co_return;
    }
    co_await selectedSnapshotLoader_.loadSelectedSnapshotPreview();
    if (!isCurrent()) {
        co_return;
    }
    co_await selectedSnapshotLoader_.loadSelectedSnapshotRecoveryOperations();
    if (!isCurrent()) {
        co_return;
    }

    finishRefresh(maintenanceError, /*windowLoaded=*/true);
}

void AppModel::finishRefresh(const std::optional<std::string>& maintenanceError, bool windowLoaded) {
    if (hasConfirmedRecoverySource()) {
        suggestedRecoverySource.set(std::nullopt);
    }
    showRefreshError(maintenanceError);
    if (initialLaunchMode_ == AppLaunchMode::hiddenBroker && !settings().monitoringEnabled) {
        environment_.mainExecutor.post(
            [terminate = environment_.terminateApplication] { terminate("monitoring is off"); });
    }
    if (windowLoaded) {
        initialRefreshCompleted.set(true);
    }
}

bool AppModel::showsWindow() const {
    return brokerRuntime_.brokerPresentationMode() == BrokerMode::foreground;
}

void AppModel::showRefreshError(const std::optional<std::string>& error) {
    if (lastErrorMessage() && !shownErrorIsRefreshError_) {
        return;  // a message no one has read yet is not replaced by one that the next refresh repeats
    }
    writingRefreshError_ = true;
    lastErrorMessage.set(error);
    writingRefreshError_ = false;
}

void AppModel::userActionStarted() {
    if (lastErrorMessage() && !shownErrorIsRefreshError_) {
        lastErrorMessage.set(std::nullopt);
    }
}

void AppModel::dismissError() {
    lastErrorMessage.set(std::nullopt);
}

void AppModel::applyActivationPolicy() {
    const bool keepRegular =
        initialLaunchMode_ == AppLaunchMode::foregroundUI && shouldKeepActivationPolicyRegular_();
    const auto policy = keepRegular || brokerRuntime_.brokerPresentationMode() != BrokerMode::hidden
                            ? ActivationPolicy::regular
                            : ActivationPolicy::accessory;
    setActivationPolicy_(policy);
}

void AppModel::repairHistorySelection() {
    const auto& list = histories();
    if (selectedHistoryID() && std::none_of(list.begin(), list.end(), [&](const HistorySummary& summary) {
            return summary.history.id == *selectedHistoryID();
        })) {
        selectedHistoryID.set(std::nullopt);
        selectedSnapshotID.set(std::nullopt);
        snapshotsForSelection.set({});
    }
    if (!selectedHistoryID() && !list.empty()) {
        selectedHistoryID.set(list.front().history.id);
    }
}

}  // namespace inkvault
