/*
 * Tests how an application model's broker runtime runs its heartbeat and keeps the helper process
 * alive. A test publishes settings, sources and service state on the model, calls the runtime
 * through the test peer, moves the fixture's clock, and then reads the stored state, the log and
 * the number of starts. The launch tests share one setup whose published state makes a helper due,
 * so each changes just what it is about. A launch that was accepted stays in flight until a check
 * 10 s later, so the order of calls and clock steps decides what a test sees. The frozen-helper
 * tests put a real, stopped process under the same setup, which lets them observe the signal that
 * ends it.
 */
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/service/HungRuntimeEnding.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "tests/app/AppModelFixture.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ProgramProcess;
using ::testing::SizeIs;
using ::testing::StartsWith;

/// A model whose state says: monitoring on, a confirmed source, and a helper that is down.
struct KeepAlive {
    // Leaves the model one call away from launching a helper: the bundle is installed, monitoring
    // is on and a source counts as confirmed. The source must be of a kind such as customFolder,
    // since a lone suggested Word folder does not make a helper due. No service state is published
    // here, so there is neither a helper PID nor a heartbeat unless a test adds one.
    explicit KeepAlive(AppModelFixture::ModelOptions options = {}) {
        helperURL = fixture.installHelperBundle();
        model = fixture.makeModel(options);
        auto settings = model->settings();
        settings.monitoringEnabled = true;
        model->settings.set(settings);
        RecoverySource source;
        source.sourceType = RecoverySourceType::customFolder;
        model->recoverySources.set({source});
    }

    // Runs one round of the keep-alive and settles the fixture, so that the caller can check the
    // outcome right after it returns. With `force` the round skips the relaunch back-off, but not
    // the conditions that make a helper unnecessary, nor a launch already in flight.
    void ensure(bool force) {
        AppModelTestPeer::brokerRuntime(*model).ensureHelperRunning(force);
        fixture.settle();
    }

    // Declared first because the constructor builds the model from it, and because members are
    // destroyed in reverse order: the model goes before the fixture that it was made from.
    AppModelFixture fixture;
    std::filesystem::path helperURL;
    std::shared_ptr<AppModel> model;
};

