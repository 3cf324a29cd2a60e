#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <sys/types.h>

namespace inkvault::testing {

/// A control group that freezes the processes put into it, as a disk or mount that does not answer
/// holds a process inside the kernel: cgroup v1 `freezer.state`, else v2 `cgroup.freeze`. Thawed
/// and removed when it goes. Under v1 a frozen process shows the state "D" and a SIGKILL sent to it
/// stays pending until the thaw (`keepsKillPending`); under v2 a SIGKILL ends a frozen process.
class CgroupFreezer {
  public:
    /// The group, or why this machine offers none (it needs root and one of the two freezers).
    static std::variant<std::unique_ptr<CgroupFreezer>, std::string> make();
    ~CgroupFreezer();
    CgroupFreezer(const CgroupFreezer&) = delete;
    CgroupFreezer& operator=(const CgroupFreezer&) = delete;

    /// Puts the process, with all its threads, into the group; whether it could.
    bool add(pid_t pid) const;
    /// Freezes the group and waits until the system says it is frozen; whether it is.
    bool freeze(std::chrono::seconds within = std::chrono::seconds(30)) const;
    /// Thaws the group; whether it could.
    bool thaw() const;
    /// Whether SIGKILL stays pending for a frozen process (v1) rather than ending it (v2).
    bool keepsKillPending() const { return version1_; }

  private:
    CgroupFreezer(std::filesystem::path folder, std::filesystem::path parent, bool version1)
        : folder_(std::move(folder)), parent_(std::move(parent)), version1_(version1) {}

    std::filesystem::path folder_;
    std::filesystem::path parent_;
    bool version1_;
};

}  // namespace inkvault::testing
