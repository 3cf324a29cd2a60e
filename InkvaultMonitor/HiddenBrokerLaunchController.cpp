#include "InkvaultMonitor/HiddenBrokerLaunchController.hpp"

#include <exception>
#include <string>
#include <utility>

#include "InkvaultCore/model/ServiceState.hpp"
#include "platform/Errors.hpp"

namespace inkvault {
namespace {

constexpr std::string_view launchCategory = "helper_broker_launch";

}  // namespace

HiddenBrokerLaunchController::HiddenBrokerLaunchController(
    AppSettingsRepository appSettings, ServiceStateRepository serviceState, BrokerLockRepository brokerLock,
    const ProcessChecks& processes, BrokerLaunching& launcher, HungBrokerEnding& hungBrokers,
    std::shared_ptr<RuntimeDiagnosticsLogger> logger, const Clock& clock, HiddenBrokerLaunchPolicy policy)
    : appSettings_(std::move(appSettings)),
      serviceState_(std::move(serviceState)),
      brokerLock_(std::move(brokerLock)),
      processes_(processes),
      launcher_(launcher),
      hungBrokers_(hungBrokers),
      logger_(std::move(logger)),
      clock_(clock),
      policy_(policy) {}

bool HiddenBrokerLaunchController::watchForHang(const ServiceState& state,
                                                const std::optional<BrokerLock>& lock, bool brokerPIDAlive,
                                                Date now) {
    const auto observe = [&](std::int64_t pid, std::optional<Date> heartbeatAt, bool alive) {
        return brokerHang_.observe(pid, heartbeatAt, alive, now, [&](std::int64_t stale) {
            ioWatchedThisCheck_ = stale;
            hungBrokers_.watchBroker(stale);
        });
    };
    if (state.brokerPID) {
        return observe(*state.brokerPID, state.brokerLastHeartbeatAt, brokerPIDAlive);
    }
    // No broker recorded (its heartbeat was cleared): the holder of the lock, unless a command-line
    // run holds it for one piece of work.
    if (lock && !isCommandLineBrokerInstance(lock->brokerInstanceID)) {
        return observe(
            lock->brokerPID, lock->heartbeatAt,
            keepsAnotherBrokerOut(processes_.brokerProcessState(lock->brokerPID, lock->acquiredAt)));
    }
    brokerHang_.reset();
    return false;
}

std::optional<std::int64_t> HiddenBrokerLaunchController::watchingBrokerHangs(const ServiceState& state,
                                                                              bool brokerFresh, Date now) {
    const auto beat = processes_.brokerWatchBeat();
    // With a fresh heartbeat recorded, a beat that moves says that whoever holds the lock beats: the
    // holder is looked up only while it stands still.
    if (brokerFresh && (!beat || !WatchingBrokerBeat::of(beat->pid, beat).standsStill(now))) {
        watchingBrokerHang_.reset();
        return std::nullopt;
    }
    const auto holder = processes_.watchingBroker();
    if (!holder || (brokerFresh && holder == state.brokerPID)) {
        watchingBrokerHang_.reset();
        return std::nullopt;
    }
    const auto watching = WatchingBrokerBeat::of(*holder, beat);
    // Judged by its beat only while it may run: one that never runs again is replaced, not ended.
    const bool runs =
        watching.beatAt && keepsAnotherBrokerOut(processes_.brokerProcessState(*holder, watching.beatAt));
    const bool hung =
        watchingBrokerHang_.observe(*holder, watching.beatAt, runs, now, [&](std::int64_t stale) {
            // Its I/O is sampled once a check, also when its heartbeat is watched too.
            if (ioWatchedThisCheck_ != stale) {
                hungBrokers_.watchBroker(stale);
            }
        });
    return hung ? holder : std::nullopt;
}

HiddenBrokerLaunchDecision HiddenBrokerLaunchController::check(std::stop_token stopToken) {
    // A check that finds the broker's heartbeat fresh (or monitoring off) reads the switch and the
    // service state once each and looks at no process: whether the recorded broker runs matters only
    // to a check that may end or start one.
    const bool monitoringEnabled = appSettings_.load().monitoringEnabled;
    const ServiceState state = serviceState_.load();
    const Date now = clock_.now();
    ioWatchedThisCheck_.reset();
    // A heartbeat of a broker whose process has ended tells nothing: it is missing at once.
    const bool brokerFresh =
        state.brokerLastHeartbeatAt &&
        RuntimeLivenessPolicy::isHeartbeatFresh(*state.brokerLastHeartbeatAt, now,
                                                RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow) &&
        !(state.brokerPID && processes_.recordedBrokerEnded(*state.brokerPID, *state.brokerLastHeartbeatAt));

    if (!monitoringEnabled || brokerFresh) {
        missingBrokerSince_.reset();
    } else if (!missingBrokerSince_) {
        missingBrokerSince_ = now;
    }
    // A broker came up since the last start (a heartbeat since then, also of one that has ended
    // before a check saw it fresh): that start took, and the next one is held back only by early
    // deaths in a row, not by the cooldown of a start that did not take.
    if (lastLaunchAttemptAt_ && (brokerFresh || (state.brokerLastHeartbeatAt &&
                                                 *state.brokerLastHeartbeatAt >= *lastLaunchAttemptAt_))) {
        lastLaunchCameUp_ = true;
    }
    if (!brokerFresh && lastLaunchCameUp_) {
        relaunchBackoff_.foundDown(now);
    }
    bool brokerPIDAlive =
        monitoringEnabled && !brokerFresh && state.brokerPID &&
        keepsAnotherBrokerOut(processes_.brokerProcessState(*state.brokerPID, state.brokerLastHeartbeatAt));
    std::optional<BrokerLock> lock;
    std::optional<std::int64_t> endedHungBroker;
    // The broker the ender was asked about by its heartbeat: it judges the beat too, so it is asked
    // once a check.
    std::optional<std::int64_t> askedByHeartbeat;
    // An ending holds the storage root's process-ending lock until this check has started (or
    // tried) its replacement, whichever way the check ends.
    struct ReplacementStarted {
        HungBrokerEnding& hungBrokers;
        bool ended = false;
        ~ReplacementStarted() {
            if (ended) {
                hungBrokers.replacementStarted();
            }
        }
    } replacementStarted{hungBrokers_};
    if (monitoringEnabled && !brokerFresh) {
        lock = brokerLock_.load(BrokerLock::mainLockID);
    } else {
        brokerHang_.reset();
    }
    if (monitoringEnabled && !brokerFresh && watchForHang(state, lock, brokerPIDAlive, now)) {
        const std::int64_t hungPID = state.brokerPID.value_or(lock ? lock->brokerPID : 0);
        askedByHeartbeat = hungPID;
        // A broker left alone (its I/O still moves, or the store refuses writes) stays confirmed:
        // the next check asks the ender again.
        if (hungBrokers_.endHungBroker(hungPID)) {
            brokerHang_.reset();
            endedHungBroker = hungPID;
            replacementStarted.ended = true;
            // Its replacement is due now: the cooldown holds back a second start of a broker that did
            // not come up, not the replacement of one that stopped working.
            lastLaunchAttemptAt_.reset();
            brokerPIDAlive = brokerPIDAlive && state.brokerPID != hungPID;
            lock = brokerLock_.load(BrokerLock::mainLockID);
        }
    }
    // The broker that watches, by its beat, which another program's hold of the database does not
    // keep from being written.
    if (!monitoringEnabled) {
        watchingBrokerHang_.reset();
    } else if (!endedHungBroker) {
        const auto hungPID = watchingBrokerHangs(state, brokerFresh, now);
        if (hungPID && hungPID != askedByHeartbeat && hungBrokers_.endHungBroker(*hungPID)) {
            watchingBrokerHang_.reset();
            endedHungBroker = hungPID;
            replacementStarted.ended = true;
            lastLaunchAttemptAt_.reset();
            brokerPIDAlive = brokerPIDAlive && state.brokerPID != hungPID;
            if (lock) {
                lock = brokerLock_.load(BrokerLock::mainLockID);
            }
        }
    }
    // Monitoring off and a fresh heartbeat decide before the windowed application matters, so the
    // process table is read only when it can change the decision.
    const bool foregroundAppRunning =
        monitoringEnabled && !brokerFresh && processes_.isForegroundAppRunning();
    // Whether a window or a broker may be starting matters only within the grace: only then is the
    // process table read for it.
    bool applicationRuns = foregroundAppRunning;
    if (!applicationRuns && monitoringEnabled && !brokerFresh &&
        Seconds(now - missingBrokerSince_.value_or(now)) < policy_.startupGraceInterval()) {
        applicationRuns = processes_.applicationRuns();
    }

    const HiddenBrokerLaunchDecision decision = policy_.evaluate(
        monitoringEnabled, brokerFresh, brokerPIDAlive, foregroundAppRunning, applicationRuns,
        missingBrokerSince_, lastLaunchCameUp_ ? std::nullopt : lastLaunchAttemptAt_, now);
    if (!decision.isLaunch()) {
        return decision;
    }
    if (lastLaunchCameUp_ && !endedHungBroker && !relaunchBackoff_.mayLaunch(now)) {
        return HiddenBrokerLaunchDecision::suppress(
            HiddenBrokerLaunchSuppressionReason::launchCooldownActive);
    }
    // The recorded broker, or the lock's holder, is late, not gone, while its process runs and has
    // not been seen hung for long enough (a broker whose work goes on keeps its heartbeat fresh): a
    // broker started now would be refused the lock (or, once the lock is stale, take it from a
    // broker that may still work). A broker that the kernel holds without SIGKILL pending may have
    // cleared its records on SIGTERM, and may still run code; one with SIGKILL pending never does.
    if (brokerPIDAlive || hungBrokers_.heldBrokerRuns() || processes_.heldBroker()) {
        return HiddenBrokerLaunchDecision::suppress(HiddenBrokerLaunchSuppressionReason::brokerProcessAlive);
    }
    // A broker that watches and has not recorded itself (another program holds the database).
    if (const auto watching = processes_.watchingBroker(); watching && watching != endedHungBroker) {
        return HiddenBrokerLaunchDecision::suppress(HiddenBrokerLaunchSuppressionReason::brokerProcessAlive);
    }
    if (!lock) {
        lock = brokerLock_.load(BrokerLock::mainLockID);
    }
    if (lock && lock->brokerPID != endedHungBroker.value_or(0) &&
        keepsAnotherBrokerOut(processes_.brokerProcessState(lock->brokerPID, lock->acquiredAt))) {
        return HiddenBrokerLaunchDecision::suppress(HiddenBrokerLaunchSuppressionReason::brokerProcessAlive);
    }
    if (stopToken.stop_requested() && !endedHungBroker) {
        return decision;  // the helper stops: it starts no broker
    }
    lastLaunchAttemptAt_ = now;
    lastLaunchCameUp_ = false;
    relaunchBackoff_.launched(now);
    RuntimeDiagnosticsLogger::Details details{
        {"missing_broker_seconds",
         std::to_string(static_cast<long long>(now - missingBrokerSince_.value_or(now)))},
    };
    if (state.brokerPID) {
        details.emplace("previous_broker_pid", std::to_string(*state.brokerPID));
        details.emplace("previous_broker_alive", brokerPIDAlive ? "true" : "false");
    }
    if (endedHungBroker) {
        details.emplace("ended_hung_broker_pid", std::to_string(*endedHungBroker));
    }
    try {
        const std::int64_t pid = launcher_.launchHiddenBroker();
        details.emplace("pid", std::to_string(pid));
        logger_->append(
            launchCategory, HealthSeverity::info,
            endedHungBroker
                ? "Started the application as hidden broker in place of the broker that hung."
                : "Started the application as hidden broker: monitoring is on and no broker is alive.",
            details);
    } catch (...) {
        details.emplace("error", localizedDescription(std::current_exception()));
        logger_->append(launchCategory, HealthSeverity::error,
                        "Could not start the application as hidden broker.", details);
    }
    return decision;
}

}  // namespace inkvault