// For each combination of settings, starts a heartbeat by hand, synchronizes, and checks whether
// the heartbeat was stopped with the right reason or left running. It then stops the broker twice
// more to show that a stop releases the instance's own lock and leaves another's in place.
TEST(AppModelBrokerRuntimeTests, SynchronizationStartsOrStopsTheHeartbeatWithItsReason) {
    struct Case {
        const char* name;
        bool monitoring;
        MonitoringTransitionState transition;
        bool bundled;
        std::optional<std::string> stopReason;
    };
    using enum MonitoringTransitionState;
    // A case without a stop reason expects the heartbeat to go on. In the first case the setting
    // still reads on, so the transition alone has to stop the heartbeat, and the recorded reason
    // names the disabling rather than the setting.
    const Case cases[] = {
        {"disabling while monitoring still reads on", true, disabling, true,
         "Monitoring disable is in progress."},
        {"monitoring off", false, idle, true, "Monitoring disabled."},
        {"development executable", true, idle, false,
         "Bundled broker unavailable in development executable launch."},
        {"monitoring on", true, idle, true, std::nullopt},
        {"enabling", true, enabling, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelFixture fixture;
        auto model = fixture.makeModel({.bundledAppLaunchOverride = c.bundled});
        // A second model over the same fixture, needed for its different broker instance ID: it
        // takes the lock in the last part of the case.
        auto other = fixture.makeModel();
        auto settings = model->settings();
        settings.monitoringEnabled = c.monitoring;
        model->settings.set(settings);
        model->monitoringTransitionState.set(c.transition);
        // Started directly rather than by synchronizing, so that there is a running task in the
        // cases that must stop it too. The handle kept below outlives the stop and shows whether
        // the task was cancelled.
        AppModelTestPeer::brokerRuntime(*model).startBrokerHeartbeat(false);
        const auto running = AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask();
        ASSERT_TRUE(running.has_value());
        // The lock and the heartbeat are written by hand under this model's instance ID, so that
        // there is something to release and clear in every case. Without them the checks for an
        // absent lock and heartbeat could pass although the stop did nothing.
        const auto locks = fixture.container->brokerLockRepository();
        ASSERT_TRUE(locks.acquireOrRefresh(AppModelTestPeer::brokerRuntime(*model).brokerInstanceID(), 1,
                                           "1.0", fixture.now(), std::chrono::seconds(20), "main"));
        fixture.container->serviceStateRepository().recordBrokerHeartbeat(
            1, BrokerMode::foreground, AppModelTestPeer::brokerRuntime(*model).brokerInstanceID(),
            std::nullopt);

        AppModelTestPeer::brokerRuntime(*model).syncBrokerRuntime();
        fixture.settle();
        const auto state = fixture.container->serviceStateRepository().load();
        // A stop has to undo four things together: the task is cancelled and forgotten, the lock
        // is released, the heartbeat is cleared with the mode set to inactive, and the reason is
        // stored as the startup result.
        if (c.stopReason) {
            EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask().has_value());
            EXPECT_TRUE(running->isCancelled());
            EXPECT_FALSE(locks.load("main").has_value()) << "this instance's lock is released";
            EXPECT_EQ(state.brokerStartupResult, c.stopReason);
            EXPECT_FALSE(state.brokerLastHeartbeatAt.has_value());
            EXPECT_EQ(state.brokerMode, BrokerMode::inactive);
        } else {
            // Compares the task itself, not just its presence: a synchronization that cancelled
            // the heartbeat and started a new one would fail here.
            EXPECT_EQ(AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTask(), running)
                << "a running heartbeat goes on unchanged";
            EXPECT_FALSE(running->isCancelled());
            EXPECT_TRUE(locks.load("main").has_value());
            EXPECT_TRUE(state.brokerLastHeartbeatAt.has_value());
        }

        // Stopping again, with another instance holding the lock: its lock stays.
        AppModelTestPeer::brokerRuntime(*model).stopBrokerHeartbeat("Again.");
        fixture.settle();
        // This succeeds because the stop before it released the lock. In the cases where the
        // heartbeat went on, the model still held a lock refreshed at this same clock time, well
        // within the 20 s after which it counts as stale, and the other instance would have been
        // refused.
        ASSERT_TRUE(locks.acquireOrRefresh(AppModelTestPeer::brokerRuntime(*other).brokerInstanceID(), 2,
                                           "1.0", fixture.now(), std::chrono::seconds(20), "main"));
        AppModelTestPeer::brokerRuntime(*model).stopBrokerHeartbeat("Again.");
        fixture.settle();
        EXPECT_EQ(locks.load("main")->brokerInstanceID,
                  AppModelTestPeer::brokerRuntime(*other).brokerInstanceID());
        // The other instance holds just the lock here; no heartbeat was recorded for it, and the
        // reason is still written. The next test records another broker's heartbeat, and there the
        // stored result stays as that broker left it.
        EXPECT_EQ(fixture.container->serviceStateRepository().load().brokerStartupResult, "Again.");
    }
}

// The service state is shared between brokers, so a broker that ends may clear it only while the
// record carries its own instance ID. Both ways of ending are tried, first against the record of
// another broker and then against the model's own.
TEST(AppModelBrokerRuntimeTests, StoppingOrShuttingDownLeavesTheHeartbeatOfAnotherBroker) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    const auto serviceState = fixture.container->serviceStateRepository();
    struct Stop {
        const char* name;
        std::function<void()> run;
    };
    const Stop stops[] = {
        {"stop",
         [&] { AppModelTestPeer::brokerRuntime(*model).stopBrokerHeartbeat("Monitoring disabled."); }},
        {"shutdown", [&] { model->shutdownBrokerForTermination(); }},
    };
    // Both rounds use the same model, so the shutdown runs on a broker that has been stopped
    // before. That does not weaken the second round, because the record is written anew before
    // each run.
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        // A broker that was refused the lock ends while the holder's heartbeat is recorded.
        serviceState.recordBrokerHeartbeat(2, BrokerMode::hidden, "HOLDER", "Hidden broker is alive.");
        stop.run();
        fixture.settle();
        auto state = serviceState.load();
        // Every field of the other broker's record must survive, the startup result included: had
        // the reason for this stop been written, the holder's message would be lost.
        EXPECT_EQ(state.brokerInstanceID, "HOLDER");
        EXPECT_EQ(state.brokerPID, 2);
        EXPECT_EQ(state.brokerMode, BrokerMode::hidden);
        EXPECT_TRUE(state.brokerLastHeartbeatAt.has_value());
        EXPECT_EQ(state.brokerStartupResult, "Hidden broker is alive.");

        // Its own heartbeat it clears.
        serviceState.recordBrokerHeartbeat(1, BrokerMode::foreground,
                                           AppModelTestPeer::brokerRuntime(*model).brokerInstanceID(),
                                           std::nullopt);
        stop.run();
        fixture.settle();
        state = serviceState.load();
        EXPECT_EQ(state.brokerInstanceID, std::nullopt);
        EXPECT_EQ(state.brokerMode, BrokerMode::inactive);
    }
}

