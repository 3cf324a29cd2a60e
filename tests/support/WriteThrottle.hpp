#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <sys/types.h>

namespace inkvault::testing {

/// A control group that limits the disk writes of the processes put into it (cgroup v1 blkio
/// `throttle.write_bps_device`, else v2 `io.max`) on the disk that holds a given folder, removed
/// when it goes. A sync or a write-back that such a process starts goes at the group's speed, while
/// its buffered writes go on into the page cache.
class WriteThrottle {
  public:
    /// The group, or why this machine offers none (it needs root and one of the two controllers).
    static std::variant<std::unique_ptr<WriteThrottle>, std::string> make(const std::filesystem::path& path,
                                                                          std::uint64_t bytesPerSecond);
    ~WriteThrottle();
    WriteThrottle(const WriteThrottle&) = delete;
    WriteThrottle& operator=(const WriteThrottle&) = delete;

    /// Puts the process into the group; whether it could.
    bool add(pid_t pid) const;
    /// The group's list of processes: a process that writes its own pid there joins the group (a
    /// shell before it starts the program to throttle, say).
    std::filesystem::path membersFile() const { return folder_ / "cgroup.procs"; }
    /// Sets the group's limit anew: `bytesPerSecond`, or none for 0.
    bool setLimit(std::uint64_t bytesPerSecond) const;

  private:
    WriteThrottle(std::filesystem::path folder, std::filesystem::path parent, std::string disk)
        : folder_(std::move(folder)), parent_(std::move(parent)), disk_(std::move(disk)) {}

    std::filesystem::path folder_;
    std::filesystem::path parent_;
    std::string disk_;
};

}  // namespace inkvault::testing
