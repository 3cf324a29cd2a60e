#include "InkvaultMonitor/SystemProcesses.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "platform/LoginItem.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/ProcessLaunch.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {
namespace {

/// The argument that selects the application's command-line mode.
constexpr std::string_view commandLineModeArgument = "--inkvault-cli";

bool isApplicationBundleName(std::string_view name) {
    std::string extension = pathExtension(name);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "app";
}

}  // namespace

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
        if (expected.empty() ? !isApplicationBundleName(name) : name != expected) {
            return std::nullopt;
        }
    }
    const std::string applicationBundle = deletingLastPathComponent(folder);
    if (!isApplicationBundleName(lastPathComponent(applicationBundle))) {
        return std::nullopt;
    }
    const std::string_view bundleName = InkvaultBundleConfiguration::appBundleName;
    const std::string executableName(bundleName.substr(0, bundleName.rfind('.')));
    return std::filesystem::path(applicationBundle) / "Contents" / "MacOS" / executableName;
}

SystemProcessChecks::SystemProcessChecks(std::optional<std::filesystem::path> applicationExecutable,
                                         const ProcessScope& scope, const ProcessTable& table)
    : applicationExecutable_(std::move(applicationExecutable)), scope_(scope), liveness_(scope, table) {}

bool SystemProcessChecks::isProcessAlive(std::int64_t pid) const {
    return liveness_.isAlive(pid);
}

bool SystemProcessChecks::isRecordedProcessAlive(std::int64_t pid, std::optional<Date> recordedAt) const {
    return liveness_.isRecordedProcessAlive(pid, recordedAt);
}

bool SystemProcessChecks::isForegroundAppRunning() const {
    if (!applicationExecutable_) {
        return false;
    }
    const std::string_view hiddenBrokerArgument = InkvaultLaunchArgument::brokerHiddenMode;
    for (const pid_t pid : runningProcessIDs(*applicationExecutable_)) {
        if (!scope_.includes(pid)) {
            continue;  // another user's, or a window of another storage root
        }
        const auto arguments = processArguments(pid);
        if (!arguments || arguments->empty()) {
            continue;  // ended meanwhile
        }
        const bool otherMode =
            std::any_of(arguments->begin() + 1, arguments->end(), [&](const std::string& argument) {
                return argument == commandLineModeArgument || argument == hiddenBrokerArgument;
            });
        if (!otherMode) {
            return true;
        }
    }
    return false;
}

DetachedBrokerLauncher::DetachedBrokerLauncher(std::optional<std::filesystem::path> applicationExecutable)
    : applicationExecutable_(std::move(applicationExecutable)) {}

std::int64_t DetachedBrokerLauncher::launchHiddenBroker() {
    if (!applicationExecutable_) {
        throw std::runtime_error(
            "The helper does not run from inside an application bundle, so there is no application to "
            "start.");
    }
    return startDetachedProcess(*applicationExecutable_,
                                {std::string(InkvaultLaunchArgument::brokerHiddenMode)});
}

}  // namespace inkvault
