#include "InkvaultApp/app/AppBrokerRuntime.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <unistd.h>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/BundledHelperLocation.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/watch/WatchCoordinator.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

std::int64_t currentProcessID() {
    return static_cast<std::int64_t>(::getpid());
}

/// The version text of the broker lock, read from the main bundle's information file.
std::string describeAppVersion(const AppBundleAccess& bundles) {
    const auto version = bundles.bundleVersion(bundles.mainBundleURL());
    const auto shortVersion = version ? version->shortVersion.value_or("") : std::string();
    const auto build = version ? version->build.value_or("") : std::string();
    if (!shortVersion.empty() && !build.empty()) {
        return shortVersion + " (" + build + ")";
    }
    if (!shortVersion.empty()) {
        return shortVersion;
    }
    return build.empty() ? "development" : build;
}

/// One run of the protected-action queue on the background executor; what it threw, or nothing.
MainTask<std::exception_ptr> drainQueue(std::shared_ptr<RecoveryWork> recovery,
                                        std::shared_ptr<ProtectedActionRequestProcessor> processor, Date now,
                                        WorkProgress& progress) {
    auto process = [recovery = std::move(recovery), processor = std::move(processor), now, &progress] {
        const auto work = progress.begin("protected-action queue");
        recovery->processQueuedRequests(*processor, now);
    };
    auto processed = co_await onBackground(process);
    co_return processed.error();
}

/// Runs `tick` and then notes that it ended.
MainTask<> runThenClear(MainTask<> tick, std::shared_ptr<bool> running) {
    co_await tick;
    *running = false;
}

constexpr auto brokerHeartbeatInterval = std::chrono::seconds(5);
static_assert(RuntimeHangPolicy::helperHangWindow + RuntimeHangPolicy::hangConfirmation +
                      AppBrokerRuntime::helperHangCheckInterval + 2 * RuntimeHangPolicy::terminationGrace <=
                  std::chrono::minutes(1),
              "a helper frozen while it holds the database is replaced within a minute");
constexpr auto helperStartupVerificationDelay = std::chrono::seconds(10);

/// How often an unforced keep-alive outside the bundle repeats its notice.
constexpr std::chrono::seconds developmentBuildNoticeInterval{90};

const std::string helperLaunchCategory = "helper_launch";

/// How the workspace starts the helper program: in the background, a new instance only when none
/// runs.
WorkspaceOpenConfiguration helperWorkspaceConfiguration() {
    return {.activates = false, .addsToRecentItems = false, .createsNewApplicationInstance = false};
}

std::filesystem::path appending(const std::filesystem::path& folder, std::string_view components) {
    return std::filesystem::path(standardizedPath(appendingPathComponent(folder.native(), components)));
}

constexpr auto firstRefreshAfterWake = std::chrono::seconds(5);
constexpr auto secondRefreshAfterWake = std::chrono::seconds(10);

/// A queue fed with the source's notifications of one kind for as long as the subscription lasts.
std::pair<std::shared_ptr<NotificationQueue<PowerEvent>>, std::shared_ptr<PowerEventSource::Subscription>>
subscribe(PowerEventSource& source, PowerEvent event) {
    auto queue = std::make_shared<NotificationQueue<PowerEvent>>();
    auto subscription = source.subscribe(event, [weakQueue = std::weak_ptr(queue), event] {
        if (const auto target = weakQueue.lock()) {
            target->push(event);
        }
    });
    return {std::move(queue), std::move(subscription)};
}

}  // namespace

struct AppBrokerRuntime::HandoffSeams {
    const Workspace& workspace;
    const FileManager& fileManager;
    std::shared_ptr<EventLog> events;
};

AppBrokerRuntime::AppBrokerRuntime(AppBrokerRuntimeSeams seams, AppBrokerRuntimeEnvironment environment,
                                   AppLaunchMode launchMode, AppBrokerRuntimeLink link)
    : seams_(std::move(seams)),
      environment_(std::move(environment)),
      launchMode_(launchMode),
      link_(std::move(link)),
      handoffSeams_(std::make_shared<const HandoffSeams>(
          HandoffSeams{environment_.workspace, environment_.fileManager, seams_.events})),
      brokerInstanceID_(UUID::random().uuidString()),
      brokerPresentationMode_(launchMode == AppLaunchMode::hiddenBroker ? BrokerMode::hidden
                                                                        : BrokerMode::foreground) {}

AppBrokerRuntime::~AppBrokerRuntime() {
    for (const auto* task : {&helperStartupVerificationTask_, &brokerHeartbeatTask_, &helperHangCheckTask_}) {
        if (*task) {
            (*task)->cancel();
        }
    }
    for (const auto& task : workspacePowerNotificationTasks_) {
        task.cancel();
    }
}

MainTask<> AppBrokerRuntime::appendLog(std::string category, HealthSeverity severity, std::string message,
                                       EventLog::LogDetails details) {
    auto append = [events = seams_.events, category = std::move(category), severity,
                   message = std::move(message),
                   details = std::move(details)] { events->appendLog(category, severity, message, details); };
    co_await onBackground(append);
}

// MARK: Broker runtime.

void AppBrokerRuntime::syncBrokerRuntime() {
    const auto conditions = link_.conditions();
    if (conditions.transition == MonitoringTransitionState::disabling) {
        stopBrokerHeartbeat("Monitoring disable is in progress.");
    } else if (!conditions.monitoringEnabled) {
        stopBrokerHeartbeat("Monitoring disabled.");
    } else if (!conditions.runningFromAppBundle) {
        stopBrokerHeartbeat("Bundled broker unavailable in development executable launch.");
    } else {
        startBrokerHeartbeat(conditions.transition == MonitoringTransitionState::enabling);
    }
}

