#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/model/ServiceState.hpp"
#include "platform/Date.hpp"
#include "platform/ExclusiveFileLock.hpp"
#include "platform/ProcessIO.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {

/// When a broker or helper whose process lives is taken for hung and replaced. A heartbeat is
/// recorded every few seconds only while the process's work goes on (`WorkProgress`), so a process
/// that is stopped, or whose pass or ingest has made no progress for its stall limit
/// (`workStallLimit`, or the longer one a piece of work was given), lets its heartbeat go stale;
/// one that stays stale past the role's hang window, seen so by the same observer for
/// `hangConfirmation`, is ended and another one is started, unless it could not record its
/// heartbeat (the store refuses the writes it needs, or another process holds the database's write
/// lock, so it waits for that one) or its I/O still moves (`ProcessIOWatch`). Once it could record it
/// again, its heartbeat counts as stale only after the whole hang window from then on.
namespace RuntimeHangPolicy {

/// A live broker whose heartbeat is older than this is hung: the broker window every reader applies.
inline constexpr std::chrono::seconds brokerHangWindow =
    RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow;
/// A live helper whose heartbeat is older than this is hung: six missed beats of its heartbeat
/// (`HelperSchedule::heartbeatInterval` asserts it). Shorter than
/// `RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow`, within which the status still counts
/// the helper, so that a version staged while the helper hangs is captured well within 90 s.
inline constexpr std::chrono::seconds helperHangWindow{30};
static_assert(helperHangWindow < RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow,
              "a hung helper is replaced while the status still counts it");
/// How long one observer must have seen the same stale heartbeat of the same process before it
/// ends it: a computer that just woke, or a clock set forward, makes every heartbeat look old
/// until the next beat, which a process that works writes within a few seconds.
inline constexpr std::chrono::seconds hangConfirmation{10};
/// How long a pass or an ingest may go without progress before its process withholds its
/// heartbeat: above the store's busy timeout (`MetadataStore::busyTimeout` asserts it), so waiting
/// for a busy database is no hang.
inline constexpr std::chrono::seconds workStallLimit{20};
/// How long the I/O of a process with a stale heartbeat must stand still before it may be ended
/// (`ProcessIOWatch`). Every replacer starts the I/O watch at its first sight of the stale
/// heartbeat, so a window no longer than the confirmation has passed by the time the hang is
/// confirmed, and the first ask may end the process.
inline constexpr std::chrono::seconds ioQuietWindow = hangConfirmation;
static_assert(ioQuietWindow <= hangConfirmation, "the I/O window runs beside the confirmation");
/// How long a process that is asked to end (SIGTERM) gets before SIGKILL.
inline constexpr std::chrono::seconds terminationGrace{5};
/// How old the heartbeat of a process that is left alone because the disk still works for it
/// (`ProcessIOWatch`: a thread waits on the write-back of its own files while the device writes)
/// may grow before the user is told, with the file it is stuck on: a slow disk is no hang, but a
/// wait that lasts minutes is told as one that the kernel holds is. Long past the time at which a
/// process standing still would have been ended, so that a copy on a disk that is merely slow is
/// never told of, and within the few minutes in which a user would look for a version.
inline constexpr std::chrono::minutes diskWaitWarningAge{5};
static_assert(diskWaitWarningAge >= 4 * (std::max(brokerHangWindow, helperHangWindow) + hangConfirmation),
              "told of only long after a process that stood still would have been ended");
static_assert(diskWaitWarningAge > 2 * workStallLimit + std::max(brokerHangWindow, helperHangWindow),
              "the heartbeat of a work that stalls is withheld, and stale, well before it is told of");

/// The work of `progress` that has gone without progress for longer than its stall limit
/// (`workStallLimit` unless the work was given a longer one), if any: while there is one, the
/// process records no heartbeat.
inline std::optional<WorkProgress::Stall> stalledWork(const WorkProgress& progress) {
    return progress.overdueWork(workStallLimit);
}

}  // namespace RuntimeHangPolicy

/// Whether a process records its heartbeat, by the stall rule (`RuntimeHangPolicy::stalledWork`):
/// withheld while a piece of its work is stalled. Each look tells when that begins or ends, so the
/// process writes it to its runtime log once each time.
class StalledWorkGate {
  public:
    struct Change {
        /// The stall that began; nothing when the work moves on again.
        std::optional<WorkProgress::Stall> stall;
    };

    /// Looks at `progress` now; the change since the last look, if any.
    std::optional<Change> look(const WorkProgress& progress);
    /// Whether the heartbeat may be recorded, as of the last look.
    bool allowsHeartbeat() const { return !withheld_; }
    /// The runtime log's details of a stall: the work and how long it went without progress.
    static std::map<std::string, std::string> details(const WorkProgress::Stall& stall);

  private:
    bool withheld_ = false;
};

