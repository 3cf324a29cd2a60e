#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/Date.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {

/// When a broker or helper whose process lives is taken for hung and replaced. A heartbeat is
/// recorded every 5 s only while the process's work goes on (`WorkProgress`), so a process that is
/// stopped, or whose pass or ingest has made no progress for `workStallLimit`, lets its heartbeat
/// go stale; one that stays stale past the role's hang window, seen so by the same observer for
/// `hangConfirmation`, is ended and another one is started.
namespace RuntimeHangPolicy {

/// A live broker whose heartbeat is older than this is hung: the broker window every reader applies.
inline constexpr std::chrono::seconds brokerHangWindow{20};
/// A live helper whose heartbeat is older than this is hung: six missed beats of its 5 s heartbeat.
/// Shorter than the 75 s within which the status still counts the helper, so that a version
/// staged while the helper hangs is captured well within 90 s.
inline constexpr std::chrono::seconds helperHangWindow{30};
/// How long one observer must have seen the same stale heartbeat of the same process before it
/// ends it: a computer that just woke, or a clock set forward, makes every heartbeat look old
/// until the next beat, which a process that works writes within 5 s.
inline constexpr std::chrono::seconds hangConfirmation{10};
/// How long a pass or an ingest may go without progress before its process withholds its
/// heartbeat: above the store's 15 s busy timeout, so waiting for a busy database is no hang.
inline constexpr std::chrono::seconds workStallLimit{20};
/// How long a process that is asked to end (SIGTERM) gets before SIGKILL.
inline constexpr std::chrono::seconds terminationGrace{5};

/// The work of `progress` that has gone without progress for longer than `workStallLimit`, if
/// any: while there is one, the process records no heartbeat.
inline std::optional<WorkProgress::Stall> stalledWork(const WorkProgress& progress) {
    auto stall = progress.longestStall();
    if (stall && stall->duration > workStallLimit) {
        return stall;
    }
    return std::nullopt;
}

}  // namespace RuntimeHangPolicy

/// One observer's watch over a heartbeat it may have to end. Fed each reading (the recorded pid,
/// its heartbeat time, whether the process runs), it answers whether the process is hung: it runs,
/// its heartbeat is older than the window (or more than the window ahead of the clock), and this
/// watch saw the same pid with the same heartbeat stale at least `confirmation` earlier. Any other
/// reading starts the count afresh. A pure function of its readings and the given times.
class HungHeartbeatWatch {
  public:
    explicit HungHeartbeatWatch(std::chrono::seconds window,
                                std::chrono::seconds confirmation = RuntimeHangPolicy::hangConfirmation);

    bool observe(std::optional<std::int64_t> pid, std::optional<Date> heartbeatAt, bool processRuns,
                 Date now);
    /// Forgets what it saw (the process was ended, or the watch is no longer wanted).
    void reset() { staleSince_.reset(); }

  private:
    struct StaleReading {
        std::int64_t pid;
        Date heartbeatAt;
        Date firstSeenAt;
    };

    std::chrono::seconds window_;
    std::chrono::seconds confirmation_;
    std::optional<StaleReading> staleSince_;
};

/// When the helper may be started again after it was found down. Only repeated early deaths are
/// throttled: a helper that lived at least `shortLife` since its last launch counts as one that
/// worked, and its relaunch is immediate; so is the first relaunch after one early death. From the
/// second early death in a row on, the relaunch waits `firstDelay`, doubling with each further
/// one up to `maximumDelay`, counted from when the death was noted. A helper that was never
/// launched by this watcher may be launched at once.
class HelperRelaunchBackoff {
  public:
    static constexpr std::chrono::seconds shortLife{60};
    static constexpr std::chrono::seconds firstDelay{10};
    static constexpr std::chrono::seconds maximumDelay{300};

    /// A launch was attempted at `at`.
    void launched(Date at);
    /// The helper was found down at `at`; the life that began at the last launch ends here (once).
    void foundDown(Date at);
    /// Early deaths in a row so far.
    int consecutiveShortLives() const { return consecutiveShortLives_; }
    /// How long after the last noted death a relaunch waits.
    std::chrono::seconds delay() const;
    /// Whether a launch may start at `now`.
    bool mayLaunch(Date now) const;

  private:
    std::optional<Date> lastLaunchAt_;
    bool lifeEnded_ = true;
    std::optional<Date> lastDeathAt_;
    int consecutiveShortLives_ = 0;
};

}  // namespace inkvault