void AppBrokerRuntime::startBrokerHeartbeat(bool isEnabling) {
    if (brokerHeartbeatTask_) {
        return;
    }
    brokerHeartbeatTask_ = startTask(brokerHeartbeatLoop(isEnabling));
}

MainTask<> AppBrokerRuntime::brokerHeartbeatLoop(bool isEnabling) {
    const auto stopToken = co_await currentStopToken();
    if (isEnabling) {
        co_await sleepFor(brokerHeartbeatInterval);
    }
    // A tick's work can take long (a first pass over a large folder, a scan copying a large file),
    // and a heartbeat older than `RuntimeHangPolicy::brokerHangWindow` makes the helper start another broker:
    // the heartbeat goes on every interval while a tick works.
    const auto ticking = std::make_shared<bool>(false);
    while (!stopToken.stop_requested()) {
        if (*ticking) {
            co_await brokerHeartbeatTick(/*heartbeatOnly=*/true);
        } else {
            *ticking = true;
            startTask(runThenClear(brokerHeartbeatTick(), ticking));
        }
        co_await sleepFor(brokerHeartbeatInterval);
    }
}

bool AppBrokerRuntime::brokerMayAct(std::uint64_t period) const {
    const auto conditions = link_.conditions();
    return period == brokerPeriod_ && conditions.transition != MonitoringTransitionState::disabling &&
           conditions.monitoringEnabled;
}

MainTask<> AppBrokerRuntime::brokerHeartbeatTick(bool heartbeatOnly) {
    // Every wait below lets other main-executor work run: a switch-off, a stop or another tick. So
    // after each one the tick checks again that it may still act, and a tick of a stopped broker
    // never makes a coordinator or a processor again.
    const auto period = brokerPeriod_;
    if (!brokerMayAct(period)) {
        co_return;
    }
    // Work of this process that makes no progress (held inside a system call) lets the lock, the
    // heartbeat and the watch lock's beat go stale, so that the helper replaces this broker.
    if (!co_await workMovesOn() || !brokerMayAct(period)) {
        co_return;
    }
    // Neither the lock nor the heartbeat waits for a database another program holds (a `sqlite3`
    // session inside a transaction, for minutes): they are written once it takes them, and the
    // watches and their copies go on meanwhile.
    // A write of another process's that lasts a moment (a broker started beside this one) is waited
    // out: taken for a hold, it would have this broker watch and tell a hold that is none.
    auto acquire = [broker = seams_.broker, instanceID = brokerInstanceID_, version = appVersionDescription(),
                    currentTime = now()] {
        // The sign of life that needs no database goes first, whatever the database answers below.
        broker->beatBrokerWatch();
        bool acquired = false;
        const auto refused = broker->heldDatabaseWrites()->write([&] {
            acquired =
                broker->acquireOrRefreshBrokerLock(instanceID, currentProcessID(), version, currentTime);
        });
        return refused ? std::optional<bool>() : std::optional<bool>(acquired);
    };
    auto acquired = co_await onBackground(acquire);
    if (!acquired) {
        co_await logBrokerFailure(acquired.errorDescription());
        co_return;
    }
    if (!brokerMayAct(period)) {
        co_return;
    }
    if (!acquired.value()) {
        co_await tellDatabaseHeld();
        if (!heartbeatOnly && (co_await ensureWatchCoordinator(period)).value_or(false)) {
            co_await reconcileWatches(period);
        }
        co_return;
    }
    co_await tellDatabaseFree();
    if (!brokerMayAct(period)) {
        co_return;
    }
    if (!*acquired.value()) {
        // Another broker is alive: let go of the folders; a hidden broker has nothing else to do.
        if (auto coordinator = std::exchange(brokerWatchCoordinator_, nullptr)) {
            auto stop = [broker = seams_.broker, coordinator = std::move(coordinator)] {
                broker->stopWatches(*coordinator);
            };
            co_await onBackground(stop);
        }
        if (launchMode_ == AppLaunchMode::hiddenBroker) {
            environment_.mainExecutor.post([terminate = environment_.terminateApplication] {
                terminate("another broker holds the broker lock");
            });
        }
        co_return;
    }

    auto record = [broker = seams_.broker, mode = brokerPresentationMode_, instanceID = brokerInstanceID_] {
        return broker->heldDatabaseWrites()
            ->write([&] {
                broker->recordBrokerHeartbeat(
                    currentProcessID(), mode, instanceID,
                    mode == BrokerMode::hidden ? "Hidden broker is alive." : "Foreground broker is alive.");
            })
            .has_value();
    };
    auto recorded = co_await onBackground(record);
    if (!recorded) {
        co_await logBrokerFailure(recorded.errorDescription());
        co_return;
    }
    if (recorded.value()) {
        // Held since the lock was taken: the heartbeat is recorded by a later tick.
        co_await tellDatabaseHeld();
        if (!heartbeatOnly && brokerMayAct(period) &&
            (co_await ensureWatchCoordinator(period)).value_or(false)) {
            co_await reconcileWatches(period);
        }
        co_return;
    }
    if (!brokerMayAct(period)) {
        auto clear = [broker = seams_.broker, instanceID = brokerInstanceID_] {
            broker->clearBrokerHeartbeat(instanceID,
                                         "Broker heartbeat was skipped because monitoring is disabling.");
        };
        auto cleared = co_await onBackground(clear);
        if (!cleared) {
            co_await logBrokerFailure(cleared.errorDescription());
        }
        co_return;
    }
    if (heartbeatOnly) {
        co_return;
    }

    const auto watching = co_await ensureWatchCoordinator(period);
    if (!watching) {
        co_return;  // failed, and logged
    }
    if (*watching) {
        co_await reconcileWatches(period);
    }
    if (!brokerMayAct(period)) {
        co_return;
    }

    if (!brokerProtectedActionProcessor_) {
        brokerProtectedActionProcessor_ =
            seams_.recovery->makeProtectedActionRequestProcessor(officeFileOpener());
    }
    if (const auto failure = co_await drainQueue(seams_.recovery, brokerProtectedActionProcessor_, now(),
                                                 environment_.workProgress)) {
        co_await logBrokerFailure(localizedDescription(failure));
        co_return;
    }
    if (!brokerMayAct(period)) {
        co_return;
    }

    auto cleanUp = [maintenance = seams_.maintenance, currentTime = now(),
                    &progress = environment_.workProgress] {
        const auto work = progress.begin("automatic artifact cleanup");
        (void)maintenance->processAutomaticCleanups(currentTime);
    };
    auto cleaned = co_await onBackground(cleanUp);
    if (!cleaned) {
        co_await logBrokerFailure(cleaned.errorDescription());
    }
}

