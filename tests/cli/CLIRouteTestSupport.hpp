#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "InkvaultApp/cli/CLIActionEnvironment.hpp"
#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/Workspace.hpp"
#include "tests/cli/CLIAdminTestSupport.hpp"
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

/// A processor whose drain runs `onProcess` instead of the queue's work (it may throw).
class ScriptedProcessor final : public ProtectedActionRequestProcessor {
  public:
    ScriptedProcessor(const InkvaultContainer& container, const Clock& clock,
                      std::function<void(Date)> onProcess);
    void processQueuedRequests(Date now) override { onProcess_(now); }

  private:
    std::function<void(Date)> onProcess_;
};

/// A container root with the seam over it and the command line's action seams over fakes: a clock
/// that a sleeper moves, a desktop, a folder panel and a liveness probe that knows this process.
struct CLIActionFixture {
    CLIActionFixture();

    ContainerRoot root;
    FakeProcessTable table;
    CoreRun coreRun{root.container, table, root.clock, 4242};
    ApplicationBundle bundle{"/Applications/Quillstash.app",
                             std::nullopt,
                             {{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "45"}}};
    FakeWorkspace workspace;
    ScriptedFolderChooser folderPicker;
    ClockAdvancingSleeper sleeper{root.clock};
    ListedProcesses liveness{{4242}};
    std::stop_source stop;
    std::vector<std::string> guardedCommands;
    int launchCount = 0;

    CLIHandlerEnvironment handler{
        .workspace = workspace,
        .fileManager = FileManager::defaultManager(),
        .clock = root.clock,
        .sleeper = sleeper,
        .processes = liveness,
        .folderChooser = folderPicker,
        .launchProgram = [](const auto&, const auto&) { return std::optional<std::string>("not in tests"); },
        .ensureNoForegroundApp = [this](std::string_view command) { guardedCommands.emplace_back(command); },
        .environmentVariable = [](std::string_view) { return std::optional<std::string>(); },
    };

    InkvaultContainer& container() { return *root.container; }
    ContainerCore& core() { return coreRun.core; }
    /// The handlers' parts of the seam, as the dispatcher hands them over.
    const CLIRunContext& context() const { return coreRun.context; }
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