/// The I/O of one process as one observer sampled it: the counters of the whole process and of
/// each of its threads, with the threads' states (`FileManager::processIOActivity`), and what the
/// storage root's device has written and how long it was busy (`FileManager::deviceIOCounters`).
struct ProcessIOSample {
    std::optional<ProcessIOCounters> process;
    std::vector<ThreadIOActivity> threads;
    std::optional<DeviceIOCounters> device;

    bool operator==(const ProcessIOSample&) const = default;

    /// The threads that wait inside the kernel (state "D").
    std::vector<ThreadIOActivity> threadsInKernelWait() const;
};

/// One observer's memory of the I/O of processes it may have to end. It judges the work that is
/// stalled, not the whole process, and only by what reaches the disk (`read_bytes`, `write_bytes`);
/// `rchar` and `wchar` never count, since an idle thread reading a pipe or a file of `/proc` moves
/// them. Between two samples (`moved`):
/// - while one or more threads wait inside the kernel (state "D", where a stuck read, write or sync
///   sits, whatever the other threads do), the work is theirs: it moves when one of those threads
///   read or wrote on the disk since the last sample (a thread seen in both), or, when one of them
///   waits on the write-back of its own files (`ThreadIOActivity::waitsOnWriteBack`: a sync), when
///   the storage root's device worked on writes: it wrote, and was busy for at least
///   `slowDiskBusyShare` of the time since the last sample (a thread's write counter is charged
///   when its pages are dirtied, not when the disk writes them, so a sync on a slow disk moves only
///   the device's, and a slow disk working through a sync is busy all along, while a device that
///   only writes another process's heartbeat or journal now and then is idle the rest of the time).
///   The device says nothing of a thread that waits for anything else (a read, a lock): another
///   program that keeps the same disk busy (a backup, a sync client) is no work of it;
/// - while none does, it moves when the whole process read or wrote on the disk.
/// A process may be ended once its work stood still for `quietWindow` as seen by this watch; the
/// first sample of a process starts the count, and so does a clock set back before the count's
/// start. A pure function of its samples and the given times.
class ProcessIOWatch {
  public:
    explicit ProcessIOWatch(std::chrono::seconds quietWindow = RuntimeHangPolicy::ioQuietWindow)
        : quietWindow_(quietWindow) {}

    enum class Verdict {
        /// Its work's I/O moved since the last sample.
        moving,
        /// Still, but not yet for the whole window (or seen for the first time).
        watching,
        /// Still for the whole window.
        still,
    };
    Verdict observe(std::int64_t pid, const ProcessIOSample& sample, Date now);
    /// Forgets the process (it was ended).
    void forget(std::int64_t pid) { samples_.erase(pid); }

    /// Whether the process's work moved from `before` to `after`, sampled `elapsed` later, by the
    /// rules above.
    static bool moved(const ProcessIOSample& before, const ProcessIOSample& after, Seconds elapsed);

    /// The share of the time between two samples that a device must have been busy for its
    /// writes to count as a slow disk's work on a sync.
    static constexpr double slowDiskBusyShare = 0.5;

  private:
    struct Seen {
        ProcessIOSample sample;
        Date sampledAt;
        Date stillSince;
    };
    std::chrono::seconds quietWindow_;
    std::map<std::int64_t, Seen> samples_;
};

/// What the storage root's broker watch lock tells, without the database, of the broker that holds
/// it: its last beat (`ExclusiveFileLock::beat`), which a broker writes when it takes the lock and at
/// every tick while its work goes on (the heartbeat's `StalledWorkGate`), whatever the database does.
/// So a broker that is stopped, or stuck in a system call, lets its beat stand still while another
/// program holds the database too, and whether or not it has recorded itself. A pure rule.
struct WatchingBrokerBeat {
    /// The holder of the watch lock.
    std::int64_t pid = 0;
    /// Its last beat: nothing when the lock file names another process or none, as for a broker of
    /// an older build, which never beats and is never judged by it.
    std::optional<Date> beatAt;

    /// The holder `holder` as the lock file's last beat `beat` tells of it.
    static WatchingBrokerBeat of(std::int64_t holder, const std::optional<ExclusiveFileLock::Beat>& beat) {
        return {holder, beat && beat->pid == holder ? std::optional(beat->at) : std::nullopt};
    }
    /// Whether it has beaten and its beat is older than the broker's hang window (or further than
    /// that ahead of the clock): as a heartbeat that long stale, a sign that it does not respond.
    bool standsStill(Date now) const {
        return beatAt &&
               !RuntimeLivenessPolicy::isHeartbeatFresh(*beatAt, now, RuntimeHangPolicy::brokerHangWindow);
    }

    bool operator==(const WatchingBrokerBeat&) const = default;
};

