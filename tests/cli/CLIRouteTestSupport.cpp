#include "tests/cli/CLIRouteTestSupport.hpp"

#include <gtest/gtest.h>

namespace inkvault::testing {

std::optional<std::filesystem::path> RecordingWorkspace::urlForApplication(
    std::string_view bundleIdentifier) const {
    const auto found = installed.find(std::string(bundleIdentifier));
    return found == installed.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string> RecordingWorkspace::openApplication(const std::filesystem::path& url,
                                                               const WorkspaceOpenConfiguration&) const {
    const std::scoped_lock lock(mutex_);
    requests.push_back("launch " + url.string());
    return openFailure;
}

std::optional<std::string> RecordingWorkspace::openFiles(const std::vector<std::filesystem::path>& files,
                                                         const std::filesystem::path& applicationURL,
                                                         const WorkspaceOpenConfiguration&) const {
    const std::scoped_lock lock(mutex_);
    for (const auto& file : files) {
        requests.push_back("open " + file.string() + " with " + applicationURL.string());
    }
    return openFailure;
}

bool RecordingWorkspace::openURL(const std::filesystem::path& url) const {
    const std::scoped_lock lock(mutex_);
    requests.push_back("open " + url.string());
    return true;
}

bool RecordingWorkspace::selectFile(const std::filesystem::path& file) const {
    const std::scoped_lock lock(mutex_);
    requests.push_back("select " + file.string());
    return true;
}

std::optional<std::filesystem::path> ScriptedFolderPicker::chooseFolder(const FolderPanel& panel) {
    panels.push_back(panel);
    if (answers.empty()) {
        return std::nullopt;
    }
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}

ScriptedProcessor::ScriptedProcessor(const InkvaultContainer& container, const Clock& clock,
                                     std::function<void(Date)> onProcess)
    : ProtectedActionRequestProcessor(
          container.protectedActionRequestRepository(), container.recoverySourceRepository(),
          container.historyRepository(), container.recoveryOperationRepository(),
          container.recoveryArtifactCleanupRepository(), container.recoveryArtifactCleanupProcessor(),
          container.bookmarkAccessManager(), *container.restoreService(), container.brokerStagingService(),
          container.healthEventRepository(), container.diagnosticsLogger(), {}, clock),
      onProcess_(std::move(onProcess)) {}

CLIActionFixture::CLIActionFixture() = default;

CLIActionEnvironment CLIActionFixture::environment(bool bundledAppLaunch) {
    return CLIActionEnvironment{
        .bundle = bundle,
        .bundledAppLaunch = bundledAppLaunch,
        .workspace = workspace,
        .folderPicker = folderPicker,
        .sleeper = sleeper,
        .processID = 4242,
        .stopToken = stop.get_token(),
        .clock = root.clock,
        .uuids = root.uuids,
        .liveness = liveness,
        .ensureNoForegroundApp = [this](std::string_view command) { guardedCommands.emplace_back(command); },
        .launchBrokerAppIfNeeded = [this] { ++launchCount; },
    };
}

void CLIActionFixture::holdLock(std::string_view instanceID, std::int64_t pid, double heartbeatAge) {
    const auto repository = container().brokerLockRepository();
    repository.releaseIfOwned(lock() ? lock()->brokerInstanceID : "", BrokerLock::mainLockID);
    ASSERT_TRUE(repository.acquireOrRefresh(instanceID, pid, "1.0 (1)", root.clock.now() - heartbeatAge, 20,
                                            BrokerLock::mainLockID));
}

CLIError cliErrorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const CLIError& error) {
        return error;
    }
    ADD_FAILURE() << "no CLIError was thrown";
    return CLIError("none", "", CLIExitCode::success);
}

}  // namespace inkvault::testing
