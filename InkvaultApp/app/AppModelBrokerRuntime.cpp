/*
 * Runs the app's broker as a repeating heartbeat and keeps the bundled helper app running. A full
 * tick takes or refreshes the broker lock, records a heartbeat, reconciles the folder watches,
 * drains the protected-action queue and runs automatic cleanups, in that order, with the slow work
 * in the background. A stop raises brokerPeriod_, which makes older ticks give up, and hands the
 * watch coordinator and the processor to the background to be ended. Helper launches go through
 * Login Items, or the workspace where allowed, and a delayed look at the service state tells
 * whether the helper came up.
 */
#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/service/BundledHelperLocation.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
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
    // With short version 2.1 and build 45 the text is "2.1 (45)"; with one of them missing it is
    // the other alone, and with neither it is "development".
    if (!shortVersion.empty() && !build.empty()) {
        return shortVersion + " (" + build + ")";
    }
    if (!shortVersion.empty()) {
        return shortVersion;
    }
    return build.empty() ? "development" : build;
}

/// One run of the protected-action queue on the background executor; what it threw, or nothing.
MainTask<std::exception_ptr> drainQueue(std::shared_ptr<const AppModelCore> core,
                                        std::shared_ptr<ProtectedActionRequestProcessor> processor,
                                        Date now) {
    auto process = [core = std::move(core), processor = std::move(processor), now] {
        core->recovery->processQueuedRequests(*processor, now);
    };
    auto processed = co_await onBackground(process);
    // The exception is handed back instead of thrown, so each caller decides: the heartbeat tick
    // logs it, while processProtectedActionsNow throws it again. A null pointer means success.
    co_return processed.error();
}

/// Runs `tick` and then notes that it ended.
MainTask<> runThenClear(MainTask<> tick, std::shared_ptr<bool> running) {
    // The flag is owned jointly with the loop, so writing it after a long tick is valid even when
    // the loop has ended meanwhile.
    co_await tick;
    *running = false;
}

// Four intervals fit into the 20 s after which the helper takes the heartbeat for too old, which
// leaves room for a late one.
constexpr auto brokerHeartbeatInterval = std::chrono::seconds(5);
// Gives a launched helper time to report itself in the service state before the launch is judged.
constexpr auto helperStartupVerificationDelay = std::chrono::seconds(10);
/// An unforced helper launch waits this long after the last attempt (s).
constexpr double helperLaunchThrottle = 90;

const std::string helperLaunchCategory = "helper_launch";

std::filesystem::path appending(const std::filesystem::path& folder, std::string_view components) {
    return std::filesystem::path(standardizedPath(appendingPathComponent(folder.native(), components)));
}

}  // namespace

// MARK: Broker runtime.

void AppModel::syncBrokerRuntime() {
    // Disabling is tested first, so its reason is the one recorded even if the setting is already
    // off. Repeated calls are fine in both directions: a start with a stored task does nothing,
    // and a stop copes with a broker that has no coordinator or processor.
    if (monitoringTransitionState() == MonitoringTransitionState::disabling) {
        stopBrokerHeartbeat("Monitoring disable is in progress.");
    } else if (!settings().monitoringEnabled) {
        stopBrokerHeartbeat("Monitoring disabled.");
    } else if (!isRunningFromAppBundle()) {
        stopBrokerHeartbeat("Bundled broker unavailable in development executable launch.");
    } else {
        startBrokerHeartbeat(monitoringTransitionState() == MonitoringTransitionState::enabling);
    }
}

void AppModel::startBrokerHeartbeat(bool isEnabling) {
    // The stored handle decides, not whether the loop is still running. A new loop needs the
    // handle to be reset first, as detachBroker(true) does.
    if (brokerHeartbeatTask_) {
        return;
    }
    brokerHeartbeatTask_ = startTask(brokerHeartbeatLoop(isEnabling));
}