MainTask<std::optional<bool>> AppBrokerRuntime::ensureWatchCoordinator(std::uint64_t period) {
    if (brokerWatchCoordinator_) {
        co_return true;
    }
    // Made on the background: the broker's first pass settles in `Staging` what an ended broker
    // left there, which lists and removes files and writes to the store without waiting for it.
    auto make = [broker = seams_.broker, &progress = environment_.workProgress] {
        const auto work = progress.begin("starting the broker's watches");
        auto coordinator = broker->makeBrokerWatchCoordinator();
        std::optional<std::int64_t> holder;
        if (!coordinator) {
            holder = broker->brokerWatchHolder();
        }
        return std::make_pair(std::move(coordinator), holder);
    };
    auto made = co_await onBackground(make);
    if (!made) {
        co_await logBrokerFailure(made.errorDescription());
        co_return std::nullopt;
    }
    if (!brokerMayAct(period)) {
        co_return false;
    }
    auto& [coordinator, holder] = made.value();
    if (!coordinator) {
        // Another process's broker watches (one that is stopping, or one held by the kernel):
        // this one watches once it has let go.
        if (!watchLockHolderTold_ || *watchLockHolderTold_ != holder) {
            watchLockHolderTold_ = holder;
            EventLog::LogDetails details;
            if (holder) {
                details.emplace("holder_pid", std::to_string(*holder));
            }
            co_await appendLog("broker_runtime", HealthSeverity::warning,
                               "Another broker process of this storage root still watches the recovery "
                               "folders; this broker watches them once it has let go.",
                               std::move(details));
        }
        co_return false;
    }
    watchLockHolderTold_.reset();
    if (!brokerWatchCoordinator_) {  // another tick may have made one meanwhile
        brokerWatchCoordinator_ = std::move(coordinator);
    }
    co_return true;
}

MainTask<> AppBrokerRuntime::reconcileWatches(std::uint64_t period) {
    if (!brokerMayAct(period) || !brokerWatchCoordinator_) {
        co_return;
    }
    auto reconcile = [broker = seams_.broker, coordinator = brokerWatchCoordinator_,
                      &progress = environment_.workProgress] {
        const auto work = progress.begin("reconciling the watches");
        broker->reconcileWatches(*coordinator);
    };
    // The coordinator reports its own problems; nothing of it ends the tick.
    (void)co_await onBackground(reconcile);
}

MainTask<> AppBrokerRuntime::tellDatabaseHeld() {
    if (databaseHeldTold_) {
        co_return;
    }
    databaseHeldTold_ = true;
    auto look = [broker = seams_.broker, &files = environment_.fileManager] {
        EventLog::LogDetails details;
        std::string holder = "another process";
        if (const auto found = broker->databaseHolder(); found && found->pid) {
            const auto program = files.processProgram(*found->pid);
            holder = "another program (pid " + std::to_string(*found->pid) +
                     (program ? ", " + *program : std::string()) + ")";
            details.emplace("holder_pid", std::to_string(*found->pid));
            details.emplace("holder_program", program.value_or(""));
        }
        return std::make_pair(holder, details);
    };
    auto looked = co_await onBackground(look);
    auto [holder, details] = looked ? std::move(looked.value())
                                    : std::make_pair(std::string("another process"), EventLog::LogDetails());
    co_await appendLog("broker_runtime", HealthSeverity::warning,
                       "The broker waits for the database, which " + holder +
                           " holds: it watches the recovery folders and copies their new versions meanwhile, "
                           "and records its lock, its heartbeat and the copies' rows once the database takes "
                           "them.",
                       std::move(details));
}

MainTask<> AppBrokerRuntime::tellDatabaseFree() {
    if (!std::exchange(databaseHeldTold_, false)) {
        co_return;
    }
    co_await appendLog("broker_runtime", HealthSeverity::info,
                       "The database takes the broker's writes again: its lock and heartbeat are recorded.");
}

