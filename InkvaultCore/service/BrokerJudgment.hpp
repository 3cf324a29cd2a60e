#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "InkvaultCore/model/RuntimeHang.hpp"
#include "platform/Date.hpp"
#include "platform/ExclusiveFileLock.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

/// What a broker's process can still do, as the system shows it now: the one judgment of a broker's
/// process that the helper's check, the ender of hung processes, the broker lock's take-over and the
/// command line share.
enum class BrokerProcessState {
    /// No process of the storage root runs under it (it has ended, or a later process took its
    /// identifier).
    ended,
    /// SIGKILL is pending for it (`RunningProcess::killPending`): it never runs its own code again,
    /// so it neither watches, copies, beats nor records anything, however long the kernel still
    /// holds it (a thread in an uninterruptible wait, a frozen control group). Another broker takes
    /// its broker watch lock and its broker lock over and watches in its place.
    cannotRunAgain,
    /// Its main thread has ended while another thread runs, without SIGKILL pending: it may still
    /// run code, so no other broker is started beside it until it has ended.
    heldByKernel,
    /// It runs.
    runs,
};

/// The state of `process` (the recorded one as the table shows it; nothing: it has ended).
BrokerProcessState brokerProcessState(const std::optional<RunningProcess>& process);
/// The state of the process recorded under `pid` at `recordedAt` (a time at which it ran).
BrokerProcessState brokerProcessState(const ProcessLivenessProbe& liveness, std::int64_t pid,
                                      std::optional<Date> recordedAt);

/// Whether a broker in `state` keeps another from watching and from taking its locks: while it runs,
/// or may still run code. One that has ended, or can never run again, does not.
constexpr bool keepsAnotherBrokerOut(BrokerProcessState state) {
    return state == BrokerProcessState::runs || state == BrokerProcessState::heldByKernel;
}

/// The broker that holds the storage root's broker watch lock, as one reading of that lock tells of
/// it without the database, and the one judgment of whether it watches: its pid (the holder of the
/// lock file the path names, `ExclusiveFileLock::holder`), its last beat there
/// (`WatchingBrokerBeat`) and its process, judged as recorded at that beat.
struct WatchingBroker {
    enum class Verdict {
        /// It beats (or never did, as a broker of an older build, which is left to its heartbeat).
        watches,
        /// Its beat has stood still past the broker's hang window (`WatchingBrokerBeat::standsStill`)
        /// while its process ran: it neither watches nor copies, whoever holds the database, and is
        /// ended and replaced.
        standsStill,
        /// SIGKILL is pending for it: it never watches or copies again, and another broker takes its
        /// watch lock over (`ExclusiveFileLock::tryAcquireOrTakeOver`).
        cannotRunAgain,
    };

    std::int64_t pid = 0;
    WatchingBrokerBeat beat;
    BrokerProcessState process = BrokerProcessState::runs;

    Verdict verdict(Date now) const;
    /// How long its beat has stood still, when it does (`Verdict::standsStill`).
    std::optional<Seconds> stillFor(Date now) const;

    /// The holder `pid` of the lock with the lock file's last beat `beat`, its process as `liveness`
    /// shows it; nothing when that process has ended.
    static std::optional<WatchingBroker> of(std::int64_t pid,
                                            const std::optional<ExclusiveFileLock::Beat>& beat,
                                            const ProcessLivenessProbe& liveness);
    /// Reads the lock file `lockFile` through `files` (its holder now and its last beat) and the
    /// holder's process through `liveness`; nothing when no process of the root holds the lock.
    static std::optional<WatchingBroker> read(const std::filesystem::path& lockFile,
                                              const ProcessLivenessProbe& liveness, const FileManager& files);

    bool operator==(const WatchingBroker&) const = default;
};

}  // namespace inkvault
