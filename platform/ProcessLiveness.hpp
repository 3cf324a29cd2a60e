#pragma once

#include <cstdint>

namespace inkvault {

/// Whether a process with this identifier exists: the signal-0 probe (`kill(pid, 0)`) succeeds, or
/// fails with EPERM (the process exists but belongs to another user). Identifiers below 1 and
/// beyond the range of `pid_t` name no process.
bool isProcessAlive(std::int64_t pid);

/// The process-liveness test as a seam, so tests can answer for identifiers of their own.
class ProcessLivenessProbe {
  public:
    virtual ~ProcessLivenessProbe() = default;
    virtual bool isAlive(std::int64_t pid) const { return isProcessAlive(pid); }

    /// The probe of the running system.
    static const ProcessLivenessProbe& system();
};

}  // namespace inkvault