MainTask<bool> AppBrokerRuntime::workMovesOn() {
    const auto change = stalledWork_.look(environment_.workProgress);
    if (!change) {
        co_return stalledWork_.allowsHeartbeat();
    }
    if (change->stall) {
        co_await appendLog("broker_runtime", HealthSeverity::error,
                           "The broker's work has made no progress for too long; its heartbeat is withheld "
                           "so that another broker takes over.",
                           StalledWorkGate::details(*change->stall));
        co_return false;
    }
    co_await appendLog("broker_runtime", HealthSeverity::info,
                       "The broker's work moves on again; its heartbeat is recorded again.");
    co_return true;
}

MainTask<> AppBrokerRuntime::logBrokerFailure(std::string description) {
    EventLog::LogDetails details{{"error", std::move(description)}};
    co_await appendLog("broker_runtime", HealthSeverity::error, "App broker heartbeat failed.",
                       std::move(details));
}

MainTask<> AppBrokerRuntime::processProtectedActionsNow() {
    const auto conditions = link_.conditions();
    if (!conditions.runningFromAppBundle) {
        throw DomainError(errorDomain, 102, std::string(developmentBuildMessage));
    }
    if (conditions.monitoringEnabled) {
        co_await brokerHeartbeatTick();
        co_return;
    }
    // Monitoring is off: no broker holds the lock for this process, so the model's own processor
    // drains the queue without it.
    if (!brokerProtectedActionProcessor_) {
        brokerProtectedActionProcessor_ =
            seams_.recovery->makeProtectedActionRequestProcessor(officeFileOpener());
    }
    if (const auto failure = co_await drainQueue(seams_.recovery, brokerProtectedActionProcessor_, now(),
                                                 environment_.workProgress)) {
        std::rethrow_exception(failure);
    }
}

struct AppBrokerRuntime::DetachedBroker {
    std::shared_ptr<WatchCoordinator> coordinator;
    std::shared_ptr<ProtectedActionRequestProcessor> processor;
};

AppBrokerRuntime::DetachedBroker AppBrokerRuntime::detachBroker(bool clearHeartbeatTask) {
    ++brokerPeriod_;
    if (brokerHeartbeatTask_) {
        brokerHeartbeatTask_->cancel();
        if (clearHeartbeatTask) {
            brokerHeartbeatTask_.reset();
        }
    }
    if (helperStartupVerificationTask_) {
        helperStartupVerificationTask_->cancel();
        helperStartupVerificationTask_.reset();
    }
    helperLaunchInFlight_ = false;
    return {std::exchange(brokerWatchCoordinator_, nullptr),
            std::exchange(brokerProtectedActionProcessor_, nullptr)};
}

namespace {

/// What a stop leaves to the background: the watches end, this instance's lock goes and the broker
/// heartbeat, while it is this instance's, is cleared with `reason`. Failures are dropped: a lock left behind
/// goes stale and is taken over by the next broker, and the next heartbeat writes the service state again.
/// The processor is released only once the broker has stopped.
void endBrokerPeriod(BrokerControl& broker, std::shared_ptr<WatchCoordinator> coordinator,
                     std::shared_ptr<ProtectedActionRequestProcessor> processor,
                     const std::string& instanceID, const std::string& reason) {
    try {
        if (coordinator) {
            broker.stopWatches(*coordinator);
        }
    } catch (...) {
    }
    try {
        broker.releaseBrokerLockIfOwned(instanceID);
    } catch (...) {
    }
    try {
        broker.clearBrokerHeartbeat(instanceID, reason);
    } catch (...) {
    }
    processor.reset();
}

}  // namespace

void AppBrokerRuntime::stopBrokerHeartbeat(const std::string& reason) {
    // Runs even when the model goes meanwhile: it needs nothing of the model.
    environment_.backgroundExecutor.post([control = seams_.broker, broker = detachBroker(true),
                                          instanceID = brokerInstanceID_, reason]() mutable {
        endBrokerPeriod(*control, std::move(broker.coordinator), std::move(broker.processor), instanceID,
                        reason);
    });
}

MainTask<> AppBrokerRuntime::stopBrokerHeartbeatAndWait(std::string reason) {
    auto stop = [control = seams_.broker, broker = detachBroker(true), instanceID = brokerInstanceID_,
                 reason = std::move(reason)]() mutable {
        endBrokerPeriod(*control, std::move(broker.coordinator), std::move(broker.processor), instanceID,
                        reason);
    };
    co_await onBackground(stop);
}

void AppBrokerRuntime::shutdownBrokerForTermination() {
    // From here on nothing waits for a database another process holds (the lock's release and the
    // heartbeat's clearing below are tried without waiting), no helper is ended or started, and
    // the versions in hand stay for the next broker.
    terminating_ = true;
    seams_.broker->stopForTermination();
    // The heartbeat task keeps its handle, so no refresh that still runs starts another one.
    environment_.backgroundExecutor.post(
        [control = seams_.broker, broker = detachBroker(false), instanceID = brokerInstanceID_]() mutable {
            endBrokerPeriod(*control, std::move(broker.coordinator), std::move(broker.processor), instanceID,
                            "App broker exited.");
        });
}

const std::string& AppBrokerRuntime::appVersionDescription() const {
    if (!appVersionDescription_) {
        appVersionDescription_ = describeAppVersion(environment_.bundles);
    }
    return *appVersionDescription_;
}

// MARK: Helper keep-alive.

void AppBrokerRuntime::allowImmediateHelperLaunch() {
    if (helperStartupVerificationTask_) {
        helperStartupVerificationTask_->cancel();
        helperStartupVerificationTask_.reset();
    }
    helperLaunchInFlight_ = false;
    lastHelperLaunchAttemptAt_.reset();
    helperRelaunchBackoff_ = RelaunchBackoff(RelaunchBackoff::helperShortLife);
    helperHang_.reset();
}

