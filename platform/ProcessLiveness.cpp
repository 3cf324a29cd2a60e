#include "platform/ProcessLiveness.hpp"

#include <cerrno>
#include <limits>

#include <signal.h>
#include <sys/types.h>

#include "platform/ProcessTable.hpp"

namespace inkvault {

bool isProcessAlive(std::int64_t pid) {
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    const auto process = static_cast<pid_t>(pid);
    if (::kill(process, 0) != 0 && errno != EPERM) {
        return false;
    }
    // The signal test succeeds for a zombie too, and for a process whose main thread has ended
    // while another thread runs, which still runs.
    return !isZombieProcess(process);
}

std::optional<RunningProcess> ProcessLivenessProbe::recordedProcess(std::int64_t pid,
                                                                    std::optional<Date> recordedAt) const {
    if (!isRecordedProcessAlive(pid, recordedAt)) {
        return std::nullopt;
    }
    RunningProcess process;
    process.pid = static_cast<pid_t>(pid);
    return process;
}

const ProcessLivenessProbe& ProcessLivenessProbe::system() {
    static const ProcessLivenessProbe probe;
    return probe;
}

}  // namespace inkvault