MainTask<> AppModel::brokerHeartbeatLoop(bool isEnabling) {
    const auto stopToken = co_await currentStopToken();
    // While monitoring is being enabled the first tick comes 5 s later, otherwise at once. A
    // cancel during this sleep is seen by the loop condition, so no tick follows it.
    if (isEnabling) {
        co_await sleepFor(brokerHeartbeatInterval);
    }
    // A tick's work can take long (a first pass over a large folder, a scan copying a large file),
    // and a heartbeat older than 20 s makes the helper start another broker: the heartbeat goes on
    // every interval while a tick works.
    const auto ticking = std::make_shared<bool>(false);
    while (!stopToken.stop_requested()) {
        // For a full tick that starts at 0 s and takes 12 s, the rounds at about 5 s and 10 s send
        // the heartbeat alone, and the round at about 15 s starts the next full tick. Two full
        // ticks of one loop therefore do not overlap.
        if (*ticking) {
            co_await brokerHeartbeatTick(/*heartbeatOnly=*/true);
        } else {
            *ticking = true;
            // Started and not awaited, so the loop goes on to its sleep. The flag is raised
            // beforehand because a tick that finished at once would otherwise have its cleared
            // flag overwritten.
            startTask(runThenClear(brokerHeartbeatTick(), ticking));
        }
        co_await sleepFor(brokerHeartbeatInterval);
    }
}

// The period catches what the other two tests miss: monitoring switched off and on again during a
// wait. A tick begun in period 3 then finds period 4 and gives up, although the setting is on.
bool AppModel::brokerMayAct(std::uint64_t period) const {
    return period == brokerPeriod_ && monitoringTransitionState() != MonitoringTransitionState::disabling &&
           settings().monitoringEnabled;
}