// Each case changes one thing in a setup that would otherwise launch a helper, so a start in any
// of them points to the condition that was missed.
TEST(AppModelBrokerRuntimeTests, KeepAliveLeavesAloneWhatNeedsNoHelper) {
    struct Case {
        const char* name;
        std::function<void(KeepAlive&)> arrange;
    };
    const Case cases[] = {
        {"monitoring off",
         [](KeepAlive& k) {
             auto settings = k.model->settings();
             settings.monitoringEnabled = false;
             k.model->settings.set(settings);
         }},
        {"disabling",
         [](KeepAlive& k) { k.model->monitoringTransitionState.set(MonitoringTransitionState::disabling); }},
        {"only an unconfirmed suggested Word folder",
         [](KeepAlive& k) {
             RecoverySource suggested;
             suggested.sourceType = RecoverySourceType::wordAutoRecoverySuggested;
             k.model->recoverySources.set({suggested});
         }},
        {"a helper heartbeat 60 s old",
         [](KeepAlive& k) {
             // No helper PID is set, so the age of the heartbeat decides alone, and 60 s still
             // counts as a helper that is up. With a PID the process decides, as the next case and
             // the next test show.
             ServiceState state;
             state.lastHeartbeatAt = k.fixture.now() - 60;
             k.model->serviceState.set(state);
         }},
        {"a live helper process",
         [](KeepAlive& k) {
             // The reverse of the case before: a live process and no heartbeat at all. The live
             // process is enough to hold back a launch.
             k.fixture.processes.alive = {4321};
             ServiceState state;
             state.helperPID = 4321;
             k.model->serviceState.set(state);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepAlive k;
        c.arrange(k);
        // Counted after the case is arranged, so that writes caused by the arranging itself are
        // not mistaken for a message from the keep-alive.
        const auto writes = k.fixture.writes.size();
        // The forced call comes first, since it is the stronger one: skipping the back-off must
        // not skip the reasons for needing no helper. The attempt time must stay unset too, or a
        // later launch that is needed could be held back.
        k.ensure(true);
        k.ensure(false);
        EXPECT_EQ(k.fixture.serviceManager->startCount(), 0);
        EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).lastHelperLaunchAttemptAt().has_value());
        EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).helperLaunchInFlight());
        EXPECT_EQ(k.fixture.writes.size(), writes) << "no message";
        EXPECT_THAT(k.fixture.log("helper_launch"), IsEmpty());
    }
}

// A PID that is known to be dead outweighs a heartbeat just 5 s old. If the heartbeat won, a
// helper that crashed would not be replaced until its last record had aged.
TEST(AppModelBrokerRuntimeTests, KeepAliveStartsAHelperWhoseProcessEndedThoughItsHeartbeatIsFresh) {
    KeepAlive k;
    ServiceState state;
    state.helperPID = 4321;  // not alive
    state.lastHeartbeatAt = k.fixture.now() - 5;
    k.model->serviceState.set(state);
    k.ensure(false);
    EXPECT_EQ(k.fixture.serviceManager->startCount(), 1);
    EXPECT_TRUE(AppModelTestPeer::brokerRuntime(*k.model).lastHelperLaunchAttemptAt().has_value());
}

