#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/seam/BrokerControl.hpp"
#include "InkvaultApp/seam/RecoveryWork.hpp"
#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/service/ProtectedActionRequestProcessor.hpp"
#include "platform/ApplicationBundle.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/Sleeper.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// What the command line makes of the broker lock before work that needs the recovery folders.
enum class CLIBrokerLockDispositionKind {
    /// Another live process holds the lock with a fresh heartbeat.
    healthyOther,
    /// A lock row whose holder is neither alive with a fresh heartbeat nor gone with a stale one.
    ambiguous,
    /// No lock row, or a stale one whose holder is gone (or names no process).
    available,
};

struct CLIBrokerLockDisposition {
    CLIBrokerLockDispositionKind kind = CLIBrokerLockDispositionKind::available;
    /// The row as read, for `healthyOther` and `ambiguous`.
    std::optional<BrokerLock> lock;

    bool operator==(const CLIBrokerLockDisposition&) const = default;
};

/// The prefixes of the instance identifiers the command line holds the lock under; a new UUID
/// follows each one.
inline constexpr std::string_view cliScanInstancePrefix = "cli-scan-";
inline constexpr std::string_view cliCleanupsInstancePrefix = "cli-cleanups-";
inline constexpr std::string_view cliBrokerInstancePrefix = "cli-broker-";

/// Judges a lock row at `now`: fresh when its heartbeat is at most the broker window old and
/// at most that far ahead (`RuntimeLivenessPolicy::isHeartbeatFresh`); its holder is alive when
/// its pid is at least 1 and the probe says the process recorded when it took the lock still runs
/// (the command line's probe counts only the storage root's own processes).
CLIBrokerLockDisposition brokerLockDisposition(const std::optional<BrokerLock>& lock, Date now,
                                               const ProcessLivenessProbe& liveness);

/// The version the command line writes into a lock it takes: "2.1 (45)", or the one version that is
/// there, or "development".
std::string appVersionDescription(const ApplicationBundle& bundle);

/// The broker lock held by this command-line run for one piece of work. Taking it is refused with
/// "busy_broker" (reason "lock_acquire_failed", with the holder's pid when a row is there); the
/// lock is released (only while the row still names this instance) when the holder ends or
/// `release()` is called, whichever comes first, and a failing release is ignored: the row then
/// turns stale after the broker window.
class CLIHeldBrokerLock {
  public:
    /// `broker` must outlive the holder.
    static CLIHeldBrokerLock acquire(BrokerControl& broker, std::string_view instancePrefix,
                                     std::int64_t processID, std::string_view appVersion, Date now);
    ~CLIHeldBrokerLock();
    CLIHeldBrokerLock(CLIHeldBrokerLock&& other) noexcept;
    CLIHeldBrokerLock& operator=(CLIHeldBrokerLock&&) = delete;
    CLIHeldBrokerLock(const CLIHeldBrokerLock&) = delete;
    CLIHeldBrokerLock& operator=(const CLIHeldBrokerLock&) = delete;

    const std::string& instanceID() const { return instanceID_; }
    /// Deletes the row while it names this instance; at most once, and never throws.
    void release() noexcept;

  private:
    CLIHeldBrokerLock(BrokerControl& broker, std::string instanceID);

    BrokerControl* broker_;
    std::string instanceID_;
    bool held_ = true;
};

/// A new protected-action processor with the given Office hand-off.
using CLIProcessorFactory = std::function<std::shared_ptr<ProtectedActionRequestProcessor>(OpenOfficeFile)>;

/// What the command line's broker work needs besides the store: the clock, the liveness probe, the
/// pause between two polls, the command's stop token and the values written into a lock it takes.
struct CLIBrokerRoutingEnvironment {
    const Clock& clock = SystemClock::shared();
    const ProcessLivenessProbe& liveness = ProcessLivenessProbe::system();
    Sleeper& sleeper;
    std::stop_token stopToken;
    std::int64_t processID = 0;
    std::string appVersion = "development";
    /// How a temporary broker hands a placed recovery file to its Office application.
    OpenOfficeFile openOfficeFile;
    /// Makes the temporary broker's processor; none: the one `RecoveryWork` makes.
    CLIProcessorFactory makeProcessor;
    std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(250);
    /// A watched request `running` for longer than this was left by a process that ended
    /// without settling it, and is put back in the queue.
    std::chrono::seconds staleRunningRequestAge{300};
};