/// What the next broker does with a candidate whose staging copy was cut short by the ending of
/// the broker that made it: each ending doubles the stall limit its copy is given, and after
/// `setAsideAfterEndings` endings the candidate is set aside (not copied at once, while it stays the
/// same file), so that the other files go on being captured. Set aside means "not now": the file is
/// tried again on its own after a pause that doubles with each try (`retryDelay`), at once when its
/// folder is scanned, and as a new version once it changes; every such try keeps the longest stall
/// limit.
namespace StagingInterruptionPolicy {

inline constexpr int setAsideAfterEndings = 3;
/// The pause before the first try of a candidate that was just set aside.
inline constexpr std::chrono::minutes firstRetryDelay{5};
/// The longest pause between two tries of a candidate set aside.
inline constexpr std::chrono::hours maximumRetryDelay{4};
static_assert(firstRetryDelay < maximumRetryDelay);

/// The stall limit of a copy of a candidate that was cut short `endings` times before.
constexpr std::chrono::seconds stallLimit(int endings) {
    auto limit = std::chrono::seconds(RuntimeHangPolicy::workStallLimit);
    for (int ending = 0; ending < endings && ending < setAsideAfterEndings; ++ending) {
        limit *= 2;
    }
    return limit;
}

/// Whether a candidate cut short `endings` times is set aside.
constexpr bool isSetAside(int endings) {
    return endings >= setAsideAfterEndings;
}

/// The pause before the next try of a candidate set aside, after `tries` tries since it was set
/// aside: `firstRetryDelay`, doubling with each try, at most `maximumRetryDelay`.
constexpr std::chrono::seconds retryDelay(int tries) {
    std::chrono::seconds delay = firstRetryDelay;
    for (int done = 0; done < tries && delay < maximumRetryDelay; ++done) {
        delay *= 2;
    }
    return std::min<std::chrono::seconds>(delay, maximumRetryDelay);
}

}  // namespace StagingInterruptionPolicy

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
    /// Whether the last reading was stale: the process is being watched, confirmed hung or not yet.
    bool seesStaleHeartbeat() const { return staleSince_.has_value(); }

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

/// A replacer's watch over a heartbeat it may have to end (`HungHeartbeatWatch`) that also starts
/// the I/O watch of the process the moment it sees the heartbeat stale: each reading that finds it
/// stale but not yet confirmed calls `watchIO` with its pid (`HungRuntimeEnder::watchIO`), so the
/// I/O's quiet window runs beside the confirmation instead of after it, and a refusal of the store
/// or another process's hold of the write lock is seen while the hang is confirmed.
class HungRuntimeWatch {
  public:
    /// Samples the I/O of the process with this pid.
    using WatchIO = std::function<void(std::int64_t pid)>;

    explicit HungRuntimeWatch(std::chrono::seconds window,
                              std::chrono::seconds confirmation = RuntimeHangPolicy::hangConfirmation)
        : heartbeat_(window, confirmation) {}

    /// `HungHeartbeatWatch::observe`; while stale but not yet hung, `watchIO(*pid)` too.
    bool observe(std::optional<std::int64_t> pid, std::optional<Date> heartbeatAt, bool processRuns, Date now,
                 const WatchIO& watchIO);
    void reset() { heartbeat_.reset(); }
    bool seesStaleHeartbeat() const { return heartbeat_.seesStaleHeartbeat(); }

  private:
    HungHeartbeatWatch heartbeat_;
};

/// When a process that its watcher started (the helper, by the model's keep-alive; a hidden broker
/// that came up, by the helper) may be started again after it was found down. Only repeated early
/// deaths are throttled: one that lived at least its short life since its last launch counts as one
/// that worked, and its relaunch is immediate; so is the first relaunch after one early death. From
/// the second early death in a row on, the relaunch waits `firstDelay`, doubling with each further
/// one up to `maximumDelay`, counted from when the death was noted. A process that was never
/// launched by this watcher may be launched at once.
class RelaunchBackoff {
  public:
    /// The helper's short life: it starts its work over a minute.
    static constexpr std::chrono::seconds helperShortLife{60};
    /// A broker's: one that has watched for ten seconds has worked (it beats once it watches).
    static constexpr std::chrono::seconds brokerShortLife{10};
    static constexpr std::chrono::seconds firstDelay{10};
    static constexpr std::chrono::seconds maximumDelay{300};

    explicit RelaunchBackoff(std::chrono::seconds shortLife) : shortLife_(shortLife) {}

    /// A launch was attempted at `at`.
    void launched(Date at);
    /// The process was found down at `at`; the life that began at the last launch ends here (once).
    void foundDown(Date at);
    /// Early deaths in a row so far.
    int consecutiveShortLives() const { return consecutiveShortLives_; }
    /// How long after the last noted death a relaunch waits.
    std::chrono::seconds delay() const;
    /// Whether a launch may start at `now`.
    bool mayLaunch(Date now) const;

  private:
    std::chrono::seconds shortLife_;
    std::optional<Date> lastLaunchAt_;
    bool lifeEnded_ = true;
    std::optional<Date> lastDeathAt_;
    int consecutiveShortLives_ = 0;
};

}  // namespace inkvault
