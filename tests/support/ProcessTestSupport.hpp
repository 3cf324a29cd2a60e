#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

namespace inkvault::testing {

/// The test build's idle program: it waits until a signal ends it. Started with
/// INKVAULT_IDLE_PROCESS_IGNORES_TERM=1 it ignores SIGTERM; with
/// INKVAULT_IDLE_PROCESS_EXIT_DELAY_MS=<n> it exits n milliseconds after SIGTERM. Copied to a
/// test's own path, it stands in for a helper executable, so ending the processes of that path
/// ends nothing else.
std::filesystem::path idleProcessExecutable();

/// Copies the idle program to `destination` (parent folders created) as an executable file.
void installIdleProcess(const std::filesystem::path& destination);

/// How a finished child process ended and what it printed.
struct ProcessOutcome {
    /// The exit status, or minus the signal that ended it.
    int status = -1;
    std::string standardOutput;
    std::string standardError;
};

/// Starts `executable` with `arguments` (after the program path) and this process's environment with
/// `environment` laid over it (an empty value unsets a variable), with the file actions when given;
/// its pid. The caller reaps it. Throws the error of `posix_spawn`.
pid_t spawnProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment = {},
                   const posix_spawn_file_actions_t* actions = nullptr);

/// Runs `executable` with `arguments` (after the program path) and this process's environment with
/// `environment` laid over it (an empty value unsets a variable), collects both outputs and waits
/// for it to end. Standard input reads `standardInput` and then its end (none: /dev/null).
/// `onStandardOutput`, when given, sees the standard output read so far each time more arrives,
/// while the program still runs.
ProcessOutcome runProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment = {},
                          const std::optional<std::string>& standardInput = std::nullopt,
                          const std::function<void(const std::string&)>& onStandardOutput = {});

/// Sends SIGKILL to every process running `executable` (`runningProcessIDs`) until none is left;
/// false when one still runs after 20 s.
bool killProcessesRunning(const std::filesystem::path& executable);

/// Whether the process ignores SIGTERM (its `SigIgn` mask in /proc/<pid>/status).
bool ignoresTerminationSignal(pid_t pid);

/// Whether the process is stopped by a signal (state "T" in /proc/<pid>/stat).
bool isStopped(pid_t pid);

/// How a child process starts besides its program and arguments.
struct ChildProcessSetting {
    /// Exactly these variables; none: this process's environment.
    std::optional<std::map<std::string, std::string>> environment;
    /// Its current folder; none: this process's.
    std::optional<std::filesystem::path> currentDirectory;
    /// The user (and group) it runs as; none: this process's. Changing it needs the privilege to.
    std::optional<uid_t> userID;
};

/// A child of the test process running an executable (with no arguments, or with `arguments` after
/// the program path); killed and reaped when it goes out of scope.
class ChildProcess {
  public:
    explicit ChildProcess(const std::filesystem::path& executable, bool ignoresTermination = false,
                          std::vector<std::string> arguments = {});
    /// Started with the setting; returns once the child runs `executable`.
    ChildProcess(const std::filesystem::path& executable, std::vector<std::string> arguments,
                 const ChildProcessSetting& setting);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

}  // namespace inkvault::testing