void AppBrokerRuntime::noteHelperLaunch(Date at) {
    lastHelperLaunchAttemptAt_ = at;
    helperRelaunchBackoff_.launched(at);
}

bool AppBrokerRuntime::keepAliveWanted() const {
    if (terminating_) {
        return false;  // a process that ends starts and ends no helper
    }
    const auto conditions = link_.conditions();
    return conditions.monitoringEnabled && conditions.transition != MonitoringTransitionState::disabling &&
           conditions.hasConfirmedRecoverySource;
}

void AppBrokerRuntime::ensureHelperRunning(bool force) {
    if (!keepAliveWanted()) {
        return;
    }
    if (!helperHangCheckTask_) {
        helperHangCheckTask_ = link_.startTaskOn(helperHangCheckLoop(), environment_.hangCheckExecutor);
    }
    if (helperEndingInFlight_) {
        return;
    }
    const auto state = link_.serviceState();
    const auto currentTime = now();
    // A helper whose process runs counts as healthy, also one that hangs: the hang check ends it.
    if (link_.helperIsHealthy(state) || helperLaunchInFlight_) {
        return;
    }
    helperRelaunchBackoff_.foundDown(currentTime);
    if (!force && !helperRelaunchBackoff_.mayLaunch(currentTime)) {
        return;
    }
    const auto conditions = link_.conditions();
    if (!conditions.runningFromAppBundle) {
        // Nothing to launch from here: the notice comes again at most once per 90 s.
        if (!force && lastHelperLaunchAttemptAt_ &&
            Seconds(currentTime - *lastHelperLaunchAttemptAt_) < developmentBuildNoticeInterval) {
            return;
        }
        link_.showError(std::string(developmentBuildMessage));
        lastHelperLaunchAttemptAt_ = currentTime;
        startTask(logHelperLaunchSkippedOutsideBundle());
        return;
    }
    if (const auto helperURL = locateHelperApplication()) {
        helperLaunchInFlight_ = true;
        noteHelperLaunch(currentTime);
        startTask(launchHelperViaLoginItems(*helperURL, helperLaunchCategory));
        return;
    }
    link_.showError("Bundled helper could not be found in the app bundle.");
    std::string searchedPaths;
    for (const auto& folder : bundledHelperCandidateURLs()) {
        if (!searchedPaths.empty()) {
            searchedPaths += '\n';
        }
        searchedPaths += appending(folder, InkvaultBundleConfiguration::helperAppName).native();
    }
    startTask(logBundledHelperNotFound(std::move(searchedPaths)));
}

MainTask<> AppBrokerRuntime::helperHangCheckLoop() {
    const auto stopToken = co_await currentStopToken();
    while (!stopToken.stop_requested() && keepAliveWanted()) {
        co_await checkHelperHang();
        co_await sleepFor(helperHangCheckInterval);
    }
    // Started again by the next keep-alive that is wanted.
    helperHang_.reset();
    helperHangCheckTask_.reset();
}

MainTask<> AppBrokerRuntime::checkHelperHang() {
    // What the last refresh published first: a helper's heartbeat only moves on, so one published
    // younger than the hang window means that the stored one is younger still, and the check that
    // finds nothing stops here, without a read or a look at the process. A published heartbeat that
    // has grown old (the helper stopped beating, or the refreshes wait behind the background work)
    // is never later than the stored one's going stale.
    const ServiceState published = link_.serviceState();
    if (published.helperPID && published.lastHeartbeatAt &&
        RuntimeLivenessPolicy::isHeartbeatFresh(*published.lastHeartbeatAt, now(),
                                                RuntimeHangPolicy::helperHangWindow)) {
        helperHang_.reset();
        co_return;
    }
    // The stored row, not the one the refreshes publish: they read behind the background work. A
    // read never waits for a writer (write-ahead logging), so another process's write holds it up no
    // more than it holds up the ending.
    auto read = [service = seams_.service, &processes = environment_.processes] {
        ServiceState state = service->loadServiceState();
        const bool processRuns =
            state.helperPID && processes.isRecordedProcessAlive(*state.helperPID, state.lastHeartbeatAt);
        return std::pair(std::move(state), processRuns);
    };
    auto reading = co_await onBackground(read);
    if (!reading || !keepAliveWanted()) {
        co_return;  // read again at the next check
    }
    const ServiceState state = reading.value().first;
    const bool processRuns = reading.value().second;
    std::optional<std::int64_t> staleHelper;
    if (helperHang_.observe(state.helperPID, state.lastHeartbeatAt, processRuns, now(),
                            [&](std::int64_t pid) { staleHelper = pid; })) {
        // The watch stays confirmed until the helper is ended: one left alone (its I/O still moves,
        // or the store refuses writes) is asked about again at the next check.
        helperEndingInFlight_ = true;
        co_await replaceHungHelper(*state.helperPID);
    } else if (staleHelper) {
        co_await watchHungHelperIO(*staleHelper);
    }
}

MainTask<> AppBrokerRuntime::watchHungHelperIO(std::int64_t pid) {
    auto watch = [service = seams_.service, pid, &processes = environment_.processes] {
        service->watchHelperIO(pid, processes);
    };
    // A look that fails leaves the watch to start at the ending's own first look.
    (void)co_await onBackground(watch);
}

