#pragma once

#include <cstdint>
#include <optional>

#include "platform/Date.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

/// Whether a process with this identifier runs: the signal-0 probe (`kill(pid, 0)`) succeeds, or
/// fails with EPERM (the process exists but belongs to another user), and it is no zombie
/// (`isZombieProcess`: a thread of it still runs, perhaps not its main thread). Identifiers below 1
/// and beyond the range of `pid_t` name no process.
bool isProcessAlive(std::int64_t pid);

/// The process-liveness test as a seam, so tests can answer for identifiers of their own.
class ProcessLivenessProbe {
  public:
    virtual ~ProcessLivenessProbe() = default;
    virtual bool isAlive(std::int64_t pid) const { return isProcessAlive(pid); }
    /// Whether the process recorded under `pid` at `recordedAt` (a time at which it ran) still runs,
    /// and is not a later process under the same identifier. This probe knows no start times and
    /// answers `isAlive` (`ScopedProcessLivenessProbe` knows them).
    virtual bool isRecordedProcessAlive(std::int64_t pid,
                                        [[maybe_unused]] std::optional<Date> recordedAt) const {
        return isAlive(pid);
    }
    /// The process recorded under `pid` at `recordedAt` as the table shows it, while it runs
    /// (`isRecordedProcessAlive`); nothing once it has ended. This probe knows only that it runs:
    /// the process it gives has its pid and nothing more (`ScopedProcessLivenessProbe` reads the
    /// table, with whether its main thread has ended and whether SIGKILL is pending for it).
    virtual std::optional<RunningProcess> recordedProcess(std::int64_t pid,
                                                          std::optional<Date> recordedAt) const;

    /// The probe of the running system.
    static const ProcessLivenessProbe& system();
};

}  // namespace inkvault
