/*
 * Answers a helper's questions about the processes around it and starts a hidden broker. A path
 * function derives the application's executable from the helper's own place in the bundle; both
 * classes take such a path as optional, and do without it when it is empty. The checks match that
 * path against the process table to find the application, and ask a liveness probe about single
 * pids. What a broker's end looks like can come from a watch object as well, which the launcher
 * points at each broker it starts and the checks point at the broker they are asked about.
 */
#include "InkvaultMonitor/SystemProcesses.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "platform/ExclusiveFileLock.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/ProcessLaunch.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {
namespace {

/// The argument that selects the application's command-line mode.
constexpr std::string_view commandLineModeArgument = "--inkvault-cli";

// Compares without regard to case, so "Notes.APP" counts as a bundle as much as "Notes.app".
bool isApplicationBundleName(std::string_view name) {
    std::string extension = pathExtension(name);
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can give for bytes above 127.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "app";
}

}  // namespace

// Walks up one folder per layout entry. For
// "/opt/A.app/Contents/Library/LoginItems/H.app/Contents/MacOS/h" the six steps end at
// "/opt/A.app/Contents", whose parent "/opt/A.app" must be a bundle too. The result is not checked
// for existence.
std::optional<std::filesystem::path> enclosingApplicationExecutableURL(
    const std::filesystem::path& helperExecutable) {
    // From the executable up: MacOS, Contents, the helper's bundle, LoginItems, Library, Contents,
    // the application's bundle.
    constexpr std::string_view anyBundle;
    constexpr std::string_view layout[] = {"MacOS",      "Contents", anyBundle,
                                           "LoginItems", "Library",  "Contents"};
    std::string folder = standardizedPath(helperExecutable.string());
    if (!folder.starts_with('/')) {
        return std::nullopt;
    }
    for (const std::string_view expected : layout) {
        folder = deletingLastPathComponent(folder);
        const std::string name = lastPathComponent(folder);
        // The empty entry stands for the helper's bundle, whose name may vary, so only its
        // extension is tested; the other entries must match exactly, case included.
        if (expected.empty() ? !isApplicationBundleName(name) : name != expected) {
            return std::nullopt;
        }
    }
    const std::string applicationBundle = deletingLastPathComponent(folder);
    if (!isApplicationBundleName(lastPathComponent(applicationBundle))) {
        return std::nullopt;
    }
    const std::string_view bundleName = InkvaultBundleConfiguration::appBundleName;
    // Cuts the name at its last dot; without a dot, rfind gives npos and substr keeps the whole
    // name.
    const std::string executableName(bundleName.substr(0, bundleName.rfind('.')));
    return std::filesystem::path(applicationBundle) / "Contents" / "MacOS" / executableName;
}

// The scope, table and file manager are kept as references and the watch as a plain pointer, so
// all of them must outlive this object.
SystemProcessChecks::SystemProcessChecks(std::optional<std::filesystem::path> applicationExecutable,
                                         const ProcessScope& scope, const ProcessTable& table,
                                         std::optional<std::filesystem::path> brokerWatchLockFile,
                                         const FileManager& fileManager, ProcessEndWatch* brokerEnd)
    : applicationExecutable_(std::move(applicationExecutable)),
      scope_(scope),
      table_(table),
      liveness_(scope, table),
      brokerWatchLockFile_(std::move(brokerWatchLockFile)),
      fileManager_(fileManager),
      brokerEnd_(brokerEnd) {}

std::optional<std::int64_t> SystemProcessChecks::watchingBroker() const {
    if (!brokerWatchLockFile_) {
        return std::nullopt;
    }
    const auto holder = ExclusiveFileLock::holder(*brokerWatchLockFile_, fileManager_);
    // The namespace is spelled out because the member function of the same name would otherwise
    // hide the free one. A lock holder has no recorded time to compare, hence the nullopt.
    if (!holder || !keepsAnotherBrokerOut(inkvault::brokerProcessState(liveness_, *holder, std::nullopt))) {
        return std::nullopt;
    }
    return holder;
}

BrokerProcessState SystemProcessChecks::brokerProcessState(std::int64_t pid,
                                                           std::optional<Date> recordedAt) const {
    return inkvault::brokerProcessState(liveness_, pid, recordedAt);
}

