#include "platform/ProcessScope.hpp"

#include <limits>

#include <unistd.h>

namespace inkvault {

const ProcessScope& ProcessScope::currentUser() {
    static const UserProcessScope scope;
    return scope;
}

UserProcessScope::UserProcessScope(const ProcessTable& table, uid_t userID)
    : table_(table), userID_(userID) {}

bool UserProcessScope::includes(pid_t pid) const {
    return table_.userID(pid) == userID_;
}

ScopedProcessLivenessProbe::ScopedProcessLivenessProbe(const ProcessScope& scope, const ProcessTable& table)
    : scope_(scope), table_(table) {}

std::optional<RunningProcess> ScopedProcessLivenessProbe::runningProcess(std::int64_t pid) const {
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    auto process = table_.process(static_cast<pid_t>(pid));
    if (!process || process->isTerminated || !scope_.includes(process->pid)) {
        return std::nullopt;
    }
    return process;
}

bool ScopedProcessLivenessProbe::isAlive(std::int64_t pid) const {
    return runningProcess(pid).has_value();
}

bool ScopedProcessLivenessProbe::isRecordedProcessAlive(std::int64_t pid,
                                                        std::optional<Date> recordedAt) const {
    const auto process = runningProcess(pid);
    if (!process) {
        return false;
    }
    // A process ran when it was recorded; one that started later only reuses the identifier.
    return !recordedAt || !process->launchDate || !(*process->launchDate > *recordedAt + startTimeLeeway);
}

}  // namespace inkvault
