#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/service/BrokerJudgment.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/Date.hpp"
#include "platform/ExclusiveFileLock.hpp"

namespace inkvault {

/// What the helper asks of the running system about other processes.
class ProcessChecks {
  public:
    virtual ~ProcessChecks() = default;
    /// Whether a process of the helper's own (this user's, serving its storage root) with this
    /// identifier runs.
    virtual bool isProcessAlive(std::int64_t pid) const = 0;
    /// Whether the process recorded under `pid` at `recordedAt` (a time at which it ran) still runs,
    /// and is not a later process under the same identifier; `isProcessAlive` unless overridden.
    virtual bool isRecordedProcessAlive(std::int64_t pid,
                                        [[maybe_unused]] std::optional<Date> recordedAt) const {
        return isProcessAlive(pid);
    }
    /// What the process recorded under `pid` at `recordedAt` can still do (`BrokerProcessState`, the
    /// one judgment of a broker's process): `runs` while `isRecordedProcessAlive`, else `ended`,
    /// unless overridden.
    virtual BrokerProcessState brokerProcessState(std::int64_t pid, std::optional<Date> recordedAt) const {
        return isRecordedProcessAlive(pid, recordedAt) ? BrokerProcessState::runs : BrokerProcessState::ended;
    }
    /// Whether the broker recorded under `pid` at `recordedAt` is known to have ended, without
    /// waiting for its heartbeat to grow old: the helper's own watch its process's end (a pidfd,
    /// `ProcessEndWatch`, which also starts a check at once when it ends) and tell it from that.
    /// False unless overridden.
    virtual bool recordedBrokerEnded([[maybe_unused]] std::int64_t pid,
                                     [[maybe_unused]] std::optional<Date> recordedAt) const {
        return false;
    }
    /// Whether the windowed application (the application of the helper's bundle, in neither
    /// command-line nor hidden-broker mode) runs, its main thread among its threads.
    virtual bool isForegroundAppRunning() const = 0;
    /// A broker of the helper's own (the application in hidden-broker or window mode: the window is
    /// the broker while monitoring is on) whose main thread has ended while another thread still
    /// runs, without SIGKILL pending (`BrokerProcessState::heldByKernel`): it may still run code, and
    /// its own stop may have cleared its records first, so it is found among the running processes.
    /// One with SIGKILL pending never runs again and is not one. Nothing when none runs.
    virtual std::optional<std::int64_t> heldBroker() const = 0;
    /// Whether a process of the helper's own runs the application outside the command line (a
    /// window or a hidden broker, in whatever state): one may be starting and record itself soon.
    /// True unless overridden, which keeps the launch's grace.
    virtual bool applicationRuns() const { return true; }
    /// A broker of the helper's own that holds the storage root's broker watch lock and can still
    /// run (not one with SIGKILL pending, whose lock the next broker takes over): it watches the
    /// recovery folders, also while another program holds the database and it has recorded neither
    /// its lock nor its heartbeat. Nothing when none does.
    virtual std::optional<std::int64_t> watchingBroker() const { return std::nullopt; }
    /// The last beat in the storage root's broker watch lock (`ExclusiveFileLock::lastBeat`), by
    /// whichever process wrote it; nothing when none can be read.
    virtual std::optional<ExclusiveFileLock::Beat> brokerWatchBeat() const { return std::nullopt; }
};

/// Starts the application of the helper's bundle as a hidden broker.
class BrokerLaunching {
  public:
    virtual ~BrokerLaunching() = default;
    /// Starts it, detached; returns its process identifier. Throws, with a description, when it
    /// cannot be started.
    virtual std::int64_t launchHiddenBroker() = 0;
};

/// Ends a broker that hangs (`HungRuntimeEnder` over the helper's store and storage-root scope).
class HungBrokerEnding {
  public:
    virtual ~HungBrokerEnding() = default;
    /// Ends the broker `pid` when, read again right before the signal, it still hangs (by its beat
    /// in the broker watch lock, else by its heartbeat); whether another is to be started in its
    /// place: it has ended, or the kernel holds it with SIGKILL pending, so that it never runs again
    /// (`HungProcessEnding::replaced`).
    virtual bool endHungBroker(std::int64_t pid) = 0;
    /// The broker `pid` has a stale heartbeat that is not yet confirmed: its I/O starts being
    /// watched now (`HungRuntimeEnder::watchIO`).
    virtual void watchBroker(std::int64_t pid) = 0;
    /// Whether a broker that even SIGKILL did not end still runs (`HungRuntimeEnder::heldByKernel`)
    /// and may still run code (no SIGKILL pending): the kernel holds it until its disk answers,
    /// whatever its records say now.
    virtual bool heldBrokerRuns() = 0;
    /// The broker ended last has its replacement started (or its start tried): the ending's hold on
    /// the storage root's process-ending lock may go (`HungProcessEnding::processEndingLock`).
    virtual void replacementStarted() {}
};

/// Keeps a broker alive while monitoring is on: each check reads the settings and the broker's
/// heartbeat, remembers since when no broker has been seen and when it last tried a launch, lets
/// `HiddenBrokerLaunchPolicy` decide and, on `launch`, starts the hidden broker. Every launch and
/// every failed launch is written to the runtime log (category "helper_broker_launch").
///
/// A broker counts as present while its heartbeat is fresh
/// (`RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow`, the window every process applies) and its
/// process is not known to have ended (`ProcessChecks::recordedBrokerEnded`: a broker killed or
/// crashed is missing at once, not once its heartbeat has grown old). The broker
/// has been missing since the first check that found monitoring on and no fresh heartbeat; monitoring off or
/// a fresh heartbeat starts that count afresh. A launch attempt counts whether or not the start succeeded, so
/// a start that does not take is tried once per cooldown; once a broker came up after it (a
/// heartbeat), the next start is held back only by early deaths of started brokers in a row
/// (`RelaunchBackoff`), so a broker that dies soon after its start is replaced at once. When the policy says
/// `launch` while the recorded broker or the holder of the broker lock still runs (a broker whose heartbeat
/// is late because it is busy, or a command-line run that holds the lock for one piece of work), nothing is
/// started: `suppress` with `brokerProcessAlive`. The policy leaves that flag to its caller.
///
/// A broker that hangs is replaced: while monitoring is on, the recorded broker (or, when none is
/// recorded, the broker holding the lock; never a command-line run) whose process runs and whose
/// heartbeat this controller has seen stale past `RuntimeHangPolicy::brokerHangWindow` for
/// `RuntimeHangPolicy::hangConfirmation` (`HungRuntimeWatch`, which has its I/O watched meanwhile)
/// is ended through `HungBrokerEnding`
/// (which leaves it alone while its I/O moves or the store refuses writes), and a broker is started in the
/// same check, without waiting for the launch cooldown; so too for one that even SIGKILL did not end
/// while SIGKILL is pending for it (the kernel holds it, a thread in an uninterruptible wait or a
/// frozen control group, but it never runs again: `BrokerProcessState::cannotRunAgain`), whose
/// locks the new broker takes over. Only one that may still run code keeps another out: one that
/// SIGKILL did not end without SIGKILL pending, or whose main thread has ended
/// (`ProcessChecks::heldBroker`, which a helper started after the ending finds among the running
/// processes): no broker is started while it still runs (`suppress` with `brokerProcessAlive`), and
/// one is started as usual once it has ended. Nor is one started while a broker of the root watches
/// (`ProcessChecks::watchingBroker`): one started while another program held the database records
/// itself only once the database takes its writes.
///
/// The broker that watches is judged without the database too, by its beat in the broker watch
/// lock (`ProcessChecks::brokerWatchBeat`, `WatchingBrokerBeat`), whenever it is not the recorded
/// broker with a fresh heartbeat (and so whether or not it has recorded itself): while monitoring
/// is on, a holder whose process runs (started no later than that beat) and whose beat this
/// controller has seen standing still past `RuntimeHangPolicy::brokerHangWindow` for
/// `RuntimeHangPolicy::hangConfirmation` (a `HungRuntimeWatch` of its own) hangs, and is ended and
/// replaced as above; another program's hold of the database does not excuse it, since the beat
/// needs none. A holder whose lock file names another process (a broker of an older build, which
/// never beats) is not judged by it. With a fresh heartbeat recorded, a check reads only the beat,
/// and the holder only while that beat stands still; a broker that the recorded one replaces that
/// way is not replaced by a start: the recorded broker takes the watch lock at its next tick. Not
/// thread-safe; repository errors pass through (and the check changes nothing).
class HiddenBrokerLaunchController {
  public:
    /// How long the broker must have been missing before the helper starts one while a process of
    /// the application runs (`ProcessChecks::applicationRuns`): time for a windowed application
    /// that is starting, or a broker that is restarting, to record its heartbeat. While none runs
    /// (a log-in, a broker that ended) the broker is started at the first check that misses it.
    static constexpr std::chrono::seconds startupGraceInterval{10};
    /// The time between two launch attempts: a started broker records its first heartbeat within a
    /// few seconds, so a second attempt comes only when the first plainly did not take.
    static constexpr std::chrono::seconds retryCooldownInterval{60};

