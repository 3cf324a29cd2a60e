#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "platform/LoginItem.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/FakeWorkspace.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// The `CLIError` a call throws; fails the test when it throws none.
template <class Call>
CLIError errorOf(Call&& call) {
    try {
        call();
    } catch (const CLIError& error) {
        return error;
    }
    ADD_FAILURE() << "no CLIError was thrown";
    return CLIError("none", "", CLIExitCode::success);
}

/// A login-item manager that answers from a script and records each call by name.
class RecordingServiceManager final : public BackgroundServiceManaging {
  public:
    HelperRegistrationState state = HelperRegistrationState::notRegistered;
    /// What `startHelper()` returns; none: it throws.
    std::optional<HelperRegistrationState> startResult = HelperRegistrationState::enabled;
    /// Called by `startHelper()` before it answers (a test starts "the helper" there).
    std::function<void()> onStart;
    /// What `registerHelper()` throws, when set (a program that cannot run, a folder that cannot be
    /// written).
    std::optional<LoginItemRegistrationError> registerFailure;
    std::vector<std::string> calls;

    HelperRegistrationState helperRegistrationState() override;
    HelperRegistrationState registerHelper() override;
    HelperRegistrationState startHelper() override;
    HelperRegistrationState unregisterHelper() override;
    void openSystemSettingsLoginItems() override;
};

/// Folder choices answered from a script (a cancel when none is left), each request recorded.
class ScriptedFolderChooser final : public CLIFolderChooser {
  public:
    std::vector<std::filesystem::path> answers;
    std::vector<CLIFolderRequest> requests;

    std::optional<std::filesystem::path> chooseFolder(const CLIFolderRequest& request) override;
};

/// Process liveness answered from a set of identifiers.
class FakeLivenessProbe final : public ProcessLivenessProbe {
  public:
    std::set<std::int64_t> alive;
    /// Start times; a process without one ran before any record.
    std::map<std::int64_t, Date> startedAt;
    bool isAlive(std::int64_t pid) const override { return alive.contains(pid); }
    bool isRecordedProcessAlive(std::int64_t pid, std::optional<Date> recordedAt) const override {
        const auto started = startedAt.find(pid);
        return isAlive(pid) && (started == startedAt.end() || !recordedAt || started->second <= *recordedAt);
    }
};

/// A temporary home and storage root with the real container over a clock that stands still, the
/// fakes above and a `CLIHandlerEnvironment` over them.
struct AdminFixture {
    AdminFixture();

    /// The environment over the fixture's fakes (it refers to them, so it lives no longer).
    CLIHandlerEnvironment environment();

    /// The runtime log's entries as lines.
    std::string runtimeLog() const;

    TemporaryDirectory folder;
    std::filesystem::path home = folder / "home";
    ScopedEnvironmentVariable homeVariable{"HOME", home.string()};
    StoragePaths paths{folder / "root"};
    ManualClock clock{Date(1'800'000'000)};
    SequentialUUIDSource uuids;
    std::shared_ptr<RecordingServiceManager> manager = std::make_shared<RecordingServiceManager>();
    std::shared_ptr<InkvaultContainer> container;
    FakeProcessTable processes{paths.rootDirectory()};
    /// The seam over the container and the handlers' context over it and the fixture's processes.
    std::unique_ptr<ContainerCore> core;
    std::unique_ptr<CLIRunEnvironment> runEnvironment;
    std::unique_ptr<CLIRunContext> context;

    FakeWorkspace workspace;
    ScriptedFolderChooser chooser;
    FakeLivenessProbe liveness;
    ClockAdvancingSleeper sleeper{clock};
    std::map<std::string, std::string> variables;
    /// Programs started: the executable, then its arguments, space-separated.
    std::vector<std::string> launches;
    std::optional<std::string> launchFailure;
    /// Commands the foreground guard was asked about; it refuses when `foregroundBusy`.
    std::vector<std::string> guardedCommands;
    bool foregroundBusy = false;
};

}  // namespace inkvault::testing