// The first early death costs no wait; from the second in a row on, the wait grows from 10 s to 20
// s. A helper that worked for a while resets the count, so an occasional crash is repaired at once
// while a helper that dies at each start is not launched in a tight loop.
TEST(AppModelBrokerRuntimeTests, KeepAliveHoldsBackOnlyRepeatedEarlyDeaths) {
    KeepAlive k;
    const auto starts = [&] { return k.fixture.serviceManager->startCount(); };
    // Login Items wants approval: every launch ends at once, as a helper that dies at its start.
    k.fixture.serviceManager->setState(HelperRegistrationState::requiresApproval);
    k.ensure(false);
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*k.model).lastHelperLaunchAttemptAt(), k.fixture.now());
    // A launch that is refused at once is not in flight, so the next round is free to judge it as
    // a death instead of waiting for a check.
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).helperLaunchInFlight());
    EXPECT_EQ(k.model->lastErrorMessage(),
              "Quillstash Monitor is Requires Approval. Turn launch at login off and on again, or switch its "
              "autostart entry back on in the desktop's startup settings.");
    // Counted from the first launch: the death seen at 4 s is relaunched at once, and the one seen
    // at 8 s has to wait until 18 s. The round at 17 s therefore starts nothing and the one at 18
    // s does. The death seen at 19 s would wait until 39 s, but the forced call at 19 s launches
    // anyway.
    const struct Step {
        const char* what;
        std::chrono::seconds later;
        bool force;
        int starts;
    } steps[] = {
        {"found down 4 s after its start: the first early death, relaunched at once", 4s, false, 2},
        {"the second early death in a row: 10 s from now", 4s, false, 2},
        {"9 s later", 9s, false, 2},
        {"10 s later", 1s, false, 3},
        {"the third in a row: 20 s from now", 1s, false, 3},
        {"a forced call skips the back-off", 0s, true, 4},
    };
    for (const Step& step : steps) {
        k.fixture.advance(step.later);
        k.ensure(step.force);
        EXPECT_EQ(starts(), step.starts) << step.what;
    }
    // The deaths seen at 4, 8 and 19 s. The forced launch neither adds to the count nor clears it,
    // so forcing does not wipe out the back-off.
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*k.model).helperRelaunchBackoff().consecutiveShortLives(), 3);

    // This one comes up and works for 70 s: when it ends, the next one starts at once.
    k.fixture.processes.alive.insert(4321);
    ServiceState state;
    state.helperPID = 4321;
    // Fourteen rounds of 5 s make the 70 s. The heartbeat is renewed in each round, so the helper
    // looks healthy throughout and the keep-alive sees it working.
    for (int refresh = 0; refresh < 14; ++refresh) {
        state.lastHeartbeatAt = k.fixture.now();
        k.model->serviceState.set(state);
        k.ensure(false);
        k.fixture.advance(5s);
    }
    EXPECT_EQ(starts(), 4);
    // The published state still names PID 4321 with a heartbeat 5 s old; that the process is gone
    // is the one thing that changed. The start count rises at once and the count of short lives
    // falls from 3 to 0.
    k.fixture.processes.alive.clear();
    k.ensure(false);
    EXPECT_EQ(starts(), 5) << "a helper that worked is relaunched at once";
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*k.model).helperRelaunchBackoff().consecutiveShortLives(), 0);
}

/// A keep-alive over a real helper stand-in, stopped: its process runs, and the heartbeat it
/// recorded 25 s ago stays where it was. The model publishes that record once; the keep-alive has
/// run once, and its hang check's timer runs.
struct FrozenHelper {
    // The signal comes first, so that the process exists but does nothing from then on. The record
    // is saved before it is published, because the hang check reads the store and not the model.
    // The final round launches nothing, as the process is alive, but it starts the timer of the
    // hang check.
    FrozenHelper() {
        helper.signal(SIGSTOP);
        k.fixture.processes.real.insert(helper.pid());
        ServiceState state = serviceState.load();
        state.helperPID = helper.pid();
        state.lastHeartbeatAt = k.fixture.now() - 25;
        serviceState.save(state);
        k.model->serviceState.set(serviceState.load());
        k.ensure(false);
    }

    // The order matters: the repository below is taken from this member's container, so this one
    // must be constructed before it. It is also destroyed last, after the helper process.
    KeepAlive k;
    ProgramProcess helper{testing::idleProcessExecutable()};
    ServiceStateRepository serviceState = k.fixture.container->serviceStateRepository();
};