// Goes from the cheapest answer to the dearest: the watch, then the pid remembered as ended, then
// the probe. Without a watch it reports no end at all, even for a dead pid.
bool SystemProcessChecks::recordedBrokerEnded(std::int64_t pid, std::optional<Date> recordedAt) const {
    if (!brokerEnd_) {
        return false;
    }
    // The condition tests whether the watch has an answer for this pid, not what the answer is; a
    // "still running" returns from here too.
    if (const auto ended = brokerEnd_->hasEnded(pid)) {
        return *ended;
    }
    if (brokerFoundEnded_ == pid) {
        return true;
    }
    // Looked at before it is watched, so that asking of one that has ended leaves the watch of the
    // broker started since.
    if (!liveness_.isRecordedProcessAlive(pid, recordedAt)) {
        brokerFoundEnded_ = pid;
        return true;
    }
    // Watched from now on, and looked at again: the pidfd names whatever process has the pid by then.
    (void)brokerEnd_->watch(pid);
    // Closes the gap between the first look and the watch. If pid 500 ended in between and went to
    // a newer process, the watch now holds that stranger; its start after `recordedAt` gives it
    // away, and the watch is let go.
    if (!liveness_.isRecordedProcessAlive(pid, recordedAt)) {
        (void)brokerEnd_->watch(std::nullopt);
        brokerFoundEnded_ = pid;
        return true;
    }
    brokerFoundEnded_.reset();
    return false;
}

std::optional<ExclusiveFileLock::Beat> SystemProcessChecks::brokerWatchBeat() const {
    if (!brokerWatchLockFile_) {
        return std::nullopt;
    }
    return ExclusiveFileLock::lastBeat(*brokerWatchLockFile_, fileManager_);
}

bool SystemProcessChecks::isProcessAlive(std::int64_t pid) const {
    return liveness_.isAlive(pid);
}

bool SystemProcessChecks::isRecordedProcessAlive(std::int64_t pid, std::optional<Date> recordedAt) const {
    return liveness_.isRecordedProcessAlive(pid, recordedAt);
}

// Matches by executable path first, then drops ended processes, those outside the scope and those
// in command-line mode. Each process returned has at least one argument, which callers rely on.
std::vector<RunningProcess> SystemProcessChecks::applicationProcesses() const {
    if (!applicationExecutable_) {
        return {};
    }
    std::error_code ignored;
    // Symbolic links are resolved so that the text can equal the path the process table reports.
    // On an error the result is empty, and the check below keeps that from being matched as a
    // path.
    const std::string target = std::filesystem::weakly_canonical(*applicationExecutable_, ignored).string();
    if (target.empty()) {
        return {};
    }
    // The link names a replaced or removed file with this suffix.
    const std::string replaced = target + " (deleted)";
    auto processes = table_.processes(
        [&](std::string_view executable) { return executable == target || executable == replaced; });
    std::erase_if(processes, [&](const RunningProcess& process) {
        const auto& arguments = process.arguments;
        // The empty test must come before the search, which starts at `begin() + 1` to skip the
        // program's own name.
        return process.isTerminated || arguments.empty() || !scope_.includes(process.pid) ||
               std::find(arguments.begin() + 1, arguments.end(), commandLineModeArgument) != arguments.end();
    });
    return processes;
}

// Skipping the first argument is in bounds only because applicationProcesses() leaves out
// processes without arguments.
bool SystemProcessChecks::isForegroundAppRunning() const {
    const std::string_view hiddenBrokerArgument = InkvaultLaunchArgument::brokerHiddenMode;
    const auto processes = applicationProcesses();
    return std::any_of(processes.begin(), processes.end(), [&](const RunningProcess& process) {
        // One whose main thread has ended shows no window.
        return !process.mainThreadEnded && std::find(process.arguments.begin() + 1, process.arguments.end(),
                                                     hiddenBrokerArgument) == process.arguments.end();
    });
}

bool SystemProcessChecks::applicationRuns() const {
    return !applicationProcesses().empty();
}

std::optional<std::int64_t> SystemProcessChecks::heldBroker() const {
    for (const auto& process : applicationProcesses()) {
        if (inkvault::brokerProcessState(process) == BrokerProcessState::heldByKernel) {
            return process.pid;
        }
    }
    return std::nullopt;
}

DetachedBrokerLauncher::DetachedBrokerLauncher(std::optional<std::filesystem::path> applicationExecutable,
                                               ProcessEndWatch* brokerEnd)
    : applicationExecutable_(std::move(applicationExecutable)), brokerEnd_(brokerEnd) {}

std::int64_t DetachedBrokerLauncher::launchHiddenBroker() {
    if (!applicationExecutable_) {
        throw std::runtime_error(
            "The helper does not run from inside an application bundle, so there is no application to "
            "start.");
    }
    const std::int64_t pid = startDetachedProcess(*applicationExecutable_,
                                                  {std::string(InkvaultLaunchArgument::brokerHiddenMode)});
    // Moves the watch to the new pid, so a later recordedBrokerEnded() on the same watch can be
    // answered without probing the process.
    if (brokerEnd_) {
        (void)brokerEnd_->watch(pid);
    }
    return pid;
}

}  // namespace inkvault
