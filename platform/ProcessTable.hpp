#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/ApplicationBundle.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {

/// One process as the process table shows it.
struct RunningProcess {
    pid_t pid = 0;
    /// The executable's path (`/proc/<pid>/exe`); "<path> (deleted)" when the file was replaced
    /// or removed after the process started.
    std::string executablePath;
    /// The argument vector, program path first (`/proc/<pid>/cmdline`); empty for kernel threads.
    std::vector<std::string> arguments;
    /// When the process started; nothing when the kernel's figures cannot be read.
    std::optional<Date> launchDate;
    /// The process has ended and waits to be reaped (a zombie): its main thread has ended and no
    /// other thread of it runs.
    bool isTerminated = false;
    /// Its main thread has ended while another thread still runs: the process is being ended (a
    /// kill, or its own exit) and the kernel holds it until that thread's wait ends (SIGKILL ends a
    /// thread in an uninterruptible wait for the disk only once the disk answers). It still runs,
    /// with its files and locks, and nothing can end it sooner.
    bool mainThreadEnded = false;
    /// It is stopped (state "T", as by SIGSTOP, or "t", held by a debugger): it runs none of its
    /// work until it is continued.
    bool isStopped = false;
    /// SIGKILL is pending for it (`isKillPending`) while its main thread waits inside the kernel
    /// (state "D": a wait for the disk, a frozen control group) or has ended: it never runs its own
    /// code again and ends once the kernel lets it go, which may take long. Read only for such a
    /// process: any other one with SIGKILL pending ends within moments.
    bool killPending = false;

    bool operator==(const RunningProcess&) const = default;
};

/// Which processes a listing keeps, told from the executable's path alone.
using ExecutableFilter = std::function<bool(std::string_view executablePath)>;

/// The processes of the machine, read from `/proc`. Virtual so that tests can stand in for it.
/// A snapshot without any lock: processes start and end between two calls.
class ProcessTable {
  public:
    virtual ~ProcessTable() = default;

    /// The processes whose executable path can be read (processes of other users usually cannot)
    /// and that `keep` keeps, every one when `keep` is empty; ascending by pid. Of a process that
    /// `keep` drops only the executable's link is read, so a listing of a few programs costs little
    /// more than a look at each process (and at the state of one whose link names nothing, such as
    /// a kernel thread). One whose main thread has ended while another thread runs is listed, read
    /// through that thread, as `process` finds it.
    virtual std::vector<RunningProcess> processes(const ExecutableFilter& keep) const;
    /// Every process whose executable path can be read, ascending by pid.
    std::vector<RunningProcess> allProcesses() const { return processes({}); }
    /// The process with that pid, when it exists and its executable path can be read, also through
    /// a thread that still runs after its main thread has ended (`processDirectory`).
    virtual std::optional<RunningProcess> process(pid_t pid) const;
    /// The real user ID the process runs as (`Uid:` of `/proc/<pid>/status`); nothing when it
    /// cannot be read.
    virtual std::optional<uid_t> userID(pid_t pid) const;
    /// The environment the process was started with (`/proc/<pid>/environ`: what it changes in its
    /// own environment later is not seen); nothing when it cannot be read, as for every process of
    /// another user.
    virtual std::optional<Environment> environment(pid_t pid) const;
    /// The process's current folder (`/proc/<pid>/cwd`); nothing when it cannot be read.
    virtual std::optional<std::filesystem::path> currentDirectory(pid_t pid) const;

    /// The table of this machine.
    static const ProcessTable& system();
};

/// One file of `/proc/<pid>/` (such as "cmdline" or "stat") read whole; nothing when it cannot be
/// opened or read: the process may end between the open and the read.
std::optional<std::string> readProcessFile(pid_t pid, std::string_view entry);

/// Whether the process `pid` has ended and waits to be reaped (a zombie): its main thread has ended
/// and no other thread of it runs. False while any thread of it runs, also once its main thread has
/// ended (`RunningProcess::mainThreadEnded`), and when `/proc` tells nothing of it (it is gone, or
/// `/proc` cannot be read). Every answer to whether a process still runs follows this rule: the
/// signal test (`isProcessAlive`) and the table (`RunningProcess::isTerminated`).
bool isZombieProcess(pid_t pid);

/// Whether SIGKILL is pending for the process `pid`: in the signals pending for the whole process
/// (`ShdPnd` of `/proc/<pid>/status`) or for one of its threads (`SigPnd` of
/// `/proc/<pid>/task/<tid>/status`). Such a process never returns to its own code (SIGKILL ends every
/// thread on its way out of the kernel), so it can neither write nor copy again, however long the
/// kernel still holds it (a thread in an uninterruptible wait, a frozen control group). False when
/// none of it can be read (it has ended, or it is another user's).
bool isKillPending(pid_t pid);

/// The `/proc` folder of what the threads of a process share (its open files, executable,
/// arguments, environment and folder): `/proc/<pid>`, or, once its main thread has ended while
/// another thread still runs (a thread held in the kernel, which SIGKILL ends only when the wait
/// ends), that thread's `/proc/<pid>/task/<tid>`.
std::filesystem::path processDirectory(pid_t pid);

/// The arguments a running process was started with (`/proc/<pid>/cmdline`), the program's own
/// name first; nothing when they cannot be read (the process has ended, or is another user's).
std::optional<std::vector<std::string>> processArguments(pid_t pid);

/// The launch arguments by which a running program of the application bundle tells its mode, as
/// the registry of running applications reads them (exact, whole arguments).
namespace ApplicationLaunchArgument {

/// A run of the command line: a short-lived tool run, never a running application.
inline constexpr std::string_view commandLine = "--inkvault-cli";
/// The hidden broker: an application without windows.
inline constexpr std::string_view hiddenBroker = "--inkvault-broker-hidden";

}  // namespace ApplicationLaunchArgument

/// How a running application presents itself: with windows (`regular`) or without (`accessory`).
enum class ApplicationActivationPolicy { regular, accessory };

/// A running application: a process of an application bundle's executable in one of its
/// application modes.
struct RunningApplication {
    RunningProcess process;
    ApplicationBundle bundle;
    ApplicationActivationPolicy activationPolicy = ApplicationActivationPolicy::regular;
    /// The bundle's display name ("CFBundleName").
    std::optional<std::string> localizedName;
};

}  // namespace inkvault
