/*
 * Drives the broker's heartbeat under a clock and executors that the tests control, and checks
 * what a tick writes, calls and leaves behind. A tick takes or refreshes the lock named "main",
 * records its heartbeat in the service state, makes and reconciles the watches, drains the queue
 * of protected actions and ends with the automatic cleanups. Some tests run a single tick, others
 * start the repeating heartbeat and move the clock. Where the moment of an interruption matters,
 * background work is queued and let go piece by piece. A started heartbeat has to be stopped and
 * the executors settled before the fixture goes away.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Stored as the startup result when a tick finds, after recording its heartbeat, that monitoring
// was switched off in the meantime.
const std::string skippedHeartbeat = "Broker heartbeat was skipped because monitoring is disabling.";

/// A model whose stored and published settings say monitoring is on.
struct Broker {
    explicit Broker(AppLaunchMode launchMode = AppLaunchMode::foregroundUI) {
        // Monitoring is stored as on before the model is made and published as on afterwards. Both
        // are needed, because the model has not been refreshed and a tick goes by the published
        // settings.
        fixture.setMonitoringEnabled(true);
        model = fixture.makeModel({.launchMode = launchMode});
        setPublishedMonitoring(true);
    }

    void setPublishedMonitoring(bool enabled) {
        // The settings are copied, changed in one field and set as a whole. The store is not
        // touched, so the published and the stored value can differ on purpose.
        auto settings = model->settings();
        settings.monitoringEnabled = enabled;
        model->settings.set(settings);
    }
    // Runs one tick directly, without the repeating timer. Moving the clock between two calls
    // therefore brings no extra ticks.
    void tick() { fixture.run(model, AppModelTestPeer::brokerRuntime(*model).brokerHeartbeatTick()); }
    // Empty when nobody holds the lock, which is how the tests recognize that it was never taken
    // or was released.
    std::optional<BrokerLock> lock() const { return fixture.container->brokerLockRepository().load("main"); }
    ServiceState state() const { return fixture.container->serviceStateRepository().load(); }
    /// A cleanup request whose record does not exist: the queue run fails it.
    ProtectedActionRequest enqueueRequest() const {
        return fixture.container->protectedActionRequestRepository().enqueue(
            ProtectedActionKind::cleanupArtifact, std::nullopt, std::nullopt, std::nullopt, UUID::random());
    }
    ProtectedActionStatus status(const ProtectedActionRequest& request) const {
        // The request is looked up again by its identifier, since the one handed in is a copy from
        // the time it was queued. A missing request throws, so that it cannot pass for some
        // status.
        for (const auto& stored : fixture.container->protectedActionRequestRepository().list()) {
            if (stored.id == request.id) {
                return stored.status;
            }
        }
        throw std::runtime_error("no request");
    }

    // Declared before the model so that it is built first, as the constructor needs it to make the
    // model, and destroyed after the model reference held here.
    AppModelFixture fixture;
    std::shared_ptr<AppModel> model;
};

TEST(AppModelBrokerHeartbeatTests, TickWithMonitoringOffOrDisablingWritesNothing) {
    for (const bool disabling : {false, true}) {
        SCOPED_TRACE(disabling ? "disabling" : "monitoring off");
        Broker broker;
        if (disabling) {
            // The settings still say that monitoring is on; the transition alone has to be enough
            // to keep the tick from acting.
            broker.model->monitoringTransitionState.set(MonitoringTransitionState::disabling);
        } else {
            broker.setPublishedMonitoring(false);
        }
        broker.tick();
        EXPECT_FALSE(broker.lock().has_value());
        EXPECT_FALSE(broker.state().brokerLastHeartbeatAt.has_value());
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*broker.model).brokerWatchCoordinator(), nullptr);
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*broker.model).brokerProtectedActionProcessor(), nullptr);
        // Zero calls, and not just a missing lock, show that the tick gives up before it tries to
        // take the lock.
        EXPECT_EQ(broker.fixture.services->calls("acquireOrRefreshBrokerLock"), 0);
    }
}

TEST(AppModelBrokerHeartbeatTests, HolderRecordsItsHeartbeatWatchesDrainsTheQueueAndCleansUp) {
    for (const auto launchMode : {AppLaunchMode::foregroundUI, AppLaunchMode::hiddenBroker}) {
        const bool hidden = launchMode == AppLaunchMode::hiddenBroker;
        SCOPED_TRACE(hidden ? "hidden" : "foreground");
        Broker broker(launchMode);
        broker.fixture.bundles.versions[broker.fixture.bundles.mainBundle] = {"1.2", "34"};
        // Queued before the tick, so that the same tick which takes the lock also has a request to
        // work on.
        const auto request = broker.enqueueRequest();
        broker.tick();

        const auto lock = broker.lock();
        ASSERT_TRUE(lock.has_value());
        EXPECT_EQ(lock->brokerInstanceID, AppModelTestPeer::brokerRuntime(*broker.model).brokerInstanceID());
        EXPECT_EQ(lock->brokerPID, ::getpid());
        // The version 1.2 and the build 34 set above are joined into this text, which is stored
        // with the lock.
        EXPECT_EQ(lock->appVersion, "1.2 (34)");
        EXPECT_EQ(lock->heartbeatAt, broker.fixture.now());
        const auto state = broker.state();
        EXPECT_EQ(state.brokerInstanceID, AppModelTestPeer::brokerRuntime(*broker.model).brokerInstanceID());
        EXPECT_EQ(state.brokerPID, ::getpid());
        EXPECT_EQ(state.brokerMode, hidden ? BrokerMode::hidden : BrokerMode::foreground);
        EXPECT_EQ(state.brokerStartupResult,
                  hidden ? "Hidden broker is alive." : "Foreground broker is alive.");
        EXPECT_NE(AppModelTestPeer::brokerRuntime(*broker.model).brokerWatchCoordinator(), nullptr);
        EXPECT_NE(AppModelTestPeer::brokerRuntime(*broker.model).brokerProtectedActionProcessor(), nullptr);
        // Failure is the expected end, as the request names a record that does not exist. What
        // counts is that it was taken from the queue at all.
        EXPECT_EQ(broker.status(request), ProtectedActionStatus::failed) << "the queue was drained";
        // The matcher ignores the order and allows further calls, so this proves that the steps
        // took place and not their sequence.
        EXPECT_THAT(broker.fixture.services->callOrder(),
                    ::testing::IsSupersetOf({"acquireOrRefreshBrokerLock", "recordBrokerHeartbeat",
                                             "reconcileWatches", "processQueuedRequests",
                                             "processAutomaticCleanups"}));
        EXPECT_EQ(broker.fixture.terminationRequests, 0);

        // The next tick keeps the coordinator and the processor it made.
        const auto coordinator = AppModelTestPeer::brokerRuntime(*broker.model).brokerWatchCoordinator();
        const auto processor =
            AppModelTestPeer::brokerRuntime(*broker.model).brokerProtectedActionProcessor();
        // One second is enough to tell a refresh from a new lock: the heartbeat time moves on
        // while the time of acquiring stays the same.
        broker.fixture.advance(1s);
        broker.tick();
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*broker.model).brokerWatchCoordinator(), coordinator);
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*broker.model).brokerProtectedActionProcessor(), processor);
        EXPECT_EQ(broker.lock()->acquiredAt, lock->acquiredAt);
        EXPECT_EQ(broker.lock()->heartbeatAt, broker.fixture.now());
        AppModelTestPeer::brokerRuntime(*broker.model).stopBrokerHeartbeat("Done.");
        broker.fixture.settle();
    }
}

TEST(AppModelBrokerHeartbeatTests, RefusedBrokerLetsGoOfItsWatchesAndOnlyAHiddenOneTerminates) {
    for (const auto launchMode : {AppLaunchMode::foregroundUI, AppLaunchMode::hiddenBroker}) {
        const bool hidden = launchMode == AppLaunchMode::hiddenBroker;
        SCOPED_TRACE(hidden ? "hidden" : "foreground");
        Broker broker(launchMode);
        broker.tick();
        ASSERT_NE(AppModelTestPeer::brokerRuntime(*broker.model).brokerWatchCoordinator(), nullptr);
        // Another instance takes the lock over once this one's heartbeat is stale.
        broker.fixture.advance(21s);
        ASSERT_TRUE(broker.fixture.container->brokerLockRepository().acquireOrRefresh(
            "OTHER", 1, "1.0", broker.fixture.now(), std::chrono::seconds(20), "main"));
        // The other instance took the lock without writing to the service state, so this is still
        // the time of the first tick. It is kept to show that the refused tick does not change it.
        const auto heartbeat = broker.state().brokerLastHeartbeatAt;

        broker.tick();
        EXPECT_EQ(broker.lock()->brokerInstanceID, "OTHER");
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*broker.model).brokerWatchCoordinator(), nullptr);
        EXPECT_EQ(broker.fixture.services->calls("stopWatches"), 1);
        EXPECT_NE(AppModelTestPeer::brokerRuntime(*broker.model).brokerProtectedActionProcessor(), nullptr)
            << "the processor stays";
        EXPECT_EQ(broker.state().brokerLastHeartbeatAt, heartbeat) << "no heartbeat written";
        // A hidden broker without the lock has nothing left to do and asks to be ended. In the
        // foreground the process is also the user's window and has to go on.
        EXPECT_EQ(broker.fixture.terminationRequests, hidden ? 1 : 0);
        // Being refused the lock is a normal outcome and leaves no entry in the runtime log.
        EXPECT_THAT(broker.fixture.log("broker_runtime"), IsEmpty());
        AppModelTestPeer::brokerRuntime(*broker.model).stopBrokerHeartbeat("Done.");
        broker.fixture.settle();
        EXPECT_EQ(broker.lock()->brokerInstanceID, "OTHER") << "another instance's lock stays";
    }
}

TEST(AppModelBrokerHeartbeatTests, TickThatSeesTheBrokerStopAfterAWaitStopsActing) {
    // Three ways for monitoring to end under a running tick: a transition that has begun,
    // published settings that turn to off, and a full stop of the heartbeat.
    enum class Interruption { disabling, switchedOff, stopped };
    struct Case {
        const char* name;
        /// The operation after which the tick is interrupted.
        std::string after;
        Interruption interruption;
        /// What the tick itself still calls afterwards.
        std::vector<std::string> expectedCalls;
    };
    using enum Interruption;
    // After a wait the tick has to look again whether it may go on. Being switched off right after
    // the heartbeat was recorded is the one case in which the tick has work left: it clears the
    // heartbeat it has just written.
    const std::vector<Case> cases = {
        {"disabling after the lock", "acquireOrRefreshBrokerLock", disabling, {}},
        {"switched off after the heartbeat", "recordBrokerHeartbeat", switchedOff, {"clearBrokerHeartbeat"}},
        {"stopped after the heartbeat", "recordBrokerHeartbeat", stopped, {}},
        {"stopped while the watches are made", "makeBrokerWatchCoordinator", stopped, {}},
        {"stopped after the watches", "reconcileWatches", stopped, {}},
        {"stopped after the queue", "processQueuedRequests", stopped, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker broker;
        // Background work now waits in a queue, so the tick can be held between two of its steps.
        // It is started as a task because the test has to act before it ends.
        broker.fixture.backgroundExecutor.setRunsInline(false);
        broker.model->startTask(AppModelTestPeer::brokerRuntime(*broker.model).brokerHeartbeatTick());
        // Runs the tick one piece of background work at a time up to the interruption.
        while (broker.fixture.services->calls(c.after) == 0) {
            broker.fixture.mainExecutor.runUntilIdle();
            // Fails when nothing is queued, so a tick that ends before the awaited operation
            // breaks the test and does not loop forever.
            ASSERT_TRUE(broker.fixture.backgroundExecutor.runOldest());
        }
        // The awaited operation has run on the background, but the main executor has not run
        // since. The change is therefore in place before the tick continues with the result.
        switch (c.interruption) {
            case disabling:
                broker.model->monitoringTransitionState.set(MonitoringTransitionState::disabling);
                break;
            case switchedOff:
                broker.setPublishedMonitoring(false);
                break;
            case stopped:
                AppModelTestPeer::brokerRuntime(*broker.model).stopBrokerHeartbeat("Monitoring disabled.");
                break;
        }
        // Everything up to this count happened before the interruption was settled and is cut off
        // below, so the comparison sees only what came afterwards.
        const auto before = broker.fixture.services->callOrder().size();
        broker.fixture.backgroundExecutor.setRunsInline(true);
        broker.fixture.settle();

        auto calls = broker.fixture.services->callOrder();
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
        std::erase_if(calls, [&](const std::string& call) {
            // The stop's own work.
            return call == "releaseBrokerLockIfOwned" || call == "stopWatches" ||
                   (c.interruption == stopped && call == "clearBrokerHeartbeat");
        });
        EXPECT_EQ(calls, c.expectedCalls);
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*broker.model).brokerProtectedActionProcessor(), nullptr)
            << "a stopped broker holds no processor";
        if (c.interruption != disabling) {
            EXPECT_FALSE(broker.state().brokerLastHeartbeatAt.has_value());
        }
        if (c.interruption == switchedOff) {
            EXPECT_EQ(broker.state().brokerStartupResult, skippedHeartbeat);
            EXPECT_EQ(AppModelTestPeer::brokerRuntime(*broker.model).brokerWatchCoordinator(), nullptr);
        }
    }
}

TEST(AppModelBrokerHeartbeatTests, TheWatchesAreMadeOnTheBackgroundNeverOnTheMainThread) {
    // Making them settles what an ended broker left in the staging folder: files and the store.
    Broker broker;
    broker.fixture.backgroundExecutor.setRunsInline(false);
    broker.model->startTask(AppModelTestPeer::brokerRuntime(*broker.model).brokerHeartbeatTick());
    // The main executor and one piece of background work take turns. The count is checked after
    // the main turn, so a coordinator made there would be noticed before the background gets its
    // chance.
    while (broker.fixture.services->calls("reconcileWatches") == 0) {
        broker.fixture.mainExecutor.runUntilIdle();
        EXPECT_EQ(broker.fixture.services->calls("makeBrokerWatchCoordinator"), 0)
            << "made while the main thread ran";
        ASSERT_TRUE(broker.fixture.backgroundExecutor.runOldest());
        // Leaves the loop once the coordinator was made on the background. Another round would
        // find a count of 1 and wrongly blame the main thread.
        if (broker.fixture.services->calls("makeBrokerWatchCoordinator") > 0) {
            break;
        }
    }
    broker.fixture.backgroundExecutor.setRunsInline(true);
    broker.fixture.settle();
    EXPECT_EQ(broker.fixture.services->calls("makeBrokerWatchCoordinator"), 1);
    EXPECT_EQ(broker.fixture.services->calls("reconcileWatches"), 1);
    EXPECT_NE(AppModelTestPeer::brokerRuntime(*broker.model).brokerWatchCoordinator(), nullptr);
}

TEST(AppModelBrokerHeartbeatTests, FailingStepIsLoggedOnceAndEndsTheTick) {
    // The table names steps that come after the failing one and so must not be called. The
    // cleanups are the last step, which leaves their list empty.
    struct Case {
        std::string failing;
        std::vector<std::string> notCalled;
    };
    const Case cases[] = {
        {"acquireOrRefreshBrokerLock", {"recordBrokerHeartbeat", "reconcileWatches"}},
        {"recordBrokerHeartbeat", {"reconcileWatches", "processQueuedRequests"}},
        {"makeBrokerWatchCoordinator", {"reconcileWatches", "processQueuedRequests"}},
        {"processQueuedRequests", {"processAutomaticCleanups"}},
        {"processAutomaticCleanups", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        Broker broker;
        broker.fixture.services->fail(c.failing, "database is locked");
        broker.tick();
        const auto entries = broker.fixture.log("broker_runtime");
        // Exactly one entry: the error is caught in one place for the whole tick and not logged
        // again by the step that failed.
        ASSERT_THAT(entries, SizeIs(1));
        EXPECT_EQ(entries[0].severity, "ERROR");
        EXPECT_EQ(entries[0].message, "App broker heartbeat failed.");
        EXPECT_EQ(entries[0].details, (std::map<std::string, std::string>{{"error", "database is locked"}}));
        for (const auto& operation : c.notCalled) {
            EXPECT_EQ(broker.fixture.services->calls(operation), 0) << operation;
        }
        // The heartbeat runs without the user having asked for anything, so its failures go to the
        // log and not to the message shown for user actions.
        EXPECT_FALSE(broker.model->lastErrorMessage().has_value()) << "nothing is published";
    }
}

TEST(AppModelBrokerHeartbeatTests, HeartbeatTicksAtOnceOrFiveSecondsAfterAnEnablingStart) {
    for (const bool enabling : {false, true}) {
        SCOPED_TRACE(enabling ? "enabling" : "idle");
        Broker broker;
        AppModelTestPeer::brokerRuntime(*broker.model).startBrokerHeartbeat(enabling);
        // A second start asks for the opposite timing and must be ignored. If it were obeyed, an
        // extra or an early tick would upset the counts below.
        AppModelTestPeer::brokerRuntime(*broker.model).startBrokerHeartbeat(!enabling);  // changes nothing
        broker.fixture.settle();
        // Taking or refreshing the lock is the first call of a tick, so its count serves as the
        // number of ticks.
        const auto ticks = [&] { return broker.fixture.services->calls("acquireOrRefreshBrokerLock"); };
        EXPECT_EQ(ticks(), enabling ? 0 : 1);
        broker.fixture.advance(4900ms);
        EXPECT_EQ(ticks(), enabling ? 0 : 1);
        // This completes 5 seconds. A plain start has ticked at 0 and 5 seconds, which makes 2; an
        // enabling start has its first tick now, which makes 1.
        broker.fixture.advance(100ms);
        EXPECT_EQ(ticks(), enabling ? 1 : 2);
        broker.fixture.advance(5s);
        EXPECT_EQ(ticks(), enabling ? 2 : 3);
        AppModelTestPeer::brokerRuntime(*broker.model).stopBrokerHeartbeat("Done.");
        // Four more ticks would fit into 20 seconds if the timer were still running, so an
        // unchanged count proves that the stop ended it.
        broker.fixture.advance(20s);
        EXPECT_EQ(ticks(), enabling ? 2 : 3);
        EXPECT_FALSE(broker.lock().has_value());
        // The reason given to the stop is stored as the broker's startup result, and the lock has
        // been released.
        EXPECT_EQ(broker.state().brokerStartupResult, "Done.");
    }
}

TEST(AppModelBrokerHeartbeatTests, TheHeartbeatGoesOnWhileATickIsStillAtWork) {
    Broker broker;
    auto& background = broker.fixture.backgroundExecutor;
    const auto calls = [&](const std::string& operation) {
        return broker.fixture.services->calls(operation);
    };
    background.setRunsInline(false);
    AppModelTestPeer::brokerRuntime(*broker.model).startBrokerHeartbeat(false);
    // The first tick takes the lock and records its heartbeat; then its watches take long (a first
    // pass over a large folder, a scan copying a large file): that work stays queued.
    while (calls("recordBrokerHeartbeat") == 0) {
        broker.fixture.mainExecutor.runUntilIdle();
        ASSERT_TRUE(background.runOldest());
    }
    // Settles everything except the oldest piece of background work, which is the one for the
    // watches. That piece stands for a long pass and stays the single pending one.
    broker.fixture.settleKeepingOldest(1);
    ASSERT_EQ(calls("recordBrokerHeartbeat"), 1);
    ASSERT_EQ(background.pendingCount(), 1u);

    // Longer than a heartbeat stays fresh: every step still refreshes the lock and the heartbeat.
    for (int step = 1; step <= 5; ++step) {
        broker.fixture.mainExecutor.advance(5s);
        // Only the held piece is kept back; the work for refreshing the lock and the heartbeat
        // runs past it.
        broker.fixture.settleKeepingOldest(1);
        EXPECT_EQ(calls("recordBrokerHeartbeat"), 1 + step);
        EXPECT_EQ(broker.state().brokerLastHeartbeatAt, broker.fixture.now());
        EXPECT_EQ(broker.lock()->heartbeatAt, broker.fixture.now());
    }
    EXPECT_EQ(calls("reconcileWatches"), 0);

    // Once the work is done, the next step is a whole tick again.
    background.setRunsInline(true);
    broker.fixture.settle();
    // One pass and not six: the steps taken during the wait refreshed the heartbeat but did not
    // queue passes of their own.
    EXPECT_EQ(calls("reconcileWatches"), 1);
    EXPECT_EQ(calls("processQueuedRequests"), 1);
    broker.fixture.advance(5s);
    EXPECT_EQ(calls("reconcileWatches"), 2);
    AppModelTestPeer::brokerRuntime(*broker.model).stopBrokerHeartbeat("Done.");
    broker.fixture.settle();
}

TEST(AppModelBrokerHeartbeatTests, WorkThatMakesNoProgressLetsTheLockAndTheHeartbeatGoStaleUntilItMovesOn) {
    Broker broker;
    const auto calls = [&](const std::string& operation) {
        return broker.fixture.services->calls(operation);
    };
    AppModelTestPeer::brokerRuntime(*broker.model).startBrokerHeartbeat(false);
    broker.fixture.settle();
    ASSERT_EQ(calls("recordBrokerHeartbeat"), 1);
    // A pass of the broker's coordinator is held inside one system call from here.
    auto pass = broker.fixture.workProgress.begin("pass over the watched folders");
    const auto heldSince = broker.fixture.now();
    const auto runtimeLog = [&] { return broker.fixture.log("broker_runtime"); };

    // For 20 s a pass may wait (a busy database): the heartbeat goes on.
    ASSERT_EQ(RuntimeHangPolicy::workStallLimit, 20s);
    // The steps fall at 5, 10, 15 and 20 seconds. The one at exactly 20 still records its
    // heartbeat, so the work counts as stuck only beyond the limit.
    for (int step = 1; step <= 4; ++step) {
        broker.fixture.advance(5s);
        EXPECT_EQ(calls("recordBrokerHeartbeat"), 1 + step) << step;
    }
    EXPECT_THAT(runtimeLog(), IsEmpty());
    // Beyond that the work is stuck: neither the lock nor the heartbeat is written, so both go stale.
    for (int step = 1; step <= 5; ++step) {
        broker.fixture.advance(5s);
    }
    EXPECT_EQ(calls("recordBrokerHeartbeat"), 5);
    EXPECT_EQ(broker.state().brokerLastHeartbeatAt, heldSince + 20);
    EXPECT_EQ(broker.lock()->heartbeatAt, heldSince + 20);
    auto entries = runtimeLog();
    ASSERT_THAT(entries, SizeIs(1)) << "said once";
    EXPECT_EQ(entries[0].severity, "ERROR");
    EXPECT_EQ(
        entries[0].message,
        "The broker's work has made no progress for too long; its heartbeat is withheld so that another "
        "broker takes over.");
    EXPECT_EQ(entries[0].details.at("work"), "pass over the watched folders");
    // The entry is written at the first step past the limit, 25 seconds into the hold, and the
    // four steps after it add no further entry.
    EXPECT_EQ(entries[0].details.at("seconds_without_progress"), "25");

    // The pass moves on (a chunk of a large copy): the next step records the heartbeat again.
    pass.advance();
    broker.fixture.advance(5s);
    EXPECT_EQ(calls("recordBrokerHeartbeat"), 6);
    EXPECT_EQ(broker.state().brokerLastHeartbeatAt, broker.fixture.now());
    entries = runtimeLog();
    // The return to normal is logged as well, so the log shows both ends of the time without a
    // heartbeat.
    ASSERT_THAT(entries, SizeIs(2));
    EXPECT_EQ(entries[1].message, "The broker's work moves on again; its heartbeat is recorded again.");
    AppModelTestPeer::brokerRuntime(*broker.model).stopBrokerHeartbeat("Done.");
    broker.fixture.settle();
}

TEST(AppModelBrokerHeartbeatTests, VersionTextOfTheLock) {
    struct Case {
        std::optional<BundleVersion> version;
        std::string text;
    };
    // An empty part counts like a missing one. The build stands in parentheses when there is a
    // version before it and alone when there is none, and without either the text is
    // "development".
    const Case cases[] = {
        {BundleVersion{"1.2", "34"}, "1.2 (34)"}, {BundleVersion{"1.2", std::nullopt}, "1.2"},
        {BundleVersion{"1.2", ""}, "1.2"},        {BundleVersion{std::nullopt, "34"}, "34"},
        {BundleVersion{"", ""}, "development"},   {std::nullopt, "development"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AppModelFixture fixture;
        // With no version in the case, the bundle is left without an entry, which is a different
        // path from an entry whose parts are empty.
        if (c.version) {
            fixture.bundles.versions[fixture.bundles.mainBundle] = *c.version;
        }
        // The model is a temporary that lives until the comparison is done, so the runtime taken
        // from it is still valid when the text is read.
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(*fixture.makeModel()).appVersionDescription(), c.text);
    }
}

}  // namespace
}  // namespace inkvault
