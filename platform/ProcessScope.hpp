#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "platform/Date.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

/// Which processes of the machine count as the system's own. Whether the helper, a hidden broker or
/// a window runs is asked of a scope, never of every process on the machine: the platform's registry
/// of running applications sees only the user's own session.
class ProcessScope {
  public:
    virtual ~ProcessScope() = default;

    /// Whether the process with this identifier is one of the scope's; false for a process that
    /// cannot be read (ended, or another user's).
    virtual bool includes(pid_t pid) const = 0;

    /// The processes of this user (the real user ID of this process) in the system's table.
    static const ProcessScope& currentUser();
};

/// The processes that run as one user.
class UserProcessScope final : public ProcessScope {
  public:
    explicit UserProcessScope(const ProcessTable& table = ProcessTable::system(), uid_t userID = ::getuid());

    bool includes(pid_t pid) const override;

  private:
    const ProcessTable& table_;
    uid_t userID_;
};

/// Liveness of the processes of one scope. A process is alive while the table lists it, it has not
/// ended (a zombie has) and it is one of the scope's: another user's process, or one that serves
/// another storage root, is not alive here whatever `kill(pid, 0)` says. A process recorded at a
/// time before which it had not started is another one that took over the identifier.
class ScopedProcessLivenessProbe final : public ProcessLivenessProbe {
  public:
    /// How much later than the recorded time a recorded process may seem to have started: the
    /// kernel's boot time is given in whole seconds.
    static constexpr std::chrono::seconds startTimeLeeway{1};

    ScopedProcessLivenessProbe(const ProcessScope& scope, const ProcessTable& table = ProcessTable::system());

    bool isAlive(std::int64_t pid) const override;
    bool isRecordedProcessAlive(std::int64_t pid, std::optional<Date> recordedAt) const override;
    /// Whether the process recorded under `pid` at `recordedAt` is alive as above while its main
    /// thread has ended (`RunningProcess::mainThreadEnded`): one the kernel holds.
    bool runsWithoutMainThread(std::int64_t pid, std::optional<Date> recordedAt) const;
    /// The process as the table shows it, when it is alive as above and ran at `recordedAt`.
    std::optional<RunningProcess> recordedProcess(std::int64_t pid,
                                                  std::optional<Date> recordedAt) const override;

  private:
    std::optional<RunningProcess> runningProcess(std::int64_t pid) const;

    const ProcessScope& scope_;
    const ProcessTable& table_;
};

/// The running applications whose bundle identifier is `bundleIdentifier`, ascending by pid: the
/// processes of `scope` whose executable lies in an application bundle (a ".app" folder) with that
/// identifier in its information file, not terminated, and not run in command-line mode. A process
/// started with the hidden-broker argument is an accessory application, every other one a regular
/// one.
std::vector<RunningApplication> runningApplications(const ProcessTable& table,
                                                    std::string_view bundleIdentifier,
                                                    const ProcessScope& scope);
/// The same, of `processes` (a listing of the table, such as one of the processes whose executable
/// `liesInApplicationBundle`): several questions answered from one reading of the table.
std::vector<RunningApplication> runningApplications(const std::vector<RunningProcess>& processes,
                                                    std::string_view bundleIdentifier,
                                                    const ProcessScope& scope);

}  // namespace inkvault
