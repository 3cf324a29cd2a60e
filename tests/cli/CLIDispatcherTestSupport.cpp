/*
 * Runs command words through the dispatcher on the fixture's container and hands back parsed JSON
 * or the caught CLIError. Both result and dispatchError go through execute, the first for commands
 * that should succeed, the second for those that should throw.
 */
#include "tests/cli/CLIDispatcherTestSupport.hpp"

#include <gtest/gtest.h>

namespace inkvault::testing {

CLIInvocationResult DispatcherFixture::execute(const std::vector<std::string>& words) {
    return executeCLICommandWithResources(
        invocationOf(words), bundle, bundledAppLaunch,
        [&] {
            return CLIRunResources{.container = root.container,
                                   .core = std::make_unique<ContainerCore>(root.container, hook),
                                   .environment = std::make_unique<CLIRunEnvironment>(root.paths, processes,
                                                                                      root.clock, ownPID)};
        },
        {}, {},
        [&] { return std::make_unique<CLIRunEnvironment>(root.paths, processes, root.clock, ownPID); });
}

nlohmann::json DispatcherFixture::result(const std::vector<std::string>& words) {
    const auto outcome = execute(words);
    // EXPECT records a mismatch and carries on, so the output is still parsed after a wrong exit
    // code.
    EXPECT_EQ(outcome.exitCode, CLIExitCode::success);
    EXPECT_TRUE(outcome.stderr.empty());
    const auto envelope = nlohmann::json::parse(outcome.stdout);
    return envelope["result"];
}

CLIError dispatchError(DispatcherFixture& fixture, const std::vector<std::string>& words) {
    try {
        fixture.execute(words);
    } catch (const CLIError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a CLIError: " << error.what();
        throw;
    }
    // Reached only when nothing was thrown. With no CLIError to return, the throw below ends the
    // call.
    ADD_FAILURE() << "the command succeeded";
    throw std::logic_error("no error");
}

}  // namespace inkvault::testing
