/*
 * Judges from successive readings whether a process or its work has stopped moving, and how long
 * to wait before launching it again. The watches and the backoff keep state between calls and take
 * the current time as an argument, so they depend on being called repeatedly with readings in
 * order. A single bad reading is normally just the start of a count; a verdict needs the condition
 * to last. Clock steps backwards are handled where a count could otherwise begin in the future.
 */
#include "InkvaultCore/model/RuntimeHang.hpp"

#include <algorithm>
#include <iterator>

#include "InkvaultCore/model/ServiceState.hpp"

namespace inkvault {

HungHeartbeatWatch::HungHeartbeatWatch(std::chrono::seconds window, std::chrono::seconds confirmation)
    : window_(window), confirmation_(confirmation) {}

bool HungHeartbeatWatch::observe(std::optional<std::int64_t> pid, std::optional<Date> heartbeatAt,
                                 bool processRuns, Date now) {
    // A missing or non-positive pid, a missing heartbeat or a process that does not run is not a
    // hang, and clears any count under way.
    const bool stale = pid && *pid >= 1 && heartbeatAt && processRuns &&
                       !RuntimeLivenessPolicy::isHeartbeatFresh(*heartbeatAt, now, window_);
    if (!stale) {
        staleSince_.reset();
        return false;
    }
    // The count belongs to one pid and one heartbeat value; a change in either means progress or
    // another process. With a confirmation of 10 seconds, the same stale heartbeat seen at 100,
    // 105 and 110 gives true only at 110.
    if (!staleSince_ || staleSince_->pid != *pid || staleSince_->heartbeatAt != *heartbeatAt ||
        now < staleSince_->firstSeenAt) {
        staleSince_ = StaleReading{*pid, *heartbeatAt, now};
    }
    return Seconds(now - staleSince_->firstSeenAt) >= confirmation_;
}

std::optional<StalledWorkGate::Change> StalledWorkGate::look(const WorkProgress& progress) {
    auto stall = RuntimeHangPolicy::stalledWork(progress);
    // Reports only the edges: a change holding the stall when one begins, and an empty change when
    // it ends. A different stall that follows without a gap reports nothing.
    if (stall.has_value() == withheld_) {
        return std::nullopt;
    }
    withheld_ = stall.has_value();
    return Change{std::move(stall)};
}

std::map<std::string, std::string> StalledWorkGate::details(const WorkProgress::Stall& stall) {
    return {{"work", stall.work},
            {"seconds_without_progress",
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall.duration).count())}};
}

bool HungRuntimeWatch::observe(std::optional<std::int64_t> pid, std::optional<Date> heartbeatAt,
                               bool processRuns, Date now, const WatchIO& watchIO) {
    const bool hung = heartbeat_.observe(pid, heartbeatAt, processRuns, now);
    // `observe` must run first, as it refreshes the stale reading asked about here. The pid is
    // dereferenced unchecked, so `seesStaleHeartbeat` may be true only while a reading with a pid
    // is held.
    if (!hung && heartbeat_.seesStaleHeartbeat() && watchIO) {
        watchIO(*pid);
    }
    return hung;
}

std::vector<ThreadIOActivity> ProcessIOSample::threadsInKernelWait() const {
    std::vector<ThreadIOActivity> waiting;
    std::copy_if(threads.begin(), threads.end(), std::back_inserter(waiting),
                 [](const ThreadIOActivity& thread) { return thread.waitsInKernel; });
    return waiting;
}

namespace {

/// Whether two readings of disk counters both exist and differ in what reached the disk.
bool diskIOMoved(const std::optional<ProcessIOCounters>& before,
                 const std::optional<ProcessIOCounters>& after) {
    return before && after &&
           (before->readBytes != after->readBytes || before->writtenBytes != after->writtenBytes);
}

}  // namespace