TEST(AppModelBrokerRuntimeTests, AHelperWhoseProcessRunsButWhoseHeartbeatStoppedIsEndedAndReplaced) {
    FrozenHelper frozen;
    auto& k = frozen.k;
    EXPECT_EQ(k.fixture.serviceManager->startCount(), 0) << "a live helper is not launched";
    ASSERT_TRUE(AppModelTestPeer::brokerRuntime(*k.model).helperHangCheckTask().has_value());

    // The check reads the stored record every 4 s, whatever the refreshes publish: stale from 31 s
    // on (first seen at 33 s), confirmed 10 s later, when its I/O, watched since, has stood still
    // for the whole window.
    const struct Step {
        const char* what;
        std::chrono::seconds later;
        bool running;
    } steps[] = {
        {"29 s old: within the helper's 30 s window", 4s, true},
        {"33 s old: stale, seen so for the first time", 4s, true},
        {"41 s old: stale for 8 s of the watch", 8s, true},
    };
    for (const Step& step : steps) {
        k.fixture.advance(step.later);
        EXPECT_TRUE(frozen.helper.isRunning()) << step.what;
        EXPECT_EQ(k.fixture.serviceManager->startCount(), 0) << step.what;
    }
    // The checks fall at heartbeat ages of 29, 33, 37, 41 and 45 s. The watch begins at 33 s and
    // its 10 s are over at 43 s, so the check at 45 s is the first that can confirm the hang; that
    // is the age the event message reports below.
    k.fixture.advance(4s);
    // The status shows that SIGTERM ended the process and not SIGKILL. A stopped process acts on a
    // pending SIGTERM only once it is continued, so a SIGTERM alone would leave it standing.
    EXPECT_EQ(frozen.helper.waitForExit(5s), 128 + SIGTERM);
    EXPECT_EQ(k.fixture.serviceManager->startCount(), 1) << "another is launched at once";
    const auto stored = frozen.serviceState.load();
    // The dead helper's PID must be gone from the store, or the record would go on naming a
    // process that has ended.
    EXPECT_EQ(stored.helperPID, std::nullopt);
    EXPECT_EQ(stored.lastStartupResult, std::string(HungRuntimeEnder::helperEndedResult));
    const auto events = k.fixture.container->healthEventRepository().recentEvents(5);
    ASSERT_THAT(events, SizeIs(1));
    EXPECT_EQ(events[0].eventType, "helper_replaced");
    EXPECT_THAT(events[0].message,
                StartsWith("Quillstash Monitor (pid " + std::to_string(frozen.helper.pid()) +
                           ") stopped responding: its heartbeat was 45 s old"));
}

TEST(AppModelBrokerRuntimeTests, TheHangCheckEndsAFrozenHelperOnItsOwnTimerWhileTheBackgroundWorkWaits) {
    FrozenHelper frozen;
    auto& k = frozen.k;
    // From now on the background work waits, as the broker's lock refresh and heartbeat do behind a
    // database that the frozen helper holds: nothing queued there runs, the refreshes' reads among it.
    k.fixture.backgroundExecutor.setRunsInline(false);
    // Queues work that cannot run, so that the check of the pending count below has something to
    // find and proves that the background was still blocked when the helper ended.
    k.model->startTask(k.model->refresh(true));
    std::optional<int> exit;
    // Steps the main executor alone, one second at a time, and leaves the loop once the helper has
    // ended. By the timings of the test before, that is due after about 20 steps; 60 is the bound
    // that turns a missing end into a failed expectation instead of an endless loop.
    for (int second = 0; second < 60 && !exit; ++second) {
        k.fixture.mainExecutor.advance(1s);
        if (!frozen.helper.isRunning()) {
            exit = frozen.helper.waitForExit(5s);
        }
    }
    EXPECT_EQ(exit, 128 + SIGTERM) << "ended while the background work still waits";
    EXPECT_GT(k.fixture.backgroundExecutor.pendingCount(), 0u);
    EXPECT_EQ(frozen.serviceState.load().lastStartupResult, std::string(HungRuntimeEnder::helperEndedResult));
    EXPECT_EQ(k.fixture.serviceManager->startCount(), 1)
        << "its replacement starts with the ending, while the background work still waits";

    // The store answers again: the keep-alive goes on from the replacement it started, and starts
    // no second helper.
    k.fixture.backgroundExecutor.setRunsInline(true);
    // Lets the waiting work run. It was queued before the replacement was started, so this is the
    // moment at which an outdated view of the helper could cause a second launch.
    k.fixture.settle();
    EXPECT_EQ(k.fixture.serviceManager->startCount(), 1);
}

