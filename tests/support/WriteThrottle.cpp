/*
 * Slows the disk writes of chosen processes by means of a control group with a limit in bytes per
 * second on one disk. `make` finds the disk behind a folder, requires root, and uses cgroup v1
 * where its blkio throttle file exists, else v2; a failure comes back as a text. The object keeps
 * the group's folder, its parent and the disk number, which `setLimit` and the destructor use
 * again.
 */
#include "tests/support/WriteThrottle.hpp"

#include <fstream>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/support/ControlGroupFiles.hpp"

namespace inkvault::testing {
namespace {

/// The whole disk that holds `path` ("major:minor"): the device of its file system, or the disk of
/// that partition.
std::optional<std::string> diskOf(const std::filesystem::path& path) {
    struct stat status {};
    // Major number 0 marks file systems with no block device of their own, such as tmpfs.
    if (::stat(path.c_str(), &status) != 0 || major(status.st_dev) == 0) {
        return std::nullopt;
    }
    const std::string device =
        std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
    const std::filesystem::path block = "/sys/dev/block/" + device;
    if (!std::filesystem::exists(block / "partition")) {
        return device;
    }
    // Limits apply to whole disks. The sysfs entry of a partition lies inside that of its disk, so
    // for 8:1 the parent's `dev` file would read 8:0.
    std::ifstream parent(block / ".." / "dev");
    std::string disk;
    return std::getline(parent, disk) ? std::optional(disk) : std::nullopt;
}

}  // namespace

std::variant<std::unique_ptr<WriteThrottle>, std::string> WriteThrottle::make(
    const std::filesystem::path& path, std::uint64_t bytesPerSecond) {
    const auto disk = diskOf(path);
    if (!disk) {
        return std::string("the folder lies on no block device");
    }
    if (::geteuid() != 0) {
        return std::string("the tests do not run as root");
    }
    // The pid keeps the groups of test processes that run at the same time apart.
    const std::string name = "inkvault-test-" + std::to_string(::getpid());
    const std::filesystem::path v1 = "/sys/fs/cgroup/blkio";
    if (std::filesystem::exists(v1 / "blkio.throttle.write_bps_device")) {
        // The object exists before its folder does, so if a later step fails, its destructor
        // removes what was made.
        auto group = std::unique_ptr<WriteThrottle>(new WriteThrottle(v1 / name, v1, *disk));
        std::error_code error;
        if (std::filesystem::create_directory(group->folder_, error) &&
            writeControl(group->folder_ / "blkio.throttle.write_bps_device",
                         *disk + " " + std::to_string(bytesPerSecond))) {
            return group;
        }
        return "cgroup v1 blkio is mounted, but a throttled group could not be made for " + *disk;
    }
    const std::filesystem::path v2 = "/sys/fs/cgroup";
    std::ifstream controllers(v2 / "cgroup.controllers");
    std::string available;
    // Without a v2 hierarchy the file cannot be read, `available` stays empty and the last message
    // is returned.
    std::getline(controllers, available);
    if (available.find("io") != std::string::npos) {
        auto group = std::unique_ptr<WriteThrottle>(new WriteThrottle(v2 / name, v2, *disk));
        std::error_code error;
        (void)writeControl(v2 / "cgroup.subtree_control", "+io");
        // A child group has an `io.max` only if its parent's `cgroup.subtree_control` lists io,
        // hence the write above. Its result can be ignored because a failure shows up here.
        if (std::filesystem::create_directory(group->folder_, error) &&
            writeControl(group->folder_ / "io.max", *disk + " wbps=" + std::to_string(bytesPerSecond))) {
            return group;
        }
        return "cgroup v2 offers io, but a group with io.max could not be made for " + *disk;
    }
    return std::string("neither cgroup v1 blkio nor cgroup v2 io is available");
}

WriteThrottle::~WriteThrottle() {
    // Whatever still runs in it goes back to the parent group, so the group can be removed.
    std::ifstream members(folder_ / "cgroup.procs");
    // The kernel moves one process per write, so the pids go over one at a time.
    for (std::string pid; std::getline(members, pid);) {
        (void)writeControl(parent_ / "cgroup.procs", pid);
    }
    std::error_code ignored;
    // Control files cannot be deleted singly; removing the bare folder removes the group, which is
    // why this is not remove_all.
    std::filesystem::remove(folder_, ignored);
}

bool WriteThrottle::add(pid_t pid) const {
    return writeControl(membersFile(), std::to_string(pid));
}

bool WriteThrottle::setLimit(std::uint64_t bytesPerSecond) const {
    // The parent's name tells the versions apart: `make` passes a folder ending in "blkio" for v1
    // and in "cgroup" for v2.
    if (parent_.filename() == "blkio") {
        return writeControl(folder_ / "blkio.throttle.write_bps_device",
                            disk_ + " " + std::to_string(bytesPerSecond));
    }
    // v1 drops the limit when given 0, but v2 wants the word "max": disk 8:0 gets "8:0
    // wbps=1048576" for 1 MiB per second and "8:0 wbps=max" for 0.
    return writeControl(folder_ / "io.max",
                        disk_ + " wbps=" + (bytesPerSecond == 0 ? "max" : std::to_string(bytesPerSecond)));
}

}  // namespace inkvault::testing
