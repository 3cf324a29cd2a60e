/*
 * Builds the pieces that let route tests script the broker side. ScriptedProcessor is made over
 * the container's own stores but hands each drain to a callback. The environment counts broker
 * launches instead of starting one, and holdLock plants a rival's lock row timed by the fixture's
 * clock. cliErrorOf turns a thrown CLIError into a value to compare.
 */
#include "tests/cli/CLIRouteTestSupport.hpp"

#include <gtest/gtest.h>

namespace inkvault::testing {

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
        .handler = handler,
        .bundle = bundle,
        .bundledAppLaunch = bundledAppLaunch,
        .processID = 4242,
        .stopToken = stop.get_token(),
        .uuids = root.uuids,
        .launchBrokerAppIfNeeded = [this] { ++launchCount; },
    };
}

void CLIActionFixture::holdLock(std::string_view instanceID, std::int64_t pid, double heartbeatAge) {
    const auto repository = container().brokerLockRepository();
    // The row now there is released under its own holder's name, so that the new holder is not
    // turned away. A heartbeatAge of 30 on a clock at 1000 writes 970. A failed ASSERT below ends
    // only this function, not the calling test.
    repository.releaseIfOwned(lock() ? lock()->brokerInstanceID : "", BrokerLock::mainLockID);
    ASSERT_TRUE(repository.acquireOrRefresh(instanceID, pid, "1.0 (1)", root.clock.now() - heartbeatAge,
                                            std::chrono::seconds(20), BrokerLock::mainLockID));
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