// While a launch is in flight no other may start, not even a forced one, since the helper may
// simply not have reported yet. The flight ends with the check after 10 s or with a stop of the
// broker.
TEST(AppModelBrokerRuntimeTests, NothingLaunchesWhileALaunchIsInFlight) {
    KeepAlive k;
    k.ensure(false);
    EXPECT_TRUE(AppModelTestPeer::brokerRuntime(*k.model).helperLaunchInFlight())
        << "accepted: in flight until the check 10 s later";
    ASSERT_TRUE(AppModelTestPeer::brokerRuntime(*k.model).helperStartupVerificationTask().has_value());
    k.fixture.advance(5s);
    // 5 s after the launch, halfway to its check: forcing skips the back-off but not the launch in
    // flight.
    k.ensure(true);
    k.fixture.advance(90s);
    EXPECT_EQ(k.fixture.serviceManager->startCount(), 1);

    // The check found no helper and no fallback is allowed: the flight ends with the message.
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).helperLaunchInFlight());
    EXPECT_EQ(k.model->lastErrorMessage(),
              "The autostart entry did not start Quillstash Monitor. Try disabling and re-enabling launch at "
              "login.");
    k.ensure(false);
    EXPECT_EQ(k.fixture.serviceManager->startCount(), 2)
        << "a helper that never came up is an early death: the first one is relaunched at once";

    // Stopping the broker ends a launch in flight and its pending check.
    k.fixture.advance(90s);
    // The 90 s outlast the check of the second launch and a 10 s back-off after it, so this round
    // launches again and leaves a flight for the stop to end.
    k.ensure(false);
    ASSERT_TRUE(AppModelTestPeer::brokerRuntime(*k.model).helperLaunchInFlight());
    // Taken before the stop, which drops the runtime's own handle: through this copy the test can
    // see that the pending check was cancelled and not just forgotten.
    const auto check = AppModelTestPeer::brokerRuntime(*k.model).helperStartupVerificationTask();
    AppModelTestPeer::brokerRuntime(*k.model).stopBrokerHeartbeat("Monitoring disabled.");
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).helperLaunchInFlight());
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).helperStartupVerificationTask().has_value());
    EXPECT_TRUE(check->isCancelled());
}

TEST(AppModelBrokerRuntimeTests, DevelopmentLaunchIsReportedOncePerThrottle) {
    KeepAlive k({.bundledAppLaunchOverride = false});
    k.ensure(false);
    EXPECT_THAT(k.model->lastErrorMessage().value_or(""),
                StartsWith("Background monitoring requires the bundled app. "));
    // The attempt time is recorded although nothing was started. It is what keeps the round 89 s
    // later silent, so the log holds one entry and not two.
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*k.model).lastHelperLaunchAttemptAt(), k.fixture.now());
    k.fixture.advance(89s);
    k.ensure(false);
    const auto entries = k.fixture.log("helper_launch");
    ASSERT_THAT(entries, SizeIs(1));
    EXPECT_EQ(entries[0].severity, "ERROR");
    EXPECT_EQ(
        entries[0].message,
        "Bundled helper launch was skipped because the app is running from a development executable, not an "
        "app bundle.");
    EXPECT_EQ(entries[0].details.at("main_bundle_path"), k.fixture.bundles.mainBundle.native());
    EXPECT_EQ(k.fixture.serviceManager->startCount(), 0);
}

// Unlike the development launch, a missing helper records no attempt time, so nothing holds back
// the next round and two calls leave two log entries. A bundle that is put back can then be picked
// up by the very next call.
TEST(AppModelBrokerRuntimeTests, MissingHelperIsReportedAtEveryCallWithTheSearchedPaths) {
    KeepAlive k;
    std::filesystem::remove_all(k.helperURL);
    const auto bundle = k.fixture.bundles.mainBundle;
    const auto bin = k.fixture.folder / "bin";
    // Two levels below the fixture's folder, so that the executable yields two search folders
    // distinct from the bundle's: one beside its own directory, under bin, and one a level higher,
    // under Contents of the fixture's folder.
    k.fixture.bundles.executable = bin / "release" / "InkvaultApp";
    k.ensure(false);
    k.ensure(false);
    EXPECT_EQ(k.model->lastErrorMessage(), "Bundled helper could not be found in the app bundle.");
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).lastHelperLaunchAttemptAt().has_value());
    const auto entries = k.fixture.log("helper_launch");
    ASSERT_THAT(entries, SizeIs(2));
    EXPECT_EQ(entries[1].message, "Bundled helper app could not be found for launch.");
    EXPECT_EQ(entries[1].details.at("main_bundle_path"), bundle.native());
    // One path per line (the log writes the line breaks escaped).
    EXPECT_EQ(entries[1].details.at("searched_helper_paths"),
              (bundle / "Contents/Library/LoginItems/InkvaultMonitor.app").native() + "\\n" +
                  (bin / "Library/LoginItems/InkvaultMonitor.app").native() + "\\n" +
                  (k.fixture.folder / "Contents/Library/LoginItems/InkvaultMonitor.app").native());
}

