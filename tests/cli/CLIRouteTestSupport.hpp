#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "InkvaultApp/app/UserInteraction.hpp"
#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/Workspace.hpp"
#include "tests/cli/CLITestSupport.hpp"

namespace inkvault::testing {

/// Answers alive for the listed pids only, and remembers every pid it was asked about.
class ListedProcesses final : public ProcessLivenessProbe {
  public:
    explicit ListedProcesses(std::set<std::int64_t> alive = {}) : alive_(std::move(alive)) {}
    bool isAlive(std::int64_t pid) const override {
        asked.push_back(pid);
        return alive_.contains(pid);
    }
    mutable std::vector<std::int64_t> asked;

  private:
    std::set<std::int64_t> alive_;
};

/// A desktop with the applications a test installs; records what it was asked to open or show.
class RecordingWorkspace final : public Workspace {
  public:
    std::map<std::string, std::filesystem::path> installed;
    std::optional<std::string> openFailure;
    mutable std::vector<std::string> requests;

    std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) const override;
    bool isApplicationRunning(std::string_view) const override { return false; }
    std::optional<std::string> openApplication(const std::filesystem::path& url,
                                               const WorkspaceOpenConfiguration&) const override;
    std::optional<std::string> openFiles(const std::vector<std::filesystem::path>& files,
                                         const std::filesystem::path& applicationURL,
                                         const WorkspaceOpenConfiguration&) const override;
    bool openURL(const std::filesystem::path& url) const override;
    bool selectFile(const std::filesystem::path& file) const override;

  private:
    mutable std::mutex mutex_;
};

/// Folder panels answered from a script (a cancel when no answer is left); every panel is kept.
class ScriptedFolderPicker final : public FolderPicker {
  public:
    std::vector<std::optional<std::filesystem::path>> answers;
    std::vector<FolderPanel> panels;

    std::optional<std::filesystem::path> chooseFolder(const FolderPanel& panel) override;
};

/// A processor whose drain runs `onProcess` instead of the queue's work (it may throw).
class ScriptedProcessor final : public ProtectedActionRequestProcessor {
  public:
    ScriptedProcessor(const InkvaultContainer& container, const Clock& clock,
                      std::function<void(Date)> onProcess);
    void processQueuedRequests(Date now) override { onProcess_(now); }

  private:
    std::function<void(Date)> onProcess_;
};

/// A container root with the command line's action seams over fakes: a clock that a sleeper moves,
/// a desktop, a folder panel and a liveness probe that knows this process.
struct CLIActionFixture {
    CLIActionFixture();

    ContainerRoot root;
    ApplicationBundle bundle{"/Applications/Quillstash.app",
                             std::nullopt,
                             {{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "45"}}};
    RecordingWorkspace workspace;
    ScriptedFolderPicker folderPicker;
    ClockAdvancingSleeper sleeper{root.clock};
    ListedProcesses liveness{{4242}};
    std::stop_source stop;
    std::vector<std::string> guardedCommands;
    int launchCount = 0;

    InkvaultContainer& container() { return *root.container; }
    /// The seams as the dispatcher hands them over, as pid 4242 running from the bundle.
    CLIActionEnvironment environment(bool bundledAppLaunch = true);

    /// Writes the lock row as another holder would.
    void holdLock(std::string_view instanceID, std::int64_t pid, double heartbeatAge);
    std::optional<BrokerLock> lock() {
        return container().brokerLockRepository().load(BrokerLock::mainLockID);
    }
};

/// Runs `work` and returns the `CLIError` it throws; fails the test when it throws none.
CLIError cliErrorOf(const std::function<void()>& work);

}  // namespace inkvault::testing