    HiddenBrokerLaunchController(AppSettingsRepository appSettings, ServiceStateRepository serviceState,
                                 BrokerLockRepository brokerLock, const ProcessChecks& processes,
                                 BrokerLaunching& launcher, HungBrokerEnding& hungBrokers,
                                 std::shared_ptr<RuntimeDiagnosticsLogger> logger, const Clock& clock,
                                 HiddenBrokerLaunchPolicy policy =
                                     HiddenBrokerLaunchPolicy(startupGraceInterval, retryCooldownInterval));

    /// Decides now, launching when the policy says so; returns the decision. Once a stop is
    /// requested through `stopToken`, nothing is launched, except the replacement of a broker that
    /// this check has ended: a process that ended its peer starts the next one before it stops.
    HiddenBrokerLaunchDecision check(std::stop_token stopToken = {});

    const std::optional<Date>& missingBrokerSince() const { return missingBrokerSince_; }
    const std::optional<Date>& lastLaunchAttemptAt() const { return lastLaunchAttemptAt_; }

  private:
    /// Feeds the hang watch with the broker to judge; whether it hangs.
    bool watchForHang(const ServiceState& state, const std::optional<BrokerLock>& lock, bool brokerPIDAlive,
                      Date now);
    /// Feeds the watch of the broker watch lock's holder with its beat, unless it is the recorded
    /// broker with a fresh heartbeat (`brokerFresh`); the holder when it hangs.
    std::optional<std::int64_t> watchingBrokerHangs(const ServiceState& state, bool brokerFresh, Date now);

    AppSettingsRepository appSettings_;
    ServiceStateRepository serviceState_;
    BrokerLockRepository brokerLock_;
    const ProcessChecks& processes_;
    BrokerLaunching& launcher_;
    HungBrokerEnding& hungBrokers_;
    std::shared_ptr<RuntimeDiagnosticsLogger> logger_;
    const Clock& clock_;
    HiddenBrokerLaunchPolicy policy_;
    std::optional<Date> missingBrokerSince_;
    std::optional<Date> lastLaunchAttemptAt_;
    /// Whether a broker came up (it beat) since the last start: then the cooldown no longer
    /// holds the next start back, the early deaths of started brokers in a row do.
    bool lastLaunchCameUp_ = false;
    RelaunchBackoff relaunchBackoff_{RelaunchBackoff::brokerShortLife};
    HungRuntimeWatch brokerHang_{RuntimeHangPolicy::brokerHangWindow};
    /// The watch of the broker watch lock's holder by its beat.
    HungRuntimeWatch watchingBrokerHang_{RuntimeHangPolicy::brokerHangWindow};
    /// The broker whose I/O this check has had sampled already.
    std::optional<std::int64_t> ioWatchedThisCheck_;
};

}  // namespace inkvault