TEST(AppModelBrokerRuntimeTests, HelperSearchFoldersComeFromTheBundleAndTheExecutableWithoutRepeats) {
    AppModelFixture fixture;
    auto model = fixture.makeModel();
    fixture.bundles.mainBundle = "/opt/App.app/Contents/";
    fixture.bundles.executable = "/opt/App.app/Contents/MacOS/./App";
    // The bundle path gets Contents/Library/LoginItems appended as it stands, which explains the
    // doubled Contents. The executable's directory is /opt/App.app/Contents/MacOS once the dot is
    // removed. Its parent with Library/LoginItems and its grandparent with
    // Contents/Library/LoginItems are the same folder, which must be listed once.
    EXPECT_THAT(AppModelTestPeer::brokerRuntime(*model).bundledHelperCandidateURLs(),
                ElementsAre("/opt/App.app/Contents/Contents/Library/LoginItems",
                            "/opt/App.app/Contents/Library/LoginItems"));
    // Without a known executable the bundle is the one source left, and its folder alone is
    // searched.
    fixture.bundles.executable = std::nullopt;
    fixture.bundles.mainBundle = "/opt/App.app";
    EXPECT_THAT(AppModelTestPeer::brokerRuntime(*model).bundledHelperCandidateURLs(),
                ElementsAre("/opt/App.app/Contents/Library/LoginItems"));
}

// The messages of one log category in the order in which the log returns them, so that a test can
// compare a whole launch as a sequence and notice an extra or missing step.
std::vector<std::string> messages(const AppModelFixture& fixture, std::string_view category) {
    std::vector<std::string> result;
    for (const auto& entry : fixture.log(category)) {
        result.push_back(entry.message);
    }
    return result;
}

const std::string loginItemAttempt =
    "Attempting to start the bundled helper through its autostart login item.";
const std::string loginItemAccepted = "The autostart login item accepted the helper launch request.";
// The two workspace messages appear under two categories: helper_launch_workspace_fallback when
// the login item fails to start, and helper_launch_fallback when the check 10 s later finds no
// helper.
const std::string workspaceAttempt = "Attempting to launch bundled helper app.";
const std::string workspaceAccepted = "Bundled helper app launch request succeeded.";

// Follows a launch through the login item from the request to its check, with no fallback allowed.
// Refusals and failed starts report their error and must still show it 10 s later; an accepted
// launch is judged by whether a helper has come up by then.
TEST(AppModelBrokerRuntimeTests, LoginItemLaunchOutcomesTenSecondsLater) {
    struct Case {
        const char* name;
        HelperRegistrationState state;
        std::optional<std::string> startFailure;
        std::map<std::string, std::string> environment;
        bool helperComesUp;
        std::optional<std::string> error;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"accepted, and the helper's heartbeat arrives",
         HelperRegistrationState::enabled,
         std::nullopt,
         {},
         true,
         std::nullopt,
         {loginItemAttempt, loginItemAccepted}},
        {"accepted, but no helper comes up",
         HelperRegistrationState::enabled,
         std::nullopt,
         {},
         false,
         "The autostart entry did not start Quillstash Monitor. Try disabling and re-enabling launch at "
         "login.",
         {loginItemAttempt, loginItemAccepted,
          "Managed login item launch did not produce a healthy helper; starting the helper program directly "
          "is disabled."}},
        {"not registered",
         HelperRegistrationState::notRegistered,
         std::nullopt,
         {},
         false,
         "Quillstash Monitor is Not Registered. Turn launch at login off and on again, or switch its "
         "autostart entry back on in the desktop's startup settings.",
         {loginItemAttempt,
          "The autostart login item could not start the helper because registration is not enabled."}},
        {"the start fails",
         HelperRegistrationState::enabled,
         "launchctl refused",
         {},
         false,
         "launchctl refused",
         {loginItemAttempt, "Managed helper launch failed."}},
        {"the start fails; \"true\" does not allow the fallback",
         HelperRegistrationState::enabled,
         "launchctl refused",
         {{"INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH", "true"}},
         false,
         "launchctl refused",
         {loginItemAttempt, "Managed helper launch failed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepAlive k;
        k.fixture.serviceManager->setState(c.state);
        k.fixture.serviceManager->setStartFailure(c.startFailure);
        // Set before the launch. The last case shows that the fallback variable is not read
        // loosely: "true" leaves the fallback off, while the next test turns it on with "1".
        k.fixture.environmentVariables = c.environment;
        k.ensure(false);
        k.fixture.advance(9s);
        // The helper reports at 9 s, one second before the check. The heartbeat goes to the store
        // and is not published on the model by the test, so the launch passes only if the check
        // gets to see the stored record.
        if (c.helperComesUp) {
            k.fixture.processes.alive.insert(4321);
            k.fixture.container->serviceStateRepository().recordHeartbeat(
                4321, AggregateMonitoringStatus::monitoring, std::nullopt);
        }
        k.fixture.advance(1s);

        EXPECT_EQ(k.model->lastErrorMessage(), c.error);
        EXPECT_EQ(messages(k.fixture, "helper_launch"), c.messages);
        for (const auto& entry : k.fixture.log("helper_launch")) {
            EXPECT_EQ(entry.details.at("helper_path"), k.helperURL.native());
        }
        EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).helperLaunchInFlight());
        EXPECT_THAT(k.fixture.workspace.opened(), IsEmpty());
    }
    // Once more with a login item that awaits approval: the log names the registration state, and
    // no check is scheduled, because a refused request has no helper to wait for.
    KeepAlive k;
    k.fixture.serviceManager->setState(HelperRegistrationState::requiresApproval);
    k.ensure(false);
    EXPECT_EQ(k.fixture.log("helper_launch").back().details.at("registration_state"), "requiresApproval");
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).helperStartupVerificationTask().has_value());
}

