/*
 * Decides which process carries out queued protected-action requests and waits for their outcome.
 * The stored broker lock is judged by its heartbeat and its holder's process: a healthy holder is
 * left to do the work, and an available lock lets this process take it and run the queue as a
 * temporary broker. The waiting methods poll in rounds, each reloading the requests, requeueing
 * stale ones, ending a hung holder if there is one, and pausing when nothing was run here.
 * `holderHang_` carries the evidence of a hang from one round to the next, so it has to be reset
 * whenever the suspicion no longer applies. A held lock is tied to an object's lifetime, so errors
 * and cancellation release it too.
 */
#include "InkvaultApp/cli/CLIBrokerRouting.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/service/BrokerJudgment.hpp"

namespace inkvault {

namespace {

constexpr std::chrono::seconds brokerHeartbeatWindow = RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow;

// `copiedToRecoveryFolder` is not an end state, so a wait goes on past it. With no `default`, a
// compiler can warn when a new status is not handled here; the final return treats an unlisted
// value as unfinished.
bool isTerminal(RecoveryOperationStatus status) {
    switch (status) {
        case RecoveryOperationStatus::openedInWord:
        case RecoveryOperationStatus::completed:
        case RecoveryOperationStatus::failed:
            return true;
        case RecoveryOperationStatus::queued:
        case RecoveryOperationStatus::running:
        case RecoveryOperationStatus::copiedToRecoveryFolder:
            return false;
    }
    return false;
}

std::optional<std::int64_t> holderPID(const std::optional<BrokerLock>& lock) {
    return lock ? std::optional(lock->brokerPID) : std::nullopt;
}

/// The watched requests among all, oldest first.
std::vector<ProtectedActionRequest> watchedRequests(const std::vector<ProtectedActionRequest>& all,
                                                    const std::set<UUID>& ids) {
    std::vector<ProtectedActionRequest> watched;
    for (const auto& request : all) {
        if (ids.contains(request.id)) {
            watched.push_back(request);
        }
    }
    return watched;
}

}  // namespace

CLIBrokerLockDisposition brokerLockDisposition(const std::optional<BrokerLock>& lock, Date now,
                                               const ProcessLivenessProbe& liveness) {
    if (!lock) {
        return {CLIBrokerLockDispositionKind::available, std::nullopt};
    }
    // Freshness and liveness are judged separately, because either can mislead alone: a hung
    // process stays alive, and a dead one leaves a recent heartbeat behind.
    const bool fresh = RuntimeLivenessPolicy::isHeartbeatFresh(lock->heartbeatAt, now, brokerHeartbeatWindow);
    // The holder ran when it took the lock: a later process under its pid is not the holder. One
    // with SIGKILL pending never runs again, whatever the kernel still holds of it.
    const bool alive = lock->brokerPID >= 1 &&
                       keepsAnotherBrokerOut(brokerProcessState(liveness, lock->brokerPID, lock->acquiredAt));
    if (fresh && alive) {
        return {CLIBrokerLockDispositionKind::healthyOther, lock};
    }
    // Both signs say the holder is gone, so the row is a leftover and is not passed on.
    if (!fresh && !alive) {
        return {CLIBrokerLockDispositionKind::available, std::nullopt};
    }
    // The signs disagree: a live holder with a stale heartbeat, or a dead one whose heartbeat is
    // still fresh. The second case becomes available once the heartbeat ages out of the window.
    return {CLIBrokerLockDispositionKind::ambiguous, lock};
}

// With version "1.2" and build "34" the result is "1.2 (34)"; with one of them missing or empty it
// is the other alone, and with neither it is "development".
std::string appVersionDescription(const ApplicationBundle& bundle) {
    const auto nonEmpty = [](std::optional<std::string> text) {
        return text && !text->empty() ? text : std::nullopt;
    };
    const auto shortVersion = nonEmpty(bundle.infoDictionaryString(ApplicationBundle::shortVersionKey));
    const auto build = nonEmpty(bundle.infoDictionaryString(ApplicationBundle::versionKey));
    if (shortVersion && build) {
        return *shortVersion + " (" + *build + ")";
    }
    return shortVersion.value_or(build.value_or("development"));
}

// MARK: The held lock.

CLIHeldBrokerLock::CLIHeldBrokerLock(BrokerControl& broker, std::string instanceID)
    : broker_(&broker), instanceID_(std::move(instanceID)) {}

// The random part makes each acquisition distinct, even twice from one process, so a later release
// can name exactly this one. An object is returned only when the lock was obtained.
CLIHeldBrokerLock CLIHeldBrokerLock::acquire(BrokerControl& broker, std::string_view instancePrefix,
                                             std::int64_t processID, std::string_view appVersion, Date now) {
    std::string instanceID(instancePrefix);
    instanceID += UUID::random().uuidString();
    // Taken for the broker heartbeat window, as a broker takes it.
    if (!broker.acquireOrRefreshBrokerLock(instanceID, processID, std::string(appVersion), now)) {
        // The row is read again just to name the holder; it may have vanished since, and then the
        // error carries no pid.
        throw CLIError::busyBroker("lock_acquire_failed", holderPID(broker.loadBrokerLock()));
    }
    return CLIHeldBrokerLock(broker, std::move(instanceID));
}

CLIHeldBrokerLock::CLIHeldBrokerLock(CLIHeldBrokerLock&& other) noexcept
    : broker_(other.broker_), instanceID_(std::move(other.instanceID_)), held_(other.held_) {
    // Without this the moved-from object's destructor would also attempt a release, although the
    // lock now belongs to the new object.
    other.held_ = false;
}

CLIHeldBrokerLock::~CLIHeldBrokerLock() {
    release();
}

void CLIHeldBrokerLock::release() noexcept {
    if (!held_) {
        return;
    }
    // Cleared before the attempt, so an explicit release followed by the destructor tries once,
    // even when the store throws.
    held_ = false;
    try {
        // The instance ID goes along so that a lock another broker has taken over in the meantime
        // is not the one released.
        broker_->releaseBrokerLockIfOwned(instanceID_);
    } catch (...) {
        // The row stays until it is stale; nothing else can be done about it here.
    }
}

// MARK: The router.

CLIError commandCancelledError() {
    return CLIError("command_cancelled", "The command was cancelled.", CLIExitCode::failed);
}

// The fallback text stands in for an absent message; an empty stored one is passed on as it is.
CLIError protectedActionFailedError(const ProtectedActionRequest& request) {
    return CLIError("protected_action_failed", request.errorMessage.value_or("The protected action failed."),
                    CLIExitCode::failed, {{"requestId", request.id.uuidString()}});
}

CLIError brokerUnresponsiveError(std::int64_t brokerPID) {
    CLIAgentGuidance guidance;
    guidance.canRetry = true;
    guidance.retryAfterSeconds = 30;
    guidance.suggestedCommands = {"admin broker-lock", "events list --limit 20"};
    guidance.canAutomate = true;
    return CLIError("broker_unresponsive",
                    "The broker holding the broker lock stopped responding and could not be ended.",
                    CLIExitCode::busy, {{"brokerPID", std::to_string(brokerPID)}}, std::move(guidance));
}

CLIBrokerRouter::CLIBrokerRouter(BrokerControl& broker, RecoveryWork& recovery,
                                 CLIBrokerRoutingEnvironment environment)
    : broker_(broker), recovery_(recovery), environment_(std::move(environment)) {}

// Reads the row anew on each call, since other processes change it. The qualified name is needed
// because this member hides the free function.
CLIBrokerLockDisposition CLIBrokerRouter::brokerLockDisposition() const {
    const auto lock = broker_.loadBrokerLock();
    return inkvault::brokerLockDisposition(lock, environment_.clock.now(), environment_.liveness);
}

// The look beforehand gives the caller a precise reason for being busy. It reserves nothing: if
// another process takes the lock in between, `acquire` throws with "lock_acquire_failed".
CLIHeldBrokerLock CLIBrokerRouter::holdLockForOwnWork(std::string_view instancePrefix) const {
    const auto disposition = brokerLockDisposition();
    switch (disposition.kind) {
        case CLIBrokerLockDispositionKind::healthyOther:
            throw CLIError::busyBroker("healthy_broker_lock", holderPID(disposition.lock));
        case CLIBrokerLockDispositionKind::ambiguous:
            throw CLIError::busyBroker("ambiguous_broker_lock", holderPID(disposition.lock));
        case CLIBrokerLockDispositionKind::available:
            break;
    }
    return CLIHeldBrokerLock::acquire(broker_, instancePrefix, environment_.processID,
                                      environment_.appVersion, environment_.clock.now());
}

// `lock` is declared first and so destroyed last: the processor is gone before another broker can
// take over.
void CLIBrokerRouter::runTemporaryBroker() const {
    CLIHeldBrokerLock lock =
        CLIHeldBrokerLock::acquire(broker_, cliBrokerInstancePrefix, environment_.processID,
                                   environment_.appVersion, environment_.clock.now());
    // A factory set in the environment replaces the one of the recovery work; both get the same
    // function for opening files.
    const auto processor = environment_.makeProcessor
                               ? environment_.makeProcessor(environment_.openOfficeFile)
                               : recovery_.makeProtectedActionRequestProcessor(environment_.openOfficeFile);
    recovery_.processQueuedRequests(*processor, environment_.clock.now());
    // The lock goes with `lock`, also when the processing threw.
}

// Returning under a healthy broker means that the work is left to it, not that it is done; the
// wait methods find that out. Unlike in the wait, losing the race for the lock is passed on as an
// error here.
void CLIBrokerRouter::routeQueuedWork() const {
    const auto disposition = brokerLockDisposition();
    switch (disposition.kind) {
        case CLIBrokerLockDispositionKind::healthyOther:
            return;
        case CLIBrokerLockDispositionKind::ambiguous:
            throw CLIError::busyBroker("ambiguous_broker_lock", holderPID(disposition.lock));
        case CLIBrokerLockDispositionKind::available:
            runTemporaryBroker();
            return;
    }
}

std::vector<ProtectedActionRequest> CLIBrokerRouter::allRequests() const {
    return recovery_.protectedActionRequests(std::nullopt, std::nullopt);
}

void CLIBrokerRouter::throwIfCancelled() const {
    if (environment_.stopToken.stop_requested()) {
        throw commandCancelledError();
    }
}

void CLIBrokerRouter::pause() const {
    // A false result is taken as a stop during the sleep, so cancelling does not have to wait for
    // the next round.
    if (!environment_.sleeper.sleep(environment_.pollInterval, environment_.stopToken)) {
        throw commandCancelledError();
    }
}

// Returns true when a temporary broker ran here, which tells the caller to look at the results at
// once instead of pausing.
bool CLIBrokerRouter::keepWatchedWorkMoving(const std::vector<ProtectedActionRequest>& watched) const {
    const Date now = environment_.clock.now();
    bool anyQueued = false;
    for (const auto& request : watched) {
        // The comparison is strict: with a limit of 60 s, a request last updated 61 s ago is
        // requeued and one at exactly 60 s is not. The result has to be collected because the copy
        // in `watched` still says running.
        if (request.status == ProtectedActionStatus::running &&
            Seconds(now - request.updatedAt) > environment_.staleRunningRequestAge) {
            anyQueued |= recovery_.requeueStaleRunningRequest(request.id,
                                                              now - environment_.staleRunningRequestAge, now);
        }
        anyQueued |= request.status == ProtectedActionStatus::queued;
    }
    auto disposition = brokerLockDisposition();
    if (endHungHolder(disposition, watched)) {
        anyQueued = true;  // what it ran is back in the queue
        disposition = brokerLockDisposition();
    }
    // An ambiguous lock is no error here, unlike when work is first routed: the holder may
    // recover, or its heartbeat may go stale, while the wait goes on.
    if (!anyQueued || disposition.kind != CLIBrokerLockDispositionKind::available) {
        return false;
    }
    try {
        runTemporaryBroker();
    } catch (const CLIError& error) {
        // Another process took the lock first: it is the broker now, and the wait goes on.
        if (error.code() != "busy_broker") {
            throw;
        }
        return false;
    }
    return true;
}

// Returns true only after the holder was ended and its watched requests were offered for
// requeueing. It needs several rounds when the hang is not yet confirmed, with `holderHang_`
// keeping what was observed so far.
bool CLIBrokerRouter::endHungHolder(const CLIBrokerLockDisposition& disposition,
                                    const std::vector<ProtectedActionRequest>& watched) const {
    const auto& lock = disposition.lock;
    // Only an ambiguous lock can be held by a hung broker: a live holder with a stale heartbeat.
    if (disposition.kind != CLIBrokerLockDispositionKind::ambiguous || !lock ||
        isCommandLineBrokerInstance(lock->brokerInstanceID)) {
        // Drops evidence gathered earlier, so it cannot count against a holder that has recovered
        // or been replaced. Command-line brokers are not ended from here either.
        holderHang_.reset();
        return false;
    }
    const Date now = environment_.clock.now();
    // Ambiguous also covers a dead holder with a fresh heartbeat, so the process is checked again.
    // Passing `acquiredAt` keeps a later process that reused the pid from being taken for the
    // holder.
    const bool holderRuns = lock->brokerPID >= 1 &&
                            environment_.liveness.isRecordedProcessAlive(lock->brokerPID, lock->acquiredAt);
    // False means that the hang is not confirmed yet; the callback lets the observer start the
    // watch on the holder's I/O.
    if (!holderHang_.observe(lock->brokerPID, lock->heartbeatAt, holderRuns, now,
                             [&](std::int64_t pid) { broker_.watchBrokerIO(pid, environment_.liveness); })) {
        return false;
    }
    // The watch stays confirmed until the holder is ended: one left alone (it beat meanwhile, its
    // I/O still moves, or the store refuses writes) is asked about again at the next look.
    const auto ending = broker_.endHungBroker(lock->brokerPID, environment_.liveness);
    // The holder was left alone, so the observation is deliberately kept.
    if (!ending) {
        return false;
    }
    // Comes before the throw, so that a later wait on this router starts with a new observation.
    holderHang_.reset();
    // One that the kernel holds with SIGKILL pending never runs again: its lock is taken over.
    if (!ending->replaced()) {
        throw brokerUnresponsiveError(lock->brokerPID);
    }
    // It ran what it had taken and will never settle it.
    const Date endedAt = environment_.clock.now();
    // The cutoff is the present moment rather than the usual age limit: a request updated 2 s ago
    // qualifies too, because the process running it is gone.
    for (const auto& request : watched) {
        if (request.status == ProtectedActionStatus::running) {
            (void)recovery_.requeueStaleRunningRequest(request.id, endedAt, endedAt);
        }
    }
    return true;
}

// Returns the operation at any end state, including `failed`, so the caller has to look at its
// status. There is no time limit here; apart from a result or an error, the stop token ends the
// wait.
RecoveryOperation CLIBrokerRouter::waitForRoutedRecoveryOperation(
    const RecoveryOperation& operation, const ProtectedActionRequest& request) const {
    for (;;) {
        throwIfCancelled();
        const auto current = recovery_.operation(operation.id);
        const auto watched = watchedRequests(allRequests(), {request.id});
        // Checked before the request's failure, so an operation that has reached its end is
        // returned even when its request is marked failed.
        if (current && isTerminal(current->status)) {
            return *current;
        }
        // Without this the wait would never end for a request that failed before its operation
        // reached an end state.
        if (!watched.empty() && watched.front().status == ProtectedActionStatus::failed) {
            throw protectedActionFailedError(watched.front());
        }
        if (!keepWatchedWorkMoving(watched)) {
            pause();
        }
    }
}

void CLIBrokerRouter::waitForProtectedActionRequest(const std::vector<UUID>& requestIDs) const {
    // The set drops duplicates, which the size comparison below depends on: {A, A} waits for one
    // request. An empty list returns in the first round unless cancelled.
    const std::set<UUID> ids(requestIDs.begin(), requestIDs.end());
    for (;;) {
        throwIfCancelled();
        const auto watched = watchedRequests(allRequests(), ids);
        const auto failed = std::find_if(watched.begin(), watched.end(), [](const auto& request) {
            return request.status == ProtectedActionStatus::failed;
        });
        // One failure ends the wait at once, even while other requests are still queued or
        // running.
        if (failed != watched.end()) {
            throw protectedActionFailedError(*failed);
        }
        // The size test keeps a request that was not found from passing as completed, since
        // `all_of` looks only at those that were.
        if (watched.size() == ids.size() &&
            std::all_of(watched.begin(), watched.end(), [](const auto& request) {
                return request.status == ProtectedActionStatus::completed;
            })) {
            return;
        }
        // After a temporary broker ran, the next round starts without a pause, as its results can
        // already be read.
        if (!keepWatchedWorkMoving(watched)) {
            pause();
        }
    }
}

}  // namespace inkvault