namespace {

/// What starting the helper came to: through its login item (the registration state it answered,
/// or the error) or through the workspace (its error, if any).
struct HelperStart {
    bool throughWorkspace = false;
    std::optional<HelperRegistrationState> registrationState;
    std::optional<std::string> error;
};

/// Starts the helper, blocking until the login item or the workspace has answered.
HelperStart startHelperNow(ServiceControl& service, const Workspace& workspace,
                           const std::filesystem::path& helperURL, bool throughWorkspace) {
    HelperStart start;
    start.throughWorkspace = throughWorkspace;
    try {
        if (throughWorkspace) {
            start.error = workspace.openApplication(helperURL, helperWorkspaceConfiguration());
        } else {
            start.registrationState = service.startHelper();
        }
    } catch (...) {
        start.error = localizedDescription(std::current_exception());
    }
    return start;
}

}  // namespace

MainTask<> AppBrokerRuntime::replaceHungHelper(std::int64_t pid) {
    // Its replacement is started in the same call as the ending, on the hang check's thread, while
    // the ending still holds the storage root's ending lock: a broker that stops right after it
    // (another broker took the lock, the process ends) has still started the next helper. Without
    // a helper in the bundle nothing can be started: the keep-alive says so below.
    const auto helperURL = locateHelperApplication();
    const bool throughWorkspace = workspaceHelperLaunchFallbackAllowed();
    auto end = [service = seams_.service, pid, &processes = environment_.processes,
                &workspace = environment_.workspace, helperURL, throughWorkspace] {
        auto ending = service->endHungHelper(pid, processes);
        std::optional<HelperStart> start;
        if (ending && ending->ended() && helperURL) {
            start = startHelperNow(*service, workspace, *helperURL, throughWorkspace);
        }
        return std::pair(std::move(ending), std::move(start));
    };
    auto replaced = co_await onBackground(end);
    helperEndingInFlight_ = false;
    if (!replaced) {
        EventLog::LogDetails details{{"helper_pid", std::to_string(pid)},
                                     {"error", replaced.errorDescription()}};
        co_await appendLog(helperLaunchCategory, HealthSeverity::error,
                           "The helper that stopped responding could not be ended.", std::move(details));
        co_return;
    }
    const auto& [ending, start] = replaced.value();
    if (!ending || !ending->ended()) {
        co_return;
    }
    helperHang_.reset();
    if (!start) {
        // The ended helper's record still names it; it no longer runs, so the launch goes ahead.
        ensureHelperRunning(/*force=*/true);
        co_return;
    }
    helperLaunchInFlight_ = true;
    noteHelperLaunch(now());
    EventLog::LogDetails details{{"helper_path", helperURL->native()},
                                 {"ended_helper_pid", std::to_string(pid)}};
    const std::string message =
        start->throughWorkspace
            ? "Started the bundled helper program in place of the helper that stopped responding."
            : "Started the bundled helper through its autostart login item in place of the helper that "
              "stopped responding.";
    co_await appendLog(helperLaunchCategory, HealthSeverity::info, message, details);
    if (start->throughWorkspace) {
        co_await afterWorkspaceLaunch(*helperURL, helperLaunchCategory, start->error);
    } else {
        co_await afterLoginItemLaunch(*helperURL, helperLaunchCategory, start->registrationState,
                                      start->error);
    }
}

std::vector<std::filesystem::path> AppBrokerRuntime::bundledHelperCandidateURLs() const {
    return bundledHelperCandidateFolders(environment_.bundles.mainBundleURL(),
                                         environment_.bundles.mainExecutableURL());
}

std::optional<std::filesystem::path> AppBrokerRuntime::locateHelperApplication() const {
    // A few existence tests inside the program's own bundle, made where the keep-alive decides.
    return locateBundledHelperApplication(bundledHelperCandidateURLs(), environment_.fileManager);
}

bool AppBrokerRuntime::workspaceHelperLaunchFallbackAllowed() const {
    return environment_.environmentVariable("INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH") == "1" ||
           environment_.environmentVariable("INKVAULT_USE_MANAGED_HELPER") == "0";
}

MainTask<> AppBrokerRuntime::launchHelperViaLoginItems(std::filesystem::path helperURL,
                                                       std::string category) {
    if (link_.conditions().transition == MonitoringTransitionState::disabling) {
        helperLaunchInFlight_ = false;
        co_return;
    }
    // Log details are built before each entry is awaited (g++ 12 cannot keep a braced list alive
    // across a suspension).
    EventLog::LogDetails details{{"helper_path", helperURL.native()}};
    co_await appendLog(category, HealthSeverity::info,
                       "Attempting to start the bundled helper through its autostart login item.", details);
    auto startHelper = [service = seams_.service] { return service->startHelper(); };
    auto started = co_await onBackground(startHelper);
    // Computed before they are awaited (g++ 12 mishandles a conditional's temporaries in the
    // arguments of an awaited call).
    std::optional<HelperRegistrationState> state;
    std::optional<std::string> error;
    if (started) {
        state = started.value();
    } else {
        error = started.errorDescription();
    }
    co_await afterLoginItemLaunch(std::move(helperURL), std::move(category), state, error);
}

