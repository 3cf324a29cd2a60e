/*
 * Checks how the broker's visibility shows in the activation policy, the windows and the stored
 * service state. The fixture records policies and window actions in order, so the tests compare
 * whole sequences and clear them before a step that is checked alone. The later tests follow
 * quitting, which hides or terminates depending on monitoring, and shutdown, which gives up the
 * broker lock and stays in force through later refreshes.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;
using ::testing::ElementsAre;

TEST(AppModelPresentationTests, PresentationFollowsVisibilityLaunchModeAndTheKeepRegularTest) {
    struct Case {
        const char* name;
        AppLaunchMode launchMode;
        bool keepRegular;
        /// Applied in order before the one under test.
        std::vector<bool> earlier;
        bool visible;
        BrokerMode mode;
        ActivationPolicy policy;
    };
    using enum AppLaunchMode;
    using enum BrokerMode;
    using enum ActivationPolicy;
    const Case cases[] = {
        {"window shown", foregroundUI, false, {}, true, foreground, regular},
        {"window hidden", foregroundUI, false, {}, false, hidden, accessory},
        {"hidden, keeping the regular policy", foregroundUI, true, {}, false, hidden, regular},
        {"hidden broker's window on screen", hiddenBroker, true, {}, true, hidden, accessory},
        {"hidden broker hidden, keep-regular ignored", hiddenBroker, true, {}, false, hidden, accessory},
        {"visible-launch process shown again after hiding",
         foregroundUI,
         false,
         {false},
         true,
         foreground,
         regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelFixture fixture;
        auto model =
            fixture.makeModel({.launchMode = c.launchMode, .keepActivationPolicyRegular = c.keepRegular});
        // Brings the model into the state the case starts from. The last row hides first, which
        // shows that an earlier hide does not stop the policy from returning to regular.
        for (const bool visible : c.earlier) {
            model->applyForegroundPresentation(visible);
        }
        // Drops the policies recorded while the model was made and by the earlier calls, so that
        // the list compared below holds just the call under test.
        fixture.activationPolicies.clear();
        model->applyForegroundPresentation(c.visible);
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).brokerPresentationMode(), c.mode);
        // For a hidden broker whose window is shown, the service state stays inactive while the
        // presentation mode reads hidden. In the other rows the two agree.
        EXPECT_EQ(model->serviceState().brokerMode,
                  c.launchMode == hiddenBroker && c.visible ? inactive : c.mode)
            << "a hidden broker's shown window changes only the policy";
        EXPECT_THAT(fixture.activationPolicies, ElementsAre(c.policy));
    }
}

TEST(AppModelPresentationTests, MainWindowIsTheFirstNormalDocumentWindow) {
    AppModelFixture fixture;
    auto model = fixture.makeModel({.launchMode = AppLaunchMode::hiddenBroker});
    // Windows 1 to 3 each break one condition: a panel, a raised level, unable to become main.
    // Window 4 is the first to meet them all, and window 5 shows that the search stops there.
    fixture.windows.all = {{.id = 1, .isPanel = true},
                           {.id = 2, .level = 3},
                           {.id = 3, .canBecomeMainWindow = false},
                           {.id = 4},
                           {.id = 5}};
    model->showMainWindow();
    EXPECT_THAT(fixture.windows.actions, ElementsAre("unhide", "front 4", "activate"));
    // Asking for the main window turns even a process launched as a hidden broker into a
    // foreground one, unlike applyForegroundPresentation(true) in the table above, which leaves
    // its mode hidden.
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).brokerPresentationMode(), BrokerMode::foreground);
    EXPECT_EQ(model->serviceState().brokerMode, BrokerMode::foreground);
    EXPECT_THAT(fixture.activationPolicies, ElementsAre(ActivationPolicy::regular));

    fixture.windows.actions.clear();
    // Neither window qualifies, so the first in the list is brought forward although it is a
    // panel.
    fixture.windows.all = {{.id = 7, .isPanel = true}, {.id = 8, .level = 3}};
    model->showMainWindow();
    EXPECT_THAT(fixture.windows.actions, ElementsAre("unhide", "front 7", "activate")) << "else the first";

    fixture.windows.actions.clear();
    fixture.windows.all = {};
    // With no windows there is nothing to bring forward, but the application is still unhidden and
    // activated.
    model->showMainWindow();
    EXPECT_THAT(fixture.windows.actions, ElementsAre("unhide", "activate"));
}

TEST(AppModelPresentationTests, QuitTerminatesOrKeepsAHiddenBrokerWhileMonitoringIsOn) {
    AppModelFixture fixture;
    fixture.installHelperBundle();
    auto model = fixture.makeModel();
    fixture.windows.all = {{.id = 1}, {.id = 2, .isPanel = true}};
    model->handleQuitCommand();
    fixture.settle();
    EXPECT_EQ(fixture.terminationRequests, 1) << "monitoring off";
    EXPECT_TRUE(fixture.windows.actions.empty());

    fixture.terminationRequests = 0;
    // The second quit must find monitoring on and a broker at work. The refresh starts the
    // heartbeat, and the assertion below stops the test if it did not.
    fixture.setMonitoringEnabled(true);
    fixture.addSource(RecoverySourceType::customFolder, fixture.folder / "Recovery");
    fixture.refresh(model);
    ASSERT_TRUE(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask().has_value());
    model->handleQuitCommand();
    fixture.settle();
    EXPECT_EQ(fixture.terminationRequests, 0);
    // Panels are ordered out along with ordinary windows, and the application is hidden after
    // them.
    EXPECT_THAT(fixture.windows.actions, ElementsAre("orderOut 1", "orderOut 2", "hide"));
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).brokerPresentationMode(), BrokerMode::hidden);
    EXPECT_EQ(fixture.activationPolicies.back(), ActivationPolicy::accessory);
    EXPECT_GE(fixture.serviceManager->startCount(), 1) << "the helper is kept alive";
    // Time has to pass before the stored startup result reports the hidden broker as alive.
    fixture.advance(5s);
    EXPECT_EQ(fixture.container->serviceStateRepository().load().brokerStartupResult,
              "Hidden broker is alive.");
}

TEST(AppModelPresentationTests, ShutdownReleasesTheLockAndClearsTheHeartbeat) {
    AppModelFixture fixture;
    fixture.setMonitoringEnabled(true);
    auto model = fixture.makeModel();
    // This refresh takes the "main" lock and starts the heartbeat; both are asserted so that their
    // later absence or cancellation means something.
    fixture.refresh(model, false);
    ASSERT_TRUE(fixture.container->brokerLockRepository().load("main").has_value());
    const auto heartbeat = AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask();
    ASSERT_TRUE(heartbeat.has_value());

    // The heartbeat is cancelled and the coordinator and processor are dropped within this call.
    // The lock and the stored state are read after settle(), once queued work has run.
    model->shutdownBrokerForTermination();
    EXPECT_TRUE(heartbeat->isCancelled());
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask(), heartbeat)
        << "kept, so no refresh starts another";
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).brokerWatchCoordinator(), nullptr);
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).brokerProtectedActionProcessor(), nullptr);
    fixture.settle();
    EXPECT_FALSE(fixture.container->brokerLockRepository().load("main").has_value());
    const auto state = fixture.container->serviceStateRepository().load();
    EXPECT_EQ(state.brokerStartupResult, "App broker exited.");
    EXPECT_FALSE(state.brokerLastHeartbeatAt.has_value());
    EXPECT_EQ(state.brokerMode, BrokerMode::inactive);
    // A refresh that comes after shutdown must neither take the lock again nor replace the
    // cancelled heartbeat task.
    fixture.refresh(model, false);
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask(), heartbeat);
    EXPECT_FALSE(fixture.container->brokerLockRepository().load("main").has_value());
}

}  // namespace
}  // namespace inkvault
