/*
 * Judges the broker that holds the watch lock from three readings: the lock file's holder, its
 * last beat and the process table. `read` fetches the first two, `of` adds the process's state,
 * and `verdict` weighs state and beat against a given time. A `WatchingBroker` is a snapshot, so
 * asking it again later moves only the clock; a new beat or an ended process shows only after
 * another `read`.
 */
#include "InkvaultCore/service/BrokerJudgment.hpp"

namespace inkvault {

BrokerProcessState brokerProcessState(const std::optional<RunningProcess>& process) {
    if (!process) {
        return BrokerProcessState::ended;
    }
    // Tested before the main thread: a process with SIGKILL pending whose main thread has also
    // ended must come out as `cannotRunAgain`, since `heldByKernel` would keep another broker out.
    if (process->killPending) {
        return BrokerProcessState::cannotRunAgain;
    }
    return process->mainThreadEnded ? BrokerProcessState::heldByKernel : BrokerProcessState::runs;
}

BrokerProcessState brokerProcessState(const ProcessLivenessProbe& liveness, std::int64_t pid,
                                      std::optional<Date> recordedAt) {
    return brokerProcessState(liveness.recordedProcess(pid, recordedAt));
}

WatchingBroker::Verdict WatchingBroker::verdict(Date now) const {
    // A pending SIGKILL outranks the beat, so even a broker that beat a moment ago is not reported
    // as watching.
    if (process == BrokerProcessState::cannotRunAgain) {
        return Verdict::cannotRunAgain;
    }
    return beat.standsStill(now) ? Verdict::standsStill : Verdict::watches;
}

std::optional<Seconds> WatchingBroker::stillFor(Date now) const {
    if (verdict(now) != Verdict::standsStill) {
        return std::nullopt;
    }
    return Seconds(now - *beat.beatAt);
}

std::optional<WatchingBroker> WatchingBroker::of(std::int64_t pid,
                                                 const std::optional<ExclusiveFileLock::Beat>& beat,
                                                 const ProcessLivenessProbe& liveness) {
    const auto watching = WatchingBrokerBeat::of(pid, beat);
    // A process that started after its beat only took the identifier over.
    const auto process = brokerProcessState(liveness, pid, watching.beatAt);
    if (process == BrokerProcessState::ended) {
        return std::nullopt;
    }
    return WatchingBroker{pid, watching, process};
}

std::optional<WatchingBroker> WatchingBroker::read(const std::filesystem::path& lockFile,
                                                   const ProcessLivenessProbe& liveness,
                                                   const FileManager& files) {
    const auto holder = ExclusiveFileLock::holder(lockFile, files);
    if (!holder) {
        return std::nullopt;
    }
    return of(*holder, ExclusiveFileLock::lastBeat(lockFile, files), liveness);
}

}  // namespace inkvault