// With heartbeatOnly the tick ends after the lock and the heartbeat and leaves the rest to the
// full tick still at work. Failures of the lock, the heartbeat, the queue or the cleanups are
// logged here and not passed to the caller.
MainTask<> AppModel::brokerHeartbeatTick(bool heartbeatOnly) {
    // Every wait below lets other main-executor work run: a switch-off, a stop or another tick. So
    // after each one the tick checks again that it may still act, and a tick of a stopped broker
    // never makes a coordinator or a processor again.
    const auto period = brokerPeriod_;
    if (!brokerMayAct(period)) {
        co_return;
    }
    auto acquire = [core = core_, instanceID = brokerInstanceID_, &bundles = environment_.bundles,
                    currentTime = now()] {
        return core->broker->acquireOrRefreshBrokerLock(instanceID, currentProcessID(),
                                                        describeAppVersion(bundles), currentTime);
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
        // Another broker is alive: let go of the folders; a hidden broker has nothing else to do.
        if (auto coordinator = std::exchange(brokerWatchCoordinator_, nullptr)) {
            // The member is already empty when the wait begins, so a tick that starts meanwhile
            // does not pick up a coordinator that is being stopped.
            auto stop = [core = core_, coordinator = std::move(coordinator)] {
                core->broker->stopWatches(*coordinator);
            };
            co_await onBackground(stop);
        }
        if (initialLaunchMode_ == AppLaunchMode::hiddenBroker) {
            environment_.mainExecutor.post(environment_.terminateApplication);
        }
        co_return;
    }

    // Comes after the lock, so an instance that lost the lock to another broker does not report
    // itself as alive.
    auto record = [core = core_, mode = brokerPresentationMode_, instanceID = brokerInstanceID_] {
        core->broker->recordBrokerHeartbeat(
            currentProcessID(), mode, instanceID,
            mode == BrokerMode::hidden ? "Hidden broker is alive." : "Foreground broker is alive.");
    };
    auto recorded = co_await onBackground(record);
    if (!recorded) {
        co_await logBrokerFailure(recorded.errorDescription());
        co_return;
    }
    // A stop during the write may have cleared the heartbeat before the write landed. The tick
    // then clears it once more, or a stopped broker would still look alive.
    if (!brokerMayAct(period)) {
        auto clear = [core = core_, instanceID = brokerInstanceID_] {
            core->broker->clearBrokerHeartbeat(
                instanceID, "Broker heartbeat was skipped because monitoring is disabling.");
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

    // Made on first need and kept for later ticks until a stop or the loss of the lock takes it
    // away. No wait lies between the last check and this line, which is what keeps a stopped
    // broker from making a new one.
    if (!brokerWatchCoordinator_) {
        brokerWatchCoordinator_ = core_->broker->makeBrokerWatchCoordinator();
    }
    // The work shares ownership of the coordinator, so a stop that empties the member during the
    // wait does not destroy it under the running call.
    auto reconcile = [core = core_, coordinator = brokerWatchCoordinator_] {
        core->broker->reconcileWatches(*coordinator);
    };
    // The coordinator reports its own problems; nothing of it ends the tick.
    (void)co_await onBackground(reconcile);
    if (!brokerMayAct(period)) {
        co_return;
    }

    // The same member serves processProtectedActionsNow while monitoring is off; whichever comes
    // first makes the processor.
    if (!brokerProtectedActionProcessor_) {
        brokerProtectedActionProcessor_ =
            core_->recovery->makeProtectedActionRequestProcessor(officeFileOpener());
    }
    // The time is read anew, since the waits above may have taken long. A failure here also skips
    // this tick's automatic cleanups.
    if (const auto failure = co_await drainQueue(core_, brokerProtectedActionProcessor_, now())) {
        co_await logBrokerFailure(localizedDescription(failure));
        co_return;
    }
    if (!brokerMayAct(period)) {
        co_return;
    }

    auto cleanUp = [core = core_, currentTime = now()] {
        (void)core->maintenance->processAutomaticCleanups(currentTime);
    };
    auto cleaned = co_await onBackground(cleanUp);
    if (!cleaned) {
        co_await logBrokerFailure(cleaned.errorDescription());
    }
}

MainTask<> AppModel::logBrokerFailure(std::string description) {
    // The message is the same whichever step failed, so the error detail is what tells the
    // failures apart.
    EventLog::LogDetails details{{"error", std::move(description)}};
    co_await appendLog("broker_runtime", HealthSeverity::error, "App broker heartbeat failed.",
                       std::move(details));
}

// Processes the queue without waiting for the next round of the loop. With monitoring on it runs a
// full tick, so the lock is obtained before the queue is touched, and failures end up in the log.
// With monitoring off it drains the queue itself and throws what went wrong. Outside an app bundle
// it throws before doing either.
MainTask<> AppModel::processProtectedActionsNow() {
    if (!isRunningFromAppBundle()) {
        throw DomainError(errorDomain, 102, std::string(developmentBuildMessage));
    }
    if (settings().monitoringEnabled) {
        co_await brokerHeartbeatTick();
        co_return;
    }
    // Monitoring is off: no broker holds the lock for this process, so the model's own processor
    // drains the queue without it.
    if (!brokerProtectedActionProcessor_) {
        brokerProtectedActionProcessor_ =
            core_->recovery->makeProtectedActionRequestProcessor(officeFileOpener());
    }
    if (const auto failure = co_await drainQueue(core_, brokerProtectedActionProcessor_, now())) {
        std::rethrow_exception(failure);
    }
}

// What a stop takes out of the model, so that it can be ended in the background. Either pointer
// may be null if no tick got far enough to make it.
struct AppModel::DetachedBroker {
    std::shared_ptr<WatchCoordinator> coordinator;
    std::shared_ptr<ProtectedActionRequestProcessor> processor;
};

// Separates the broker from the model in one go, without a wait, so other main-executor work does
// not see it half done. Raising the period reaches ticks that cancelling the loop does not,
// because the loop starts full ticks as tasks of their own.
AppModel::DetachedBroker AppModel::detachBroker(bool clearHeartbeatTask) {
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
    // The check that would have lowered this flag has just been cancelled. Left up, it would keep
    // ensureHelperRunning from launching the helper after monitoring is enabled again.
    helperLaunchInFlight_ = false;
    return {std::exchange(brokerWatchCoordinator_, nullptr),
            std::exchange(brokerProtectedActionProcessor_, nullptr)};
}

namespace {

/// What a stop leaves to the background: the watches end, this instance's lock goes and the broker
/// heartbeat, while it is this instance's, is cleared with `reason`. Failures are dropped: a lock left behind
/// goes stale and is taken over by the next broker, and the next heartbeat writes the service state again.
/// The processor is released only once the broker has stopped.
void endBrokerPeriod(const AppModelCore& core, std::shared_ptr<WatchCoordinator> coordinator,
                     std::shared_ptr<ProtectedActionRequestProcessor> processor,
                     const std::string& instanceID, const std::string& reason) {
    // Each step has its own try block, so watches that fail to stop do not keep the lock from
    // being released or the heartbeat from being cleared.
    try {
        if (coordinator) {
            core.broker->stopWatches(*coordinator);
        }
    } catch (...) {
    }
    try {
        core.broker->releaseBrokerLockIfOwned(instanceID);
    } catch (...) {
    }
    try {
        core.broker->clearBrokerHeartbeat(instanceID, reason);
    } catch (...) {
    }
    processor.reset();
}

}  // namespace

// The broker is detached while the lambda is being built, that is, before this method returns.
// What is left for later is the slow part, so a new heartbeat can be started right after the call.
void AppModel::stopBrokerHeartbeat(const std::string& reason) {
    // Runs even when the model goes meanwhile: it needs nothing of the model.
    environment_.backgroundExecutor.post(
        [core = core_, broker = detachBroker(true), instanceID = brokerInstanceID_, reason]() mutable {
            endBrokerPeriod(*core, std::move(broker.coordinator), std::move(broker.processor), instanceID,
                            reason);
        });
}

// Does the same as stopBrokerHeartbeat but resumes the caller after the watches, the lock and the
// heartbeat have been dealt with. The reason is taken by value, so it does not depend on the
// caller's string.
MainTask<> AppModel::stopBrokerHeartbeatAndWait(std::string reason) {
    auto stop = [core = core_, broker = detachBroker(true), instanceID = brokerInstanceID_,
                 reason = std::move(reason)]() mutable {
        endBrokerPeriod(*core, std::move(broker.coordinator), std::move(broker.processor), instanceID,
                        reason);
    };
    co_await onBackground(stop);
}

void AppModel::shutdownBrokerForTermination() {
    // The heartbeat task keeps its handle, so no refresh that still runs starts another one.
    environment_.backgroundExecutor.post(
        [core = core_, broker = detachBroker(false), instanceID = brokerInstanceID_]() mutable {
            endBrokerPeriod(*core, std::move(broker.coordinator), std::move(broker.processor), instanceID,
                            "App broker exited.");
        });
}

std::string AppModel::appVersionDescription() const {
    return describeAppVersion(environment_.bundles);
}

// MARK: Helper keep-alive.

void AppModel::ensureHelperRunning(bool force) {
    // The helper is wanted while monitoring is on, not being disabled, and there is a confirmed
    // source to watch over. These tests, the health test and the launch in flight hold for forced
    // calls too; force skips the throttle alone.
    if (!settings().monitoringEnabled ||
        monitoringTransitionState() == MonitoringTransitionState::disabling ||
        !hasConfirmedRecoverySource()) {
        return;
    }
    const auto& state = serviceState();
    if (isHelperRuntimeHealthy(state.helperPID, state.lastHeartbeatAt) || helperLaunchInFlight_) {
        return;
    }
    const auto currentTime = now();
    // After an attempt at 100 s, an unforced call at 150 s returns here, while one at 190 s goes
    // on, because 90 is not less than 90. Without an earlier attempt there is nothing to wait for.
    if (!force && lastHelperLaunchAttemptAt_ &&
        currentTime - *lastHelperLaunchAttemptAt_ < helperLaunchThrottle) {
        return;
    }
    if (!isRunningFromAppBundle()) {
        lastErrorMessage.set(std::string(developmentBuildMessage));
        // Counts as an attempt although nothing was launched, so unforced calls repeat the message
        // and the log entry no sooner than 90 s later.
        lastHelperLaunchAttemptAt_ = currentTime;
        startTask(logHelperLaunchSkippedOutsideBundle());
        return;
    }
    if (const auto helperURL = locateHelperApplication()) {
        // Raised before the task starts, so a second call does not launch the helper again. After
        // an accepted launch it stays up until the startup check has judged the result.
        helperLaunchInFlight_ = true;
        lastHelperLaunchAttemptAt_ = currentTime;
        startTask(launchHelperViaLoginItems(*helperURL, helperLaunchCategory));
        return;
    }
    lastErrorMessage.set("Bundled helper could not be found in the app bundle.");
    std::string searchedPaths;
    for (const auto& folder : bundledHelperCandidateURLs()) {
        // The line break goes before each path but the first, so the text has no empty line at
        // either end.
        if (!searchedPaths.empty()) {
            searchedPaths += '\n';
        }
        searchedPaths += appending(folder, InkvaultBundleConfiguration::helperAppName).native();
    }
    startTask(logBundledHelperNotFound(std::move(searchedPaths)));
}

std::vector<std::filesystem::path> AppModel::bundledHelperCandidateURLs() const {
    return bundledHelperCandidateFolders(environment_.bundles.mainBundleURL(),
                                         environment_.bundles.mainExecutableURL());
}

std::optional<std::filesystem::path> AppModel::locateHelperApplication() const {
    // A few existence tests inside the program's own bundle, made where the keep-alive decides.
    return locateBundledHelperApplication(bundledHelperCandidateURLs(), environment_.fileManager);
}

// Either variable is enough, and the values are compared as exact text: "1" allows the fallback
// through the first one, "true" does not.
bool AppModel::workspaceHelperLaunchFallbackAllowed() const {
    return environment_.environmentVariable("INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH") == "1" ||
           environment_.environmentVariable("INKVAULT_USE_MANAGED_HELPER") == "0";
}

// Login Items gets no path: startHelper takes no argument, and helperURL serves the log, the later
// check and the workspace fallback.
MainTask<> AppModel::launchHelperViaLoginItems(std::filesystem::path helperURL, std::string category) {
    // This runs as a task of its own, so disabling may have begun since it was started. Lowering
    // the flag leaves the way open for a later launch.
    if (monitoringTransitionState() == MonitoringTransitionState::disabling) {
        helperLaunchInFlight_ = false;
        co_return;
    }
    // Log details are built before each entry is awaited (g++ 12 cannot keep a braced list alive
    // across a suspension).
    EventLog::LogDetails details{{"helper_path", helperURL.native()}};
    co_await appendLog(category, HealthSeverity::info,
                       "Attempting to start bundled helper through macOS Login Items.", details);
    auto startHelper = [core = core_] { return core->service->startHelper(); };
    auto started = co_await onBackground(startHelper);
    // There are three outcomes: the helper is enabled, the call returned another registration
    // state, or it threw. The second asks the user for approval and does not try the workspace;
    // the fallback is for the third.
    if (started && started.value() == HelperRegistrationState::enabled) {
        co_await appendLog(category, HealthSeverity::info,
                           "macOS Login Items accepted the helper launch request.", details);
        // Acceptance does not prove that the helper runs, so the in-flight flag stays up and the
        // check decides.
        scheduleHelperStartupVerification(helperURL);
    } else if (started) {
        helperLaunchInFlight_ = false;
        lastErrorMessage.set("Quillstash Monitor is " + std::string(displayName(started.value())) +
                             ". Open Login Items to approve it.");
        details.emplace("registration_state", rawValue(started.value()));
        co_await appendLog(
            category, HealthSeverity::warning,
            "macOS Login Items could not start the helper because registration is not enabled.", details);
    } else if (workspaceHelperLaunchFallbackAllowed()) {
        details.emplace("error", started.errorDescription());
        co_await appendLog(
            category, HealthSeverity::warning,
            "Managed helper launch failed; falling back to workspace launch because debug fallback is "
            "enabled.",
            details);
        // The flag stays up here as well, since the launch goes on by other means. A category of
        // "helper_launch" becomes "helper_launch_workspace_fallback", which keeps the two ways
        // apart in the log.
        co_await launchHelperViaWorkspace(helperURL, category + "_workspace_fallback");
    } else {
        // With the flag down, the next unforced attempt is held back by the throttle alone.
        helperLaunchInFlight_ = false;
        lastErrorMessage.set(started.errorDescription());
        details.emplace("error", started.errorDescription());
        co_await appendLog(category, HealthSeverity::error, "Managed helper launch failed.", details);
    }
}

MainTask<> AppModel::launchHelperViaWorkspace(std::filesystem::path helperURL, std::string category) {
    if (monitoringTransitionState() == MonitoringTransitionState::disabling) {
        helperLaunchInFlight_ = false;
        co_return;
    }
    // The helper works in the background, so it is not brought to the front, and a copy that
    // already runs is used instead of starting a second one.
    const WorkspaceOpenConfiguration configuration{
        .activates = false, .addsToRecentItems = false, .createsNewApplicationInstance = false};
    EventLog::LogDetails details{{"helper_path", helperURL.native()}};
    co_await appendLog(category, HealthSeverity::info, "Attempting to launch bundled helper app.", details);
    auto open = [&workspace = environment_.workspace, helperURL, configuration] {
        return workspace.openApplication(helperURL, configuration);
    };
    auto opened = co_await onBackground(open);
    // Joins two kinds of failure: an exception from the background work and an error text returned
    // by the workspace. An empty optional means that the request was accepted.
    const auto error = opened ? opened.value() : std::optional(opened.errorDescription());
    if (error) {
        helperLaunchInFlight_ = false;
        lastErrorMessage.set(*error);
        details.emplace("error", *error);
        co_await appendLog(category, HealthSeverity::error, "Launching bundled helper app failed.", details);
        co_return;
    }
    co_await appendLog(category, HealthSeverity::info, "Bundled helper app launch request succeeded.",
                       details);
    scheduleHelperStartupVerification(helperURL);
}

void AppModel::scheduleHelperStartupVerification(const std::filesystem::path& helperURL) {
    // At most one check stays pending. A newer launch cancels the older check and gets its full 10
    // s.
    if (helperStartupVerificationTask_) {
        helperStartupVerificationTask_->cancel();
    }
    helperStartupVerificationTask_ = startTask(helperStartupVerification(helperURL));
}

MainTask<> AppModel::helperStartupVerification(std::filesystem::path helperURL) {
    co_await sleepFor(helperStartupVerificationDelay);
    // The token is asked after the sleep, because a newer launch or a stop may have cancelled this
    // check meanwhile. Without the test an outdated check could still report an error or launch
    // again.
    const auto stopToken = co_await currentStopToken();
    if (stopToken.stop_requested()) {
        co_return;
    }
    co_await verifyHelperStartup(std::move(helperURL));
}

MainTask<> AppModel::verifyHelperStartup(std::filesystem::path helperURL) {
    if (monitoringTransitionState() == MonitoringTransitionState::disabling) {
        helperLaunchInFlight_ = false;
        co_return;
    }
    auto load = [core = core_] { return core->service->loadServiceState(); };
    auto stored = co_await onBackground(load);
    // The stored state is read afresh because the model's own copy may be older than the helper's
    // last heartbeat. That copy is used if the read fails.
    const auto state = stored ? stored.value() : serviceState();
    if (isHelperRuntimeHealthy(state.helperPID, state.lastHeartbeatAt)) {
        helperLaunchInFlight_ = false;
        co_return;
    }
    // The fallback counts as a new attempt: other launches are held off while it runs, and the 90
    // s are measured from here.
    helperLaunchInFlight_ = true;
    lastHelperLaunchAttemptAt_ = now();
    if (workspaceHelperLaunchFallbackAllowed()) {
        // A successful request schedules another check, so the cycle goes on until the helper is
        // healthy, a launch fails or monitoring stops.
        co_await launchHelperViaWorkspace(helperURL, "helper_launch_fallback");
        co_return;
    }
    helperLaunchInFlight_ = false;
    lastErrorMessage.set(
        "macOS Login Items did not start Quillstash Monitor. Try disabling and re-enabling launch at login.");
    EventLog::LogDetails details{{"helper_path", helperURL.native()}};
    co_await appendLog(
        helperLaunchCategory, HealthSeverity::error,
        "Managed login item launch did not produce a healthy helper; workspace helper launch fallback "
        "is disabled.",
        std::move(details));
}

// ensureHelperRunning is a plain function and cannot await a log entry, so it starts this as a
// task. The paths are passed by value and stay valid after it has returned.
MainTask<> AppModel::logBundledHelperNotFound(std::string searchedPaths) {
    EventLog::LogDetails details{{"main_bundle_path", environment_.bundles.mainBundleURL().native()},
                                 {"searched_helper_paths", std::move(searchedPaths)}};
    co_await appendLog(helperLaunchCategory, HealthSeverity::error,
                       "Bundled helper app could not be found for launch.", std::move(details));
}

MainTask<> AppModel::logHelperLaunchSkippedOutsideBundle() {
    // The path shows where the program was started from, which is what caused the launch to be
    // skipped.
    EventLog::LogDetails details{{"main_bundle_path", environment_.bundles.mainBundleURL().native()}};
    co_await appendLog(
        helperLaunchCategory, HealthSeverity::error,
        "Bundled helper launch was skipped because the app is running from a development executable, "
        "not an app bundle.",
        std::move(details));
}

}  // namespace inkvault
