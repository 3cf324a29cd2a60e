#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <sys/types.h>

namespace inkvault::testing {

/// The helper executable of this build.
std::filesystem::path monitorExecutable();

/// A helper process started with no arguments in the test's environment (its storage root is
/// `INKVAULT_STORAGE_ROOT`), standard output and error shared with the test. Killed with SIGKILL and
/// reaped when it goes out of scope while it still runs.
class MonitorProcess {
  public:
    explicit MonitorProcess(const std::filesystem::path& executable = monitorExecutable());
    ~MonitorProcess();
    MonitorProcess(const MonitorProcess&) = delete;
    MonitorProcess& operator=(const MonitorProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signalNumber) const;
    /// SIGKILL, then waits until it has ended.
    void kill();

    /// Whether it still runs (reaping it when it has ended).
    bool isRunning();
    /// The exit status once it has ended (128 + the signal's number when a signal ended it); nothing
    /// when it still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

}  // namespace inkvault::testing