MainTask<> AppBrokerRuntime::afterLoginItemLaunch(std::filesystem::path helperURL, std::string category,
                                                  std::optional<HelperRegistrationState> state,
                                                  std::optional<std::string> error) {
    EventLog::LogDetails details{{"helper_path", helperURL.native()}};
    if (state == HelperRegistrationState::enabled) {
        co_await appendLog(category, HealthSeverity::info,
                           "The autostart login item accepted the helper launch request.", details);
        scheduleHelperStartupVerification(helperURL);
    } else if (state) {
        helperLaunchInFlight_ = false;
        link_.showError(
            "Quillstash Monitor is " + std::string(displayName(*state)) +
            ". Turn launch at login off and on again, or switch its autostart entry back on in the "
            "desktop's startup settings.");
        details.emplace("registration_state", rawValue(*state));
        // The helper was not started: a failure, as every other launch that did not happen.
        co_await appendLog(
            category, HealthSeverity::error,
            "The autostart login item could not start the helper because registration is not enabled.",
            details);
    } else if (workspaceHelperLaunchFallbackAllowed()) {
        details.emplace("error", error.value_or(""));
        co_await appendLog(
            category, HealthSeverity::warning,
            "Managed helper launch failed; starting the helper program directly because debug fallback is "
            "enabled.",
            details);
        co_await launchHelperViaWorkspace(helperURL, category + "_workspace_fallback");
    } else {
        helperLaunchInFlight_ = false;
        link_.showError(error.value_or(""));
        details.emplace("error", error.value_or(""));
        co_await appendLog(category, HealthSeverity::error, "Managed helper launch failed.", details);
    }
}

MainTask<> AppBrokerRuntime::launchHelperViaWorkspace(std::filesystem::path helperURL, std::string category) {
    if (link_.conditions().transition == MonitoringTransitionState::disabling) {
        helperLaunchInFlight_ = false;
        co_return;
    }
    EventLog::LogDetails details{{"helper_path", helperURL.native()}};
    co_await appendLog(category, HealthSeverity::info, "Attempting to launch bundled helper app.", details);
    auto open = [&workspace = environment_.workspace, helperURL] {
        return workspace.openApplication(helperURL, helperWorkspaceConfiguration());
    };
    auto opened = co_await onBackground(open);
    const std::optional<std::string> error =
        opened ? opened.value() : std::optional(opened.errorDescription());
    co_await afterWorkspaceLaunch(std::move(helperURL), std::move(category), error);
}

MainTask<> AppBrokerRuntime::afterWorkspaceLaunch(std::filesystem::path helperURL, std::string category,
                                                  std::optional<std::string> error) {
    EventLog::LogDetails details{{"helper_path", helperURL.native()}};
    if (error) {
        helperLaunchInFlight_ = false;
        link_.showError(*error);
        details.emplace("error", *error);
        co_await appendLog(category, HealthSeverity::error, "Launching bundled helper app failed.", details);
        co_return;
    }
    co_await appendLog(category, HealthSeverity::info, "Bundled helper app launch request succeeded.",
                       details);
    scheduleHelperStartupVerification(helperURL);
}

void AppBrokerRuntime::scheduleHelperStartupVerification(const std::filesystem::path& helperURL) {
    if (helperStartupVerificationTask_) {
        helperStartupVerificationTask_->cancel();
    }
    helperStartupVerificationTask_ = startTask(helperStartupVerification(helperURL));
}

MainTask<> AppBrokerRuntime::helperStartupVerification(std::filesystem::path helperURL) {
    co_await sleepFor(helperStartupVerificationDelay);
    const auto stopToken = co_await currentStopToken();
    if (stopToken.stop_requested()) {
        co_return;
    }
    co_await verifyHelperStartup(std::move(helperURL));
}

MainTask<> AppBrokerRuntime::verifyHelperStartup(std::filesystem::path helperURL) {
    if (link_.conditions().transition == MonitoringTransitionState::disabling) {
        helperLaunchInFlight_ = false;
        co_return;
    }
    auto load = [service = seams_.service] { return service->loadServiceState(); };
    auto stored = co_await onBackground(load);
    if (link_.helperIsHealthy(stored ? stored.value() : link_.serviceState())) {
        helperLaunchInFlight_ = false;
        co_return;
    }
    // The launched helper did not come up (or ended at once): an early death.
    helperRelaunchBackoff_.foundDown(now());
    helperLaunchInFlight_ = true;
    lastHelperLaunchAttemptAt_ = now();
    if (workspaceHelperLaunchFallbackAllowed()) {
        helperRelaunchBackoff_.launched(now());
        co_await launchHelperViaWorkspace(helperURL, "helper_launch_fallback");
        co_return;
    }
    helperLaunchInFlight_ = false;
    link_.showError(
        "The autostart entry did not start Quillstash Monitor. Try disabling and re-enabling launch at "
        "login.");
    EventLog::LogDetails details{{"helper_path", helperURL.native()}};
    co_await appendLog(
        helperLaunchCategory, HealthSeverity::error,
        "Managed login item launch did not produce a healthy helper; starting the helper program directly "
        "is disabled.",
        std::move(details));
}

MainTask<> AppBrokerRuntime::logBundledHelperNotFound(std::string searchedPaths) {
    EventLog::LogDetails details{{"main_bundle_path", environment_.bundles.mainBundleURL().native()},
                                 {"searched_helper_paths", std::move(searchedPaths)}};
    co_await appendLog(helperLaunchCategory, HealthSeverity::error,
                       "Bundled helper app could not be found for launch.", std::move(details));
}

MainTask<> AppBrokerRuntime::logHelperLaunchSkippedOutsideBundle() {
    EventLog::LogDetails details{{"main_bundle_path", environment_.bundles.mainBundleURL().native()}};
    co_await appendLog(
        helperLaunchCategory, HealthSeverity::error,
        "Bundled helper launch was skipped because the app is running from a development executable, "
        "not an app bundle.",
        std::move(details));
}

// MARK: Sleep and wake.