// With the fallback allowed, a login item that fails leads straight to opening the helper bundle.
// That launch is checked after 10 s like any other, and the bundle is opened again until a helper
// is found.
TEST(AppModelBrokerRuntimeTests, WorkspaceFallbackLaunchesTheHelperBundleUntilItComesUp) {
    KeepAlive k;
    k.fixture.environmentVariables = {{"INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH", "1"}};
    k.fixture.serviceManager->setStartFailure("launchctl refused");
    k.ensure(false);
    EXPECT_THAT(
        messages(k.fixture, "helper_launch"),
        ElementsAre(
            loginItemAttempt,
            "Managed helper launch failed; starting the helper program directly because debug fallback is "
            "enabled."));
    EXPECT_THAT(messages(k.fixture, "helper_launch_workspace_fallback"),
                ElementsAre(workspaceAttempt, workspaceAccepted));
    ASSERT_THAT(k.fixture.workspace.opened(), SizeIs(1));
    EXPECT_EQ(k.fixture.workspace.opened()[0].first, k.helperURL);
    EXPECT_EQ(k.fixture.workspace.opened()[0].second, (WorkspaceOpenConfiguration{false, false, false}));
    EXPECT_TRUE(AppModelTestPeer::brokerRuntime(*k.model).helperLaunchInFlight());

    // No helper 10 s later: launched through the workspace again; then it comes up.
    k.fixture.advance(10s);
    EXPECT_THAT(k.fixture.workspace.opened(), SizeIs(2));
    EXPECT_THAT(messages(k.fixture, "helper_launch_fallback"),
                ElementsAre(workspaceAttempt, workspaceAccepted));
    // The relaunch counts as a new attempt: its time moves on to now, and the launch stays in
    // flight for another check.
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*k.model).lastHelperLaunchAttemptAt(), k.fixture.now());
    // The workspace reports the helper's bundle as running, with neither a heartbeat nor a PID
    // recorded. That is enough for the check to end the flight without an error and without a
    // third opening.
    k.fixture.workspace.setRunning("dev.inkvault.monitor", true);
    k.fixture.advance(10s);
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*k.model).helperLaunchInFlight());
    EXPECT_FALSE(k.model->lastErrorMessage().has_value());
    EXPECT_THAT(k.fixture.workspace.opened(), SizeIs(2));

    // An unmanaged helper that Login Items "started" falls back too; a failed open ends the launch.
    KeepAlive unmanaged;
    // The variable that allows the fallback is not set here; running unmanaged permits it by
    // itself. The login item accepts the start, so the bundle is opened only after the check at 10
    // s, and the failure to open it ends the flight with that error.
    unmanaged.fixture.environmentVariables = {{"INKVAULT_USE_MANAGED_HELPER", "0"}};
    unmanaged.fixture.workspace.setOpenFailure("The application could not be launched.");
    unmanaged.ensure(false);
    unmanaged.fixture.advance(10s);
    EXPECT_EQ(unmanaged.model->lastErrorMessage(), "The application could not be launched.");
    EXPECT_FALSE(AppModelTestPeer::brokerRuntime(*unmanaged.model).helperLaunchInFlight());
    const auto failed = unmanaged.fixture.log("helper_launch_fallback");
    // The attempt and then its failure; the launch is not repeated within the same check.
    ASSERT_THAT(failed, SizeIs(2));
    EXPECT_EQ(failed[1].message, "Launching bundled helper app failed.");
    EXPECT_EQ(failed[1].severity, "ERROR");
    EXPECT_EQ(failed[1].details.at("error"), "The application could not be launched.");
}

}  // namespace
}  // namespace inkvault
