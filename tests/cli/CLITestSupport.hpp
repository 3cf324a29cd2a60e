#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/Sleeper.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// The bundle's executable that the build lays out.
std::filesystem::path appExecutable();

/// A process table that holds exactly the processes a test gives it. Each listed process runs as
/// this user from "/" with `commonEnvironment`, unless `users` or `environments` say otherwise for
/// it.
class FakeProcessTable final : public ProcessTable {
  public:
    FakeProcessTable() = default;
    /// A table whose processes serve `storageRoot` (`INKVAULT_STORAGE_ROOT`).
    explicit FakeProcessTable(const std::filesystem::path& storageRoot);

    std::vector<RunningProcess> listed;
    Environment commonEnvironment;
    std::map<pid_t, Environment> environments;
    std::map<pid_t, uid_t> users;

    std::vector<RunningProcess> processes(const ExecutableFilter& keep) const override;
    std::optional<RunningProcess> process(pid_t pid) const override;
    std::optional<uid_t> userID(pid_t pid) const override;
    std::optional<Environment> environment(pid_t pid) const override;
    std::optional<std::filesystem::path> currentDirectory(pid_t pid) const override;
};

/// A process scope of every process: for tests of what is done with the processes of a scope.
class EveryProcessScope final : public ProcessScope {
  public:
    bool includes(pid_t) const override { return true; }
};

/// A sleeper that waits no real time: each sleep moves the wall clock forward by its duration and
/// first calls `onSleep` (with the number of the sleep, from 1), so a test can change the world
/// between two reads of a stream.
class ClockAdvancingSleeper final : public Sleeper {
  public:
    explicit ClockAdvancingSleeper(ManualClock& clock) : clock_(clock) {}

    std::function<void(int)> onSleep;
    int sleepCount = 0;

    bool sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) override;

  private:
    ManualClock& clock_;
};

/// A login-item manager that answers with the state a test sets.
class FixedServiceManager final : public BackgroundServiceManaging {
  public:
    HelperRegistrationState state = HelperRegistrationState::notRegistered;

    HelperRegistrationState helperRegistrationState() override { return state; }
    HelperRegistrationState registerHelper() override { return state; }
    HelperRegistrationState startHelper() override { return state; }
    HelperRegistrationState unregisterHelper() override { return state; }
    void openSystemSettingsLoginItems() override {}
};

/// A prepared storage root in a temporary folder with its container, over a clock that stands
/// still and a login-item manager with a fixed answer.
struct ContainerRoot {
    ContainerRoot();

    TemporaryDirectory folder;
    StoragePaths paths;
    ManualClock clock{Date(1'800'000'000)};
    SequentialUUIDSource uuids;
    std::shared_ptr<FixedServiceManager> manager = std::make_shared<FixedServiceManager>();
    std::shared_ptr<InkvaultContainer> container;
};

/// The seam over a container with a run environment of the test's process table, clock and pid,
/// and the handlers' context over both.
struct CoreRun {
    CoreRun(const std::shared_ptr<InkvaultContainer>& container, const ProcessTable& table,
            const Clock& clock, std::optional<std::int64_t> pid = std::nullopt, OperationHook hook = {})
        : core(container, std::move(hook)), environment(container->storagePaths(), table, clock, pid) {}

    ContainerCore core;
    CLIRunEnvironment environment;
    CLIRunContext context = CLIRunContext::over(core, environment);
};

/// The parsed invocation of the words (the program path and "--inkvault-cli" are added).
CLIInvocation invocationOf(const std::vector<std::string>& words);

}  // namespace inkvault::testing