void AppBrokerRuntime::startPowerObservers() {
    if (!workspacePowerNotificationTasks_.empty()) {
        return;
    }
    // One observer per notification, the sleep observer first. Each subscribes here, before its task
    // first runs, so that no notification is missed meanwhile.
    for (const auto event : {PowerEvent::willSleep, PowerEvent::didWake}) {
        auto [notifications, subscription] = subscribe(environment_.powerEvents, event);
        workspacePowerNotificationTasks_.push_back(
            startTask(observePowerEvents(std::move(notifications), std::move(subscription))));
    }
}

MainTask<> AppBrokerRuntime::observePowerEvents(
    std::shared_ptr<NotificationQueue<PowerEvent>> notifications,
    [[maybe_unused]] std::shared_ptr<PowerEventSource::Subscription> subscription) {
    // Notifications are handled one after the other: a wake's refresh ends before the next one is taken.
    for (;;) {
        const auto notification = co_await notifications->next();
        if (!notification) {
            break;
        }
        if (*notification == PowerEvent::willSleep) {
            co_await appendLog(
                "workspace_power", HealthSeverity::info,
                "The computer is going to sleep; Quillstash will recheck monitoring after wake.");
            continue;
        }
        co_await appendLog("workspace_power", HealthSeverity::info,
                           "The computer woke from sleep; Quillstash is refreshing monitoring state.");
        co_await link_.refreshAfterWake();
        startTask(refreshAfterWake());
    }
}

MainTask<> AppBrokerRuntime::refreshAfterWake() {
    co_await sleepFor(firstRefreshAfterWake);
    co_await link_.refreshAfterWake();
    co_await sleepFor(secondRefreshAfterWake);
    co_await link_.refreshAfterWake();
}

// MARK: The Office hand-off.

namespace {

std::string officeHandoffMessage(OfficeRecoveryApplication application, OfficeRecoveryHandoffMode handoffMode,
                                 bool succeeded) {
    const std::string name(shortDisplayName(application));
    switch (handoffMode) {
        case OfficeRecoveryHandoffMode::openArtifactDirectly:
            return succeeded ? "Broker opened the recovery artifact in " + name + "."
                             : "Broker could not open the recovery artifact directly in " + name + ".";
        case OfficeRecoveryHandoffMode::launchApplicationOnly:
            return succeeded ? "Broker opened " + name + " to check its recovery folder."
                             : "Broker could not open " + name + " to check its recovery folder.";
    }
    return {};
}

bool handOffOfficeFile(const Workspace& workspace, const FileManager& fileManager, EventLog& events,
                       const std::filesystem::path& artifactURL, OfficeRecoveryApplication application,
                       OfficeRecoveryHandoffMode handoffMode) {
    const auto outcome =
        openInOfficeApplication(workspace, fileManager, artifactURL, application, handoffMode);
    if (!outcome.applicationFound) {
        return false;
    }
    const auto& error = outcome.error;
    events.appendLog("snapshot_recovered_through_office_app",
                     error ? HealthSeverity::error : HealthSeverity::info,
                     officeHandoffMessage(application, handoffMode, !error),
                     {{"application", std::string(rawValue(application))},
                      {"artifact_path", artifactURL.native()},
                      {"handoff_mode", std::string(rawValue(handoffMode))},
                      {"error", error.value_or("none")}});
    return !error;
}

}  // namespace

std::optional<std::filesystem::path> locateOfficeApplication(const Workspace& workspace,
                                                             const FileManager& fileManager,
                                                             OfficeRecoveryApplication application) {
    for (const auto identifier : bundleIdentifiers(application)) {
        if (auto url = workspace.urlForApplication(identifier)) {
            return url;
        }
    }
    const auto standardLocation =
        std::filesystem::path("/Applications") / (std::string(displayName(application)) + ".app");
    if (fileManager.fileExists(standardLocation)) {
        return standardLocation;
    }
    return std::nullopt;
}

OfficeHandoffOutcome openInOfficeApplication(const Workspace& workspace, const FileManager& fileManager,
                                             const std::filesystem::path& artifactURL,
                                             OfficeRecoveryApplication application,
                                             OfficeRecoveryHandoffMode handoffMode) {
    const auto applicationURL = locateOfficeApplication(workspace, fileManager, application);
    if (!applicationURL) {
        return {};
    }
    const WorkspaceOpenConfiguration configuration{.activates = true};
    return {.applicationFound = true,
            .error = handoffMode == OfficeRecoveryHandoffMode::launchApplicationOnly
                         ? workspace.openApplication(*applicationURL, configuration)
                         : workspace.openFiles({artifactURL}, *applicationURL, configuration)};
}

std::optional<std::filesystem::path> AppBrokerRuntime::officeApplicationURL(
    OfficeRecoveryApplication application) const {
    return locateOfficeApplication(environment_.workspace, environment_.fileManager, application);
}

OpenOfficeFile AppBrokerRuntime::officeFileOpener() const {
    // The processor calls this on a worker and waits. It holds the seams it uses only while it
    // runs; once the runtime (with its model) is gone, it answers false.
    return [weakSeams = std::weak_ptr(handoffSeams_)](const std::filesystem::path& artifactURL,
                                                      OfficeRecoveryApplication application,
                                                      OfficeRecoveryHandoffMode handoffMode) {
        const auto seams = weakSeams.lock();
        if (!seams) {
            return false;
        }
        return handOffOfficeFile(seams->workspace, seams->fileManager, *seams->events, artifactURL,
                                 application, handoffMode);
    };
}

}  // namespace inkvault