/// The command line's side of the broker: judging the lock, holding it for one piece of work,
/// draining the queue once as a temporary broker and waiting for routed work. Everything runs on
/// the calling thread and blocks. It reaches the store through the broker lock and the request
/// queue only; both must outlive it.
class CLIBrokerRouter {
  public:
    CLIBrokerRouter(BrokerControl& broker, RecoveryWork& recovery, CLIBrokerRoutingEnvironment environment);

    CLIBrokerLockDisposition brokerLockDisposition() const;

    /// Takes the lock for work the command does itself (a scan, processing cleanups): busy with
    /// reason "healthy_broker_lock" or "ambiguous_broker_lock" (and the holder's pid) unless the
    /// lock is available, "lock_acquire_failed" when another instance wins it first.
    CLIHeldBrokerLock holdLockForOwnWork(std::string_view instancePrefix) const;

    /// Drains the whole request queue once under a lock of its own ("cli-broker-"), released on
    /// every way out; a processing error is thrown after the release.
    void runTemporaryBroker() const;

    /// Routes queued work: an ambiguous lock is busy ("ambiguous_broker_lock"); a free one makes
    /// this run the temporary broker; with a live holder the work stays queued for it.
    void routeQueuedWork() const;

    /// Polls until the operation is terminal (returned, also when `failed`) or the request failed
    /// ("protected_action_failed"); "command_cancelled" on a stop request.
    RecoveryOperation waitForRoutedRecoveryOperation(const RecoveryOperation& operation,
                                                     const ProtectedActionRequest& request) const;

    /// Polls until every listed request is completed; the first failed one (oldest first) is
    /// "protected_action_failed"; "command_cancelled" on a stop request.
    void waitForProtectedActionRequest(const std::vector<UUID>& requestIDs) const;

  private:
    /// Between two polls: puts a watched request left running by an ended process back, and when
    /// no other process holds the lock while a watched request is queued, drains the queue here.
    /// A command-line holder never drains the queue, so the wait goes on until it lets go. A broker
    /// holding the lock that hangs (its process runs, its heartbeat has been older than
    /// `RuntimeHangPolicy::brokerHangWindow` for the `RuntimeHangPolicy::hangConfirmation` this wait
    /// watched it) is ended (`BrokerControl::endHungBroker`, asked again at each poll while it leaves
    /// the holder alone: its I/O still moves, or the store refuses writes); the watched
    /// requests it left running go back to the queue and this run drains it. One that cannot be
    /// ended fails the wait ("broker_unresponsive"). Whether it drained the queue (the next poll
    /// needs no pause).
    bool keepWatchedWorkMoving(const std::vector<ProtectedActionRequest>& watched) const;
    /// Ends the lock's holder when this wait has seen it hang for long enough; whether it ended.
    bool endHungHolder(const CLIBrokerLockDisposition& disposition,
                       const std::vector<ProtectedActionRequest>& watched) const;
    /// Sleeps one poll interval; "command_cancelled" when the stop came first.
    void pause() const;
    void throwIfCancelled() const;
    /// Every request of the queue, oldest first.
    std::vector<ProtectedActionRequest> allRequests() const;

    BrokerControl& broker_;
    RecoveryWork& recovery_;
    CLIBrokerRoutingEnvironment environment_;
    /// The lock holder as this wait has seen it.
    mutable HungRuntimeWatch holderHang_{RuntimeHangPolicy::brokerHangWindow};
};

/// "command_cancelled": a wait ended by a stop request.
CLIError commandCancelledError();
/// "protected_action_failed" for a failed request: its error text (or the default) and its id.
CLIError protectedActionFailedError(const ProtectedActionRequest& request);
/// "broker_unresponsive": the broker holding the lock hangs and could not be ended.
CLIError brokerUnresponsiveError(std::int64_t brokerPID);

}  // namespace inkvault
