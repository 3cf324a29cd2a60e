/*
 * Decides which processes belong to a user and answers questions about liveness and running
 * applications for those alone. The process table supplies the facts and a scope filters them. The
 * probe's answers build on each other: runningProcess checks range, state and scope,
 * recordedProcess adds the start time, and the yes-or-no methods are derived from these two.
 * Scopes and probes keep references, so the table and scope given to them must outlive them.
 */
#include "platform/ProcessScope.hpp"

#include <algorithm>
#include <limits>

#include <unistd.h>

namespace inkvault {

// Built on the first call with the default arguments, so the real user ID is read once and kept
// from then on.
const ProcessScope& ProcessScope::currentUser() {
    static const UserProcessScope scope;
    return scope;
}

UserProcessScope::UserProcessScope(const ProcessTable& table, uid_t userID)
    : table_(table), userID_(userID) {}

bool UserProcessScope::includes(pid_t pid) const {
    // A process whose owner cannot be read gives an empty optional, which equals no user ID, so it
    // is left out.
    return table_.userID(pid) == userID_;
}

ScopedProcessLivenessProbe::ScopedProcessLivenessProbe(const ProcessScope& scope, const ProcessTable& table)
    : scope_(scope), table_(table) {}

std::optional<RunningProcess> ScopedProcessLivenessProbe::runningProcess(std::int64_t pid) const {
    // Checked before the cast, which would otherwise turn 4294967297 into pid 1 where pid_t has 32
    // bits.
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    auto process = table_.process(static_cast<pid_t>(pid));
    // The table also gives nothing when the executable's link cannot be read, so such a process
    // does not count as alive.
    if (!process || process->isTerminated || !scope_.includes(process->pid)) {
        return std::nullopt;
    }
    return process;
}

bool ScopedProcessLivenessProbe::isAlive(std::int64_t pid) const {
    return runningProcess(pid).has_value();
}

std::optional<RunningProcess> ScopedProcessLivenessProbe::recordedProcess(std::int64_t pid,
                                                                          std::optional<Date> recordedAt) const {
    // With a recorded time of 100 s, a launch at 101 s is still accepted and one at 101.5 s is
    // not. If either time is unknown the comparison is skipped and the running process is
    // accepted.
    auto process = runningProcess(pid);
    // A process ran when it was recorded; one that started later only reuses the identifier.
    if (process && recordedAt && process->launchDate && *process->launchDate > *recordedAt + startTimeLeeway) {
        return std::nullopt;
    }
    return process;
}

bool ScopedProcessLivenessProbe::isRecordedProcessAlive(std::int64_t pid,
                                                        std::optional<Date> recordedAt) const {
    return recordedProcess(pid, recordedAt).has_value();
}

bool ScopedProcessLivenessProbe::runsWithoutMainThread(std::int64_t pid, std::optional<Date> recordedAt) const {
    const auto process = recordedProcess(pid, recordedAt);
    // Such a process gets this far because the table marks it as terminated only when none of its
    // threads runs.
    return process && process->mainThreadEnded;
}

std::vector<RunningApplication> runningApplications(const ProcessTable& table,
                                                    std::string_view bundleIdentifier,
                                                    const ProcessScope& scope) {
    // The table applies this filter to the executable's path before it reads arguments and status,
    // which spares those reads for all other processes.
    return runningApplications(
        table.processes([](std::string_view executable) { return liesInApplicationBundle(executable); }),
        bundleIdentifier, scope);
}

std::vector<RunningApplication> runningApplications(const std::vector<RunningProcess>& processes,
                                                    std::string_view bundleIdentifier,
                                                    const ProcessScope& scope) {
    std::vector<RunningApplication> applications;
    for (const auto& process : processes) {
        const auto& arguments = process.arguments;
        // Matches a whole argument at any position, the program's own name included.
        const bool commandLineRun = std::find(arguments.begin(), arguments.end(),
                                              ApplicationLaunchArgument::commandLine) != arguments.end();
        if (process.isTerminated || commandLineRun) {
            continue;
        }
        // Only an executable inside a bundle's Contents/MacOS folder has an information file to read.
        ApplicationBundle bundle = ApplicationBundle::forExecutable(process.executablePath);
        if (!bundle.isApplicationBundle() || bundle.bundleIdentifier() != bundleIdentifier ||
            !scope.includes(process.pid)) {
            continue;
        }
        const bool hidden = std::find(arguments.begin(), arguments.end(),
                                      ApplicationLaunchArgument::hiddenBroker) != arguments.end();
        // Must be read before the next statement moves the bundle away.
        auto localizedName = bundle.infoDictionaryString(ApplicationBundle::nameKey);
        applications.push_back(RunningApplication{
            process, std::move(bundle),
            hidden ? ApplicationActivationPolicy::accessory : ApplicationActivationPolicy::regular,
            std::move(localizedName)});
    }
    // The caller's list may be in any order, so the promised order by pid is made here.
    std::sort(applications.begin(), applications.end(),
              [](const auto& a, const auto& b) { return a.process.pid < b.process.pid; });
    return applications;
}

}  // namespace inkvault