bool ProcessIOWatch::moved(const ProcessIOSample& before, const ProcessIOSample& after, Seconds elapsed) {
    const auto waiting = after.threadsInKernelWait();
    // Process-wide counters decide only when no thread waits in the kernel. Otherwise, reads and
    // writes by other threads would hide one that is stuck.
    if (waiting.empty()) {
        return diskIOMoved(before.process, after.process);
    }
    const bool waitsOnWriteBack =
        std::any_of(waiting.begin(), waiting.end(),
                    [](const ThreadIOActivity& thread) { return thread.waitsOnWriteBack(); });
    // A thread waiting on write-back may show no bytes of its own while the disk works for it, so
    // the device's counters stand in. Without the elapsed test, two samples at the same instant
    // would meet the busy share with 0 >= 0.
    if (waitsOnWriteBack && before.device && after.device &&
        before.device->sectorsWritten != after.device->sectorsWritten && elapsed > Seconds(0) &&
        Seconds(after.device->busyTime - before.device->busyTime) >= slowDiskBusyShare * elapsed) {
        return true;
    }
    // One moving thread is enough. A waiting thread absent from the earlier sample has nothing to
    // compare with and does not count.
    return std::any_of(waiting.begin(), waiting.end(), [&](const ThreadIOActivity& thread) {
        const auto earlier = std::find_if(before.threads.begin(), before.threads.end(),
                                          [&](const auto& seen) { return seen.threadID == thread.threadID; });
        return earlier != before.threads.end() && diskIOMoved(earlier->counters, thread.counters);
    });
}

ProcessIOWatch::Verdict ProcessIOWatch::observe(std::int64_t pid, const ProcessIOSample& sample, Date now) {
    const auto found = samples_.find(pid);
    if (found == samples_.end()) {
        // The first sample is only a baseline, from which the quiet time starts.
        samples_.emplace(pid, Seen{sample, now, now});
        return Verdict::watching;
    }
    Seen& seen = found->second;
    const bool ioMoved = moved(seen.sample, sample, Seconds(now - seen.sampledAt));
    // The sample is replaced on every call, but `stillSince` moves only on progress or a clock
    // step, so quiet time adds up across calls.
    seen.sample = sample;
    seen.sampledAt = now;
    // A count that began in the future (the clock was set back) begins again now.
    if (ioMoved || now < seen.stillSince) {
        seen.stillSince = now;
        return ioMoved ? Verdict::moving : Verdict::watching;
    }
    return Seconds(now - seen.stillSince) >= quietWindow_ ? Verdict::still : Verdict::watching;
}

void RelaunchBackoff::launched(Date at) {
    lastLaunchAt_ = at;
    lifeEnded_ = false;
}

void RelaunchBackoff::foundDown(Date at) {
    // Each launch counts for at most one death, however often the process is found down before the
    // next `launched`.
    if (lifeEnded_ || !lastLaunchAt_) {
        return;
    }
    lifeEnded_ = true;
    lastDeathAt_ = at;
    if (Seconds(at - *lastLaunchAt_) < shortLife_) {
        ++consecutiveShortLives_;
    } else {
        consecutiveShortLives_ = 0;
    }
}

std::chrono::seconds RelaunchBackoff::delay() const {
    if (consecutiveShortLives_ <= 1) {
        return std::chrono::seconds(0);
    }
    // Two short lives in a row give `firstDelay`, three give twice that and four give four times,
    // up to `maximumDelay`. Stopping the loop at the maximum also keeps a long series from
    // overflowing.
    std::chrono::seconds delay = firstDelay;
    for (int death = 2; death < consecutiveShortLives_ && delay < maximumDelay; ++death) {
        delay *= 2;
    }
    return std::min(delay, maximumDelay);
}

bool RelaunchBackoff::mayLaunch(Date now) const {
    // A single short life gives no delay, so the first relaunch is immediate.
    if (!lastDeathAt_ || delay() == std::chrono::seconds(0)) {
        return true;
    }
    // A death noted in the future (the clock was set back) holds nothing back.
    return Seconds(now - *lastDeathAt_) >= delay() || now < *lastDeathAt_;
}

}  // namespace inkvault
