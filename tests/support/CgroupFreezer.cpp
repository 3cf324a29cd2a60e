/*
 * Builds a control group for tests, moves processes into it, freezes and thaws them by writing the
 * kernel's control files, and dissolves the group on destruction. The factory prefers the v1
 * freezer and turns to v2 only where v1 is not mounted. The flag it stores then decides which file
 * and which words freezing and thawing use. Destruction thaws first, then hands the remaining
 * processes to the parent, then removes the folder.
 */
#include "tests/support/CgroupFreezer.hpp"

#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "tests/support/ControlGroupFiles.hpp"

namespace inkvault::testing {
namespace {

/// The folder of the cgroup v2 hierarchy: the root of a pure v2 system, else the "unified" one of a
/// hybrid one; none without it.
std::optional<std::filesystem::path> version2Root() {
    // Both files must be there: cgroup.subtree_control belongs to v2 alone, so a v1 folder with a
    // cgroup.procs does not pass.
    for (const std::filesystem::path root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        std::error_code error;
        if (std::filesystem::exists(root / "cgroup.procs", error) &&
            std::filesystem::exists(root / "cgroup.subtree_control", error)) {
            return root;
        }
    }
    return std::nullopt;
}

}  // namespace

std::variant<std::unique_ptr<CgroupFreezer>, std::string> CgroupFreezer::make() {
    if (::geteuid() != 0) {
        return std::string("the tests do not run as root");
    }
    // Process id and clock count together keep parallel test runs, and successive groups of one
    // run, from sharing a folder name.
    const std::string name = "inkvault-freezer-" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::error_code error;
    const std::filesystem::path v1 = "/sys/fs/cgroup/freezer";
    if (std::filesystem::exists(v1 / "tasks", error)) {
        auto group = std::unique_ptr<CgroupFreezer>(new CgroupFreezer(v1 / name, v1, true));
        // The object exists before its folder, so on a failure below its destructor removes a
        // folder that was made but lacks the state file.
        if (std::filesystem::create_directory(group->folder_, error) &&
            std::filesystem::exists(group->folder_ / "freezer.state", error)) {
            return group;
        }
        return std::string("cgroup v1 freezer is mounted, but a group could not be made in it");
    }
    if (const auto v2 = version2Root()) {
        auto group = std::unique_ptr<CgroupFreezer>(new CgroupFreezer(*v2 / name, *v2, false));
        if (std::filesystem::create_directory(group->folder_, error) &&
            std::filesystem::exists(group->folder_ / "cgroup.freeze", error)) {
            return group;
        }
        return std::string("cgroup v2 is mounted, but a group with cgroup.freeze could not be made in it");
    }
    return std::string("neither cgroup v1 freezer nor cgroup v2 is available");
}

CgroupFreezer::~CgroupFreezer() {
    (void)thaw();
    // Whatever still runs in it goes back to the parent group, so the group can be removed.
    const auto members = folder_ / "cgroup.procs";
    // The list is read in full before the first move, since each move changes the file.
    std::istringstream pids(readControl(members));
    for (std::string pid; std::getline(pids, pid);) {
        (void)writeControl(parent_ / "cgroup.procs", pid);
    }
    std::error_code ignored;
    // Up to 100 tries 50 ms apart, about 5 seconds: the kernel refuses to remove a group that
    // still has members.
    for (int attempt = 0; attempt < 100 && std::filesystem::exists(folder_, ignored); ++attempt) {
        if (std::filesystem::remove(folder_, ignored)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a process on its way out
    }
}

bool CgroupFreezer::add(pid_t pid) const {
    return writeControl(folder_ / "cgroup.procs", std::to_string(pid));
}

bool CgroupFreezer::freeze(std::chrono::seconds within) const {
    if (!writeControl(folder_ / (version1_ ? "freezer.state" : "cgroup.freeze"),
                      version1_ ? "FROZEN" : "1")) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        // A v1 group can read FREEZING before it reads FROZEN, so the write alone proves nothing;
        // the prefix match skips the trailing newline.
        const bool frozen =
            version1_ ? readControl(folder_ / "freezer.state").starts_with("FROZEN")
                      : readControl(folder_ / "cgroup.events").find("frozen 1") != std::string::npos;
        if (frozen) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a timeout the freeze request still stands until a thaw.
    return false;
}

bool CgroupFreezer::thaw() const {
    return writeControl(folder_ / (version1_ ? "freezer.state" : "cgroup.freeze"),
                        version1_ ? "THAWED" : "0");
}

}  // namespace inkvault::testing
