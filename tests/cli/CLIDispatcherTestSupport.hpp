#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIDispatcher.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"

namespace inkvault::testing {

/// A storage root with its container, a seeder over it, a process table of the test's own and the
/// dispatcher run over them in process.
struct DispatcherFixture {
    static constexpr std::int64_t ownPID = 4242;

    ContainerRoot root;
    StoreSeeder seed{*root.container, root.clock.now()};
    /// Processes that serve the root unless a test says otherwise.
    FakeProcessTable processes{root.paths.rootDirectory()};
    ApplicationBundle bundle = ApplicationBundle::forExecutable(appExecutable());
    bool bundledAppLaunch = true;
    /// Set before `execute` to make operations of the seam fail by name.
    OperationHook hook;

    /// The run of the words ("history", "list", ...) and its result; errors pass through.
    CLIInvocationResult execute(const std::vector<std::string>& words);
    /// The `result` member of the run's envelope.
    nlohmann::json result(const std::vector<std::string>& words);
};

/// The dispatcher's error for the words, as the `CLIError` it is (a failed test when it is none).
CLIError dispatchError(DispatcherFixture& fixture, const std::vector<std::string>& words);

}  // namespace inkvault::testing
