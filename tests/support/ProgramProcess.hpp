#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace inkvault::testing {

/// A program started with `arguments` after its path in the test's environment, standard output
/// and error shared with the test. Killed with SIGKILL and reaped when it goes out of scope while it
/// still runs, and killed so by the kernel when the thread that started it ends (the test's process
/// ended by a crash or by the runner's time-out), so that no program of an ended test runs on, holding
/// the runner's output pipe open. Start it on a thread that lives as long as it should.
class ProgramProcess {
  public:
    explicit ProgramProcess(const std::filesystem::path& executable, std::vector<std::string> arguments = {});
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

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
