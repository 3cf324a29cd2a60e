#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultMonitor/HiddenBrokerLaunchController.hpp"
#include "tests/support/RepositoryTestSupport.hpp"
#include "tests/support/RuntimeLogReader.hpp"

namespace inkvault {
namespace {

using Reason = HiddenBrokerLaunchSuppressionReason;
using testing::RepositoryFixture;

class FakeProcesses final : public ProcessChecks {
  public:
    bool isProcessAlive(std::int64_t pid) const override { return alive.contains(pid); }
    bool isRecordedProcessAlive(std::int64_t pid, std::optional<Date> recordedAt) const override {
        const auto started = startedAt.find(pid);
        return alive.contains(pid) &&
               (started == startedAt.end() || !recordedAt || started->second <= *recordedAt);
    }
    bool isForegroundAppRunning() const override { return foregroundApp; }
    bool applicationRuns() const override { return application; }
    BrokerProcessState brokerProcessState(std::int64_t pid, std::optional<Date> recordedAt) const override {
        if (!isRecordedProcessAlive(pid, recordedAt)) {
            return BrokerProcessState::ended;
        }
        return killPending.contains(pid) ? BrokerProcessState::cannotRunAgain : BrokerProcessState::runs;
    }
    bool recordedBrokerEnded(std::int64_t pid, std::optional<Date>) const override {
        return seenEnded.contains(pid);
    }
    std::optional<std::int64_t> heldBroker() const override {
        return held && alive.contains(*held) && !killPending.contains(*held) ? held : std::nullopt;
    }
    std::optional<std::int64_t> watchingBroker() const override {
        return watching && alive.contains(*watching) && !killPending.contains(*watching) ? watching
                                                                                         : std::nullopt;
    }
    std::optional<ExclusiveFileLock::Beat> brokerWatchBeat() const override { return beat; }

    std::set<std::int64_t> alive;
    /// Processes for which SIGKILL is pending: they never run again.
    std::set<std::int64_t> killPending;
    /// Brokers whose end the helper's watch of their process has seen.
    std::set<std::int64_t> seenEnded;
    /// A broker among the running processes whose main thread has ended.
    std::optional<std::int64_t> held;
    /// A broker that holds the storage root's broker watch lock.
    std::optional<std::int64_t> watching;
    /// The last beat in the broker watch lock.
    std::optional<ExclusiveFileLock::Beat> beat;
    /// Start times of processes; a process without one ran before any record.
    std::map<std::int64_t, Date> startedAt;
    bool foregroundApp = false;
    /// Whether a process of the application (a window or a broker, maybe starting) runs.
    bool application = true;
};

class RecordingLauncher final : public BrokerLaunching {
  public:
    std::int64_t launchHiddenBroker() override {
        ++launches;
        if (failure) {
            throw std::runtime_error(*failure);
        }
        return 4242;
    }

    int launches = 0;
    std::optional<std::string> failure;
};

/// Ends a hung broker as the framework would: when `answer` holds, the process ends (it leaves
/// `alive`) and the call reports it ended. With `heldByKernel`, a broker it does not end was
/// signalled and still runs, and `onHeld` runs once it is.
class FakeHungBrokers final : public HungBrokerEnding {
  public:
    explicit FakeHungBrokers(FakeProcesses& processes) : processes_(processes) {}
    bool endHungBroker(std::int64_t pid) override {
        calls.push_back(pid);
        if (answer) {
            processes_.alive.erase(pid);
        } else if (heldByKernel && held.insert(pid).second) {
            if (killStaysPending) {
                processes_.killPending.insert(pid);
            }
            if (onHeld) {
                onHeld();
            }
        }
        // One that never runs again is replaced as one that ended.
        return answer || (heldByKernel && killStaysPending);
    }
    void watchBroker(std::int64_t pid) override { watched.push_back(pid); }
    void replacementStarted() override {
        ++replacementsStarted;
        if (onReplacementStarted) {
            onReplacementStarted();
        }
    }
    bool heldBrokerRuns() override {
        std::erase_if(held, [&](std::int64_t pid) { return !processes_.alive.contains(pid); });
        return std::any_of(held.begin(), held.end(),
                           [&](std::int64_t pid) { return !processes_.killPending.contains(pid); });
    }

    bool answer = false;
    bool heldByKernel = false;
    /// A broker that the kernel holds keeps SIGKILL pending (a frozen group, a thread in "D").
    bool killStaysPending = false;
    std::function<void()> onHeld;
    std::set<std::int64_t> held;
    std::vector<std::int64_t> calls;
    /// The brokers whose I/O was watched before they were confirmed hung, one entry a check.
    std::vector<std::int64_t> watched;
    /// How often the controller said that the replacement of an ended broker has started.
    int replacementsStarted = 0;
    std::function<void()> onReplacementStarted;

  private:
    FakeProcesses& processes_;
};

struct LaunchFixture;

/// One step of a walk through the checks: a change, then the time that passes before the check, its
/// decision and the launches so far.
struct LaunchStep {
    const char* what;
    std::function<void(LaunchFixture&)> change;
    double secondsLater;
    HiddenBrokerLaunchDecision decision;
    int launches;
};

struct LaunchFixture : RepositoryFixture {
    AppSettingsRepository settings{store(), clock};
    ServiceStateRepository serviceState{store(), clock};
    FakeProcesses processes;
    RecordingLauncher launcher;
    FakeHungBrokers hungBrokers{processes};
    BrokerLockRepository brokerLock{store()};
    HiddenBrokerLaunchController controller{settings, serviceState, brokerLock, processes,
                                            launcher, hungBrokers,  logger,     clock};

    void brokerBeats() {
        serviceState.recordBrokerHeartbeat(77, BrokerMode::hidden, "BROKER", "Hidden broker is alive.");
    }

    std::vector<testing::RuntimeLogEntry> log() const {
        return testing::readRuntimeLog(logger->logFileURL(), "helper_broker_launch");
    }

    template <std::size_t count>
    void walk(const LaunchStep (&steps)[count]) {
        for (const LaunchStep& step : steps) {
            if (step.change) {
                step.change(*this);
            }
            clock.advance(Seconds(step.secondsLater));
            EXPECT_EQ(controller.check(), step.decision) << step.what;
            EXPECT_EQ(launcher.launches, step.launches) << step.what;
        }
    }

    /// One broker started so far, in place of the hung broker `pid`, and the log says so.
    void expectOneReplacementOf(std::int64_t pid) const {
        EXPECT_EQ(launcher.launches, 1);
        EXPECT_EQ(hungBrokers.replacementsStarted, 1);
        const auto entries = log();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message,
                  "Started the application as hidden broker in place of the broker that hung.");
        EXPECT_EQ(entries[0].details.at("ended_hung_broker_pid"), std::to_string(pid));
    }
};

TEST(HiddenBrokerLaunchControllerTest, LaunchesOnceTheBrokerIsMissingForTheGraceAndThenOncePerCooldown) {
    ASSERT_EQ(HiddenBrokerLaunchController::startupGraceInterval, std::chrono::seconds(10));
    ASSERT_EQ(HiddenBrokerLaunchController::retryCooldownInterval, std::chrono::seconds(60));
    LaunchFixture f;
    const auto launch = HiddenBrokerLaunchDecision::launch();
    const auto suppress = [](Reason reason) { return HiddenBrokerLaunchDecision::suppress(reason); };
    const LaunchStep steps[] = {
        {"monitoring off, no broker", {}, 0, suppress(Reason::monitoringDisabled), 0},
        {"a broker beats, monitoring still off", [](LaunchFixture& fixture) { fixture.brokerBeats(); }, 0,
         suppress(Reason::monitoringDisabled), 0},
        {"monitoring on, the broker fresh",
         [](LaunchFixture& fixture) { fixture.settings.setMonitoringEnabled(true); }, 20,
         suppress(Reason::brokerHeartbeatFresh), 0},
        {"the broker's heartbeat has gone stale: missing from now on",
         {},
         0.5,
         suppress(Reason::withinStartupGrace),
         0},
        {"missing for 9.5 s", {}, 9.5, suppress(Reason::withinStartupGrace), 0},
        {"missing for 10 s, its process still alive: late, not gone",
         [](LaunchFixture& fixture) { fixture.processes.alive.insert(77); }, 0.5,
         suppress(Reason::brokerProcessAlive), 0},
        {"its process has ended", [](LaunchFixture& fixture) { fixture.processes.alive.clear(); }, 0, launch,
         1},
        {"59 s after the launch", {}, 59, suppress(Reason::launchCooldownActive), 1},
        {"60 s after the launch", {}, 1, launch, 2},
        {"the windowed application runs",
         [](LaunchFixture& fixture) { fixture.processes.foregroundApp = true; }, 61,
         suppress(Reason::foregroundAppRunning), 2},
        {"a broker beats again",
         [](LaunchFixture& fixture) {
             fixture.processes.foregroundApp = false;
             fixture.brokerBeats();
         },
         0, suppress(Reason::brokerHeartbeatFresh), 2},
        {"stale again: the grace starts anew", {}, 20.5, suppress(Reason::withinStartupGrace), 2},
        {"monitoring switched off meanwhile",
         [](LaunchFixture& fixture) { fixture.settings.setMonitoringEnabled(false); }, 10,
         suppress(Reason::monitoringDisabled), 2},
        {"switched on again: the grace starts anew",
         [](LaunchFixture& fixture) { fixture.settings.setMonitoringEnabled(true); }, 0,
         suppress(Reason::withinStartupGrace), 2},
        {"missing for 10 s", {}, 10, launch, 3},
    };
    f.walk(steps);

    const auto entries = f.log();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].severity, "INFO");
    EXPECT_EQ(entries[0].details, (std::map<std::string, std::string>{{"missing_broker_seconds", "10"},
                                                                      {"pid", "4242"},
                                                                      {"previous_broker_alive", "false"},
                                                                      {"previous_broker_pid", "77"}}));
}

TEST(HiddenBrokerLaunchControllerTest,
     WhileNoProcessOfTheApplicationRunsTheFirstCheckThatMissesABrokerStartsOne) {
    const struct Case {
        const char* name;
        /// A broker recorded its heartbeat this long before the first check; none ever did without.
        std::optional<double> lastBeatSecondsAgo;
        bool applicationRuns;
        /// The check's decision now, and whether it started one.
        HiddenBrokerLaunchDecision decision;
    } cases[] = {
        {"a log-in: no broker recorded, nothing of the application runs", std::nullopt, false,
         HiddenBrokerLaunchDecision::launch()},
        {"the broker ended and its heartbeat has just gone stale", 21, false,
         HiddenBrokerLaunchDecision::launch()},
        {"a process of the application runs: it may be starting", std::nullopt, true,
         HiddenBrokerLaunchDecision::suppress(Reason::withinStartupGrace)},
        {"the heartbeat is still fresh", 19, false,
         HiddenBrokerLaunchDecision::suppress(Reason::brokerHeartbeatFresh)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchFixture f;
        f.settings.setMonitoringEnabled(true);
        if (c.lastBeatSecondsAgo) {
            f.brokerBeats();
            f.clock.advance(Seconds(*c.lastBeatSecondsAgo));
        }
        f.processes.application = c.applicationRuns;
        EXPECT_EQ(f.controller.check(), c.decision);
        EXPECT_EQ(f.launcher.launches, c.decision.isLaunch() ? 1 : 0);
        if (c.decision.isLaunch()) {
            ASSERT_EQ(f.log().size(), 1u);
            EXPECT_EQ(f.log()[0].details.at("missing_broker_seconds"), "0");
        }
    }

    // A helper that stops starts none, also without a grace.
    LaunchFixture f;
    f.settings.setMonitoringEnabled(true);
    f.processes.application = false;
    std::stop_source stopping;
    stopping.request_stop();
    (void)f.controller.check(stopping.get_token());
    EXPECT_EQ(f.launcher.launches, 0);
}

TEST(HiddenBrokerLaunchControllerTest, NoBrokerIsStartedWhileTheRecordedBrokerOrTheLockHolderRuns) {
    // The ender, reading the record again, finds no hang (the broker's work moved on meanwhile).
    const struct Case {
        const char* name;
        std::optional<std::int64_t> lockHolder;
        std::set<std::int64_t> alive;
        bool startedAfterTheirRecords;
        bool launches;
        /// A broker whose main thread has ended runs among the processes, recorded nowhere.
        std::optional<std::int64_t> held = std::nullopt;
        /// A broker that watches, recorded nowhere yet.
        std::optional<std::int64_t> watching = std::nullopt;
        /// Processes that never run again: SIGKILL is pending for them.
        std::set<std::int64_t> killPending = {};
    } cases[] = {
        // A pass stalled by a huge file: its heartbeat and lock are stale, its process runs.
        {"the recorded broker runs", 77, {77}, false, false},
        {"the recorded broker runs, no lock row", std::nullopt, {77}, false, false},
        {"the recorded broker has ended, a command-line run holds the lock", 78, {78}, false, false},
        {"both have ended", 77, {}, false, true},
        {"their pids name processes started after their records", 77, {77}, true, true},
        // Killed while a thread waits for the disk, after its own stop cleared its records, as a
        // helper started since finds it: only the running processes tell.
        {"both have ended, a broker the kernel holds runs", std::nullopt, {99}, false, false, 99},
        // Started while another program holds the database: it watches, and records itself once
        // the database takes its writes.
        {"both have ended, a broker that watches runs", 77, {98}, false, false, std::nullopt, 98},
        // The kernel holds them with SIGKILL pending: they never run again, and their locks are
        // taken over by the broker started now.
        {"the recorded broker and the lock's holder can never run again",
         77,
         {77},
         false,
         true,
         std::nullopt,
         std::nullopt,
         {77}},
        {"a broker that watches can never run again", 77, {98}, false, true, std::nullopt, 98, {98}},
        {"a broker whose main thread has ended can never run again",
         std::nullopt,
         {99},
         false,
         true,
         99,
         std::nullopt,
         {99}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchFixture f;
        f.settings.setMonitoringEnabled(true);
        if (c.lockHolder) {
            ASSERT_TRUE(f.brokerLock.acquireOrRefresh("HOLDER", *c.lockHolder, "1.0", f.clock.now(),
                                                      std::chrono::seconds(20), BrokerLock::mainLockID));
        }
        f.brokerBeats();
        f.processes.alive = c.alive;
        f.processes.held = c.held;
        f.processes.watching = c.watching;
        f.processes.killPending = c.killPending;
        f.clock.advance(Seconds(21));
        EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::withinStartupGrace));
        f.clock.advance(Seconds(10));
        if (c.startedAfterTheirRecords) {
            for (const auto pid : c.alive) {
                f.processes.startedAt[pid] = f.clock.now() - 1;
            }
        }
        if (c.launches) {
            EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::launch());
            EXPECT_EQ(f.launcher.launches, 1);
            continue;
        }
        EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::brokerProcessAlive));
        f.clock.advance(Seconds(100));
        EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::brokerProcessAlive));
        EXPECT_EQ(f.launcher.launches, 0);
        EXPECT_FALSE(f.controller.lastLaunchAttemptAt().has_value()) << "nothing was attempted";

        // Once it has ended, the next check starts one: it has long been missing.
        f.processes.alive.clear();
        EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::launch());
        EXPECT_EQ(f.launcher.launches, 1);
    }
}

TEST(HiddenBrokerLaunchControllerTest, ABrokerSeenHungForTenSecondsIsEndedAndReplacedAtOnce) {
    LaunchFixture f;
    f.settings.setMonitoringEnabled(true);
    f.hungBrokers.answer = true;
    const auto suppress = [](Reason reason) { return HiddenBrokerLaunchDecision::suppress(reason); };
    // A launch a moment ago: its cooldown would hold back an ordinary second start for 60 s.
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::withinStartupGrace));
    f.clock.advance(Seconds(10));
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::launch());
    ASSERT_EQ(f.launcher.launches, 1);
    // The started broker beats, then stops (SIGSTOP) with its process alive.
    f.processes.alive.insert(77);
    f.brokerBeats();
    ASSERT_TRUE(f.brokerLock.acquireOrRefresh("BROKER", 77, "1.0", f.clock.now(), std::chrono::seconds(20),
                                              BrokerLock::mainLockID));
    const struct Step {
        const char* what;
        double secondsLater;
        HiddenBrokerLaunchDecision decision;
        std::size_t endings;
        int launches;
        /// Checks so far that started or went on watching its I/O while the hang was unconfirmed.
        std::size_t ioWatches;
    } steps[] = {
        {"20 s after its last beat: still fresh", 20, suppress(Reason::brokerHeartbeatFresh), 0, 1, 0},
        {"stale: seen so for the first time, its I/O watched from now", 1,
         suppress(Reason::withinStartupGrace), 0, 1, 1},
        {"stale for 9 s of this watch", 9, suppress(Reason::withinStartupGrace), 0, 1, 2},
        {"stale for 10 s: ended and replaced in the same check", 1, HiddenBrokerLaunchDecision::launch(), 1,
         2, 2},
    };
    for (const Step& step : steps) {
        f.clock.advance(Seconds(step.secondsLater));
        EXPECT_EQ(f.controller.check(), step.decision) << step.what;
        EXPECT_EQ(f.hungBrokers.calls.size(), step.endings) << step.what;
        EXPECT_EQ(f.launcher.launches, step.launches) << step.what;
        EXPECT_EQ(f.hungBrokers.watched.size(), step.ioWatches) << step.what;
    }
    EXPECT_EQ(f.hungBrokers.watched, (std::vector<std::int64_t>{77, 77}));
    EXPECT_EQ(f.hungBrokers.calls, std::vector<std::int64_t>{77});
    const auto entries = f.log();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].message,
              "Started the application as hidden broker in place of the broker that hung.");
    EXPECT_EQ(entries[1].details.at("ended_hung_broker_pid"), "77");
    EXPECT_EQ(entries[1].details.at("previous_broker_alive"), "false");
}

TEST(HiddenBrokerLaunchControllerTest,
     AStopStartsNoBrokerButTheReplacementOfOneItEndedWhichHoldsTheEndingUntilThen) {
    LaunchFixture f;
    f.settings.setMonitoringEnabled(true);
    std::stop_source stopping;
    stopping.request_stop();
    (void)f.controller.check(stopping.get_token());
    f.clock.advance(Seconds(10));
    (void)f.controller.check(stopping.get_token());
    EXPECT_EQ(f.launcher.launches, 0) << "a helper that stops starts no broker";
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::launch());
    EXPECT_EQ(f.launcher.launches, 1);

    // The started broker hangs; the check that ends it starts its replacement, stop or not, and
    // only then lets the ending's hold go.
    f.processes.alive.insert(77);
    f.brokerBeats();
    f.hungBrokers.answer = true;
    f.clock.advance(RuntimeHangPolicy::brokerHangWindow + Seconds(1));
    (void)f.controller.check(stopping.get_token());
    EXPECT_EQ(f.hungBrokers.replacementsStarted, 0);
    f.clock.advance(RuntimeHangPolicy::hangConfirmation);
    int launchesWhenHoldWent = -1;
    f.hungBrokers.onReplacementStarted = [&] { launchesWhenHoldWent = f.launcher.launches; };
    EXPECT_EQ(f.controller.check(stopping.get_token()), HiddenBrokerLaunchDecision::launch());
    EXPECT_EQ(f.hungBrokers.calls, std::vector<std::int64_t>{77});
    EXPECT_EQ(f.launcher.launches, 2) << "the replacement of the broker it ended";
    EXPECT_EQ(launchesWhenHoldWent, 2) << "the hold went after the launch";
    EXPECT_EQ(f.hungBrokers.replacementsStarted, 1);
}

TEST(HiddenBrokerLaunchControllerTest, ABrokerTheEnderLeavesAloneIsAskedAboutAgainAtEachCheckUntilItIsEnded) {
    LaunchFixture f;
    f.settings.setMonitoringEnabled(true);
    f.processes.alive.insert(77);
    f.brokerBeats();
    f.clock.advance(RuntimeHangPolicy::brokerHangWindow + Seconds(1));
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::withinStartupGrace));
    f.clock.advance(RuntimeHangPolicy::hangConfirmation);
    // Its I/O still moves (or the store refuses writes): the ender leaves it alone, and no other
    // broker is started beside it.
    for (int check = 1; check <= 3; ++check) {
        EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::brokerProcessAlive));
        EXPECT_EQ(f.hungBrokers.calls.size(), static_cast<std::size_t>(check)) << "asked again at once";
        f.clock.advance(Seconds(5));
    }
    EXPECT_EQ(f.launcher.launches, 0);
    f.hungBrokers.answer = true;  // its I/O stood still for the whole window
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::launch());
    EXPECT_EQ(f.hungBrokers.calls.size(), 4u);
    EXPECT_EQ(f.launcher.launches, 1);
}

TEST(HiddenBrokerLaunchControllerTest, ABrokerThatCannotBeEndedIsReplacedOnlyOnceItCanNeverRunAgain) {
    // The kernel holds it with SIGKILL pending (a frozen group, a thread in "D"): the ender signals
    // it, it still runs, but it never runs its own code again. It is replaced in the same check, as
    // one that ended, and the ending's hold is let go once the replacement has started.
    {
        LaunchFixture f;
        f.settings.setMonitoringEnabled(true);
        f.hungBrokers.heldByKernel = true;
        f.hungBrokers.killStaysPending = true;
        f.processes.alive.insert(77);
        f.brokerBeats();
        ASSERT_TRUE(f.brokerLock.acquireOrRefresh("BROKER", 77, "1.0", f.clock.now(),
                                                  std::chrono::seconds(20), BrokerLock::mainLockID));
        f.clock.advance(RuntimeHangPolicy::brokerHangWindow + Seconds(1));
        (void)f.controller.check();
        f.clock.advance(RuntimeHangPolicy::hangConfirmation);
        EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::launch());
        f.expectOneReplacementOf(77);
        // It still runs while its replacement starts: it is neither asked about again nor does it
        // hold a start back within the cooldown.
        for (int check = 1; check <= 4; ++check) {
            f.clock.advance(Seconds(5));
            EXPECT_NE(f.controller.check(), HiddenBrokerLaunchDecision::launch()) << "check " << check;
        }
        EXPECT_EQ(f.launcher.launches, 1);
    }
    // Without SIGKILL pending it may still run code: no second broker beside it until it ends.
    enum class Record { stateAndLock, lockOnly, clearedOnTermination };
    for (const Record record : {Record::stateAndLock, Record::lockOnly, Record::clearedOnTermination}) {
        SCOPED_TRACE(record == Record::stateAndLock ? "recorded in the service state and the lock"
                     : record == Record::lockOnly   ? "recorded by its lock only"
                                                    : "its records cleared by its own stop on SIGTERM");
        LaunchFixture f;
        f.settings.setMonitoringEnabled(true);
        f.hungBrokers.heldByKernel = true;
        f.processes.alive.insert(77);
        f.brokerBeats();
        ASSERT_TRUE(f.brokerLock.acquireOrRefresh("BROKER", 77, "1.0", f.clock.now(),
                                                  std::chrono::seconds(20), BrokerLock::mainLockID));
        if (record == Record::lockOnly) {
            f.serviceState.clearBrokerHeartbeat(std::nullopt);
        } else if (record == Record::clearedOnTermination) {
            f.hungBrokers.onHeld = [&] {
                f.serviceState.clearBrokerHeartbeat(std::nullopt);
                f.brokerLock.releaseIfOwned("BROKER", BrokerLock::mainLockID);
            };
        }
        f.clock.advance(RuntimeHangPolicy::brokerHangWindow + Seconds(1));
        (void)f.controller.check();
        f.clock.advance(RuntimeHangPolicy::hangConfirmation);
        for (int check = 1; check <= 4; ++check) {
            EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::brokerProcessAlive))
                << "check " << check;
            f.clock.advance(Seconds(5));
        }
        EXPECT_FALSE(f.hungBrokers.calls.empty());
        EXPECT_EQ(f.launcher.launches, 0) << "never a second broker while it runs";

        // The disk answers and it ends: a broker is started as for any broker that went away.
        f.processes.alive.erase(77);
        EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::launch());
        EXPECT_EQ(f.launcher.launches, 1);
        const auto entries = f.log();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message,
                  "Started the application as hidden broker: monitoring is on and no broker is alive.");
    }
}

TEST(HiddenBrokerLaunchControllerTest, ABrokerWhoseProcessHasEndedIsMissingAtOnceThoughItsHeartbeatIsFresh) {
    struct Case {
        const char* name;
        bool seenEnded;
        bool applicationRuns;
        HiddenBrokerLaunchDecision decision;
    };
    const Case cases[] = {
        {"its end seen, nothing of the application runs", true, false, HiddenBrokerLaunchDecision::launch()},
        {"its end seen, a window may be starting", true, true,
         HiddenBrokerLaunchDecision::suppress(Reason::withinStartupGrace)},
        {"it runs", false, false, HiddenBrokerLaunchDecision::suppress(Reason::brokerHeartbeatFresh)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        LaunchFixture f;
        f.settings.setMonitoringEnabled(true);
        f.processes.alive.insert(77);
        f.brokerBeats();
        ASSERT_TRUE(f.brokerLock.acquireOrRefresh("BROKER", 77, "1.0", f.clock.now(),
                                                  std::chrono::seconds(20), BrokerLock::mainLockID));
        EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::brokerHeartbeatFresh));
        // Killed two seconds after its last beat: its heartbeat and lock stay fresh for 18 s more.
        f.clock.advance(Seconds(2));
        if (row.seenEnded) {
            f.processes.alive.erase(77);
            f.processes.seenEnded.insert(77);
        }
        f.processes.application = row.applicationRuns;
        EXPECT_EQ(f.controller.check(), row.decision);
        EXPECT_EQ(f.launcher.launches, row.decision.isLaunch() ? 1 : 0);
    }
}

TEST(HiddenBrokerLaunchControllerTest, ABrokerThatCameUpAndDiedIsReplacedAtOnceAndEarlyDeathsInARowBackOff) {
    LaunchFixture f;
    f.settings.setMonitoringEnabled(true);
    f.processes.application = false;
    const auto launch = HiddenBrokerLaunchDecision::launch();
    const auto cooldown = HiddenBrokerLaunchDecision::suppress(Reason::launchCooldownActive);
    const auto comesUp = [](LaunchFixture& fixture) {
        fixture.processes.seenEnded.clear();
        fixture.processes.alive.insert(77);
        fixture.brokerBeats();
    };
    const auto dies = [](LaunchFixture& fixture) {
        fixture.processes.alive.erase(77);
        fixture.processes.seenEnded.insert(77);
    };
    // Its heartbeat tells that it came up, also when no check saw it fresh before it died.
    const auto comesUpAndDiesUnseen = [&](LaunchFixture& fixture) {
        fixture.clock.advance(Seconds(1));
        comesUp(fixture);
        dies(fixture);
    };
    const auto fresh = HiddenBrokerLaunchDecision::suppress(Reason::brokerHeartbeatFresh);
    const LaunchStep steps[] = {
        {"no broker: started", {}, 0, launch, 1},
        {"it does not come up: its start is tried again once per cooldown", {}, 30, cooldown, 1},
        {"the cooldown is over", {}, 30, launch, 2},
        {"it came up and died 3 s after its start, before a check saw it: replaced at once",
         comesUpAndDiesUnseen, 2, launch, 3},
        {"the next one came up", comesUp, 2, fresh, 3},
        {"and died early too: the second early death in a row waits 10 s", dies, 1, cooldown, 3},
        {"9 s later", {}, 9, cooldown, 3},
        {"10 s later", {}, 1, launch, 4},
        {"the next one came up", comesUp, 2, fresh, 4},
        {"it watched for 14 s, as long as a broker that worked: its death is replaced at once", dies, 12,
         launch, 5},
    };
    f.walk(steps);
}

TEST(HiddenBrokerLaunchControllerTest, ANewBeatOrAnotherBrokerStartsTheHangCountAfresh) {
    LaunchFixture f;
    f.settings.setMonitoringEnabled(true);
    f.hungBrokers.answer = true;
    f.processes.alive = {77, 88};
    f.brokerBeats();
    f.clock.advance(Seconds(25));
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::withinStartupGrace));
    f.clock.advance(Seconds(8));
    f.brokerBeats();  // it beats late, as after a wake: fresh again
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::brokerHeartbeatFresh));
    f.clock.advance(Seconds(21));
    EXPECT_NE(f.controller.check(), HiddenBrokerLaunchDecision::launch());
    f.clock.advance(Seconds(6));
    f.serviceState.recordBrokerHeartbeat(88, BrokerMode::hidden, "OTHER", "Hidden broker is alive.");
    f.clock.advance(Seconds(21));  // another broker, as stale, counted from here
    EXPECT_NE(f.controller.check(), HiddenBrokerLaunchDecision::launch());
    f.clock.advance(Seconds(9));
    EXPECT_NE(f.controller.check(), HiddenBrokerLaunchDecision::launch());
    EXPECT_TRUE(f.hungBrokers.calls.empty());
    f.clock.advance(Seconds(1));
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::launch());
    EXPECT_EQ(f.hungBrokers.calls, std::vector<std::int64_t>{88});
    // With monitoring off nothing is ended, however long the broker hangs.
    LaunchFixture off;
    off.hungBrokers.answer = true;
    off.processes.alive = {77};
    off.brokerBeats();
    for (int check = 0; check < 5; ++check) {
        off.clock.advance(Seconds(30));
        EXPECT_EQ(off.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::monitoringDisabled));
    }
    EXPECT_TRUE(off.hungBrokers.calls.empty());
}

TEST(HiddenBrokerLaunchControllerTest, ABrokerThatWatchesIsJudgedByItsBeatWhetherOrNotItRecordedItself) {
    // Broker 98 took the watch lock while another program held the database: it has recorded
    // neither its lock nor its heartbeat, and its beat needs neither.
    const struct Case {
        const char* name;
        /// Who wrote the lock file's last beat, at the start; none: never beaten.
        std::optional<std::int64_t> beatBy;
        /// It beats again at every check.
        bool beatsOn = false;
        /// Broker 98 started after that beat: a later process under the pid that beat.
        bool startedAfterTheBeat = false;
        /// The recorded broker: a stale one whose process has ended, or none.
        bool recordedBrokerEnded = false;
        bool ended = false;
    } cases[] = {
        {"its beat stands still", 98, false, false, false, true},
        {"its beat stands still, the broker it replaced still recorded", 98, false, false, true, true},
        {"its beat moves", 98, true},
        {"an older build that never beats, after a broker that did", 55},
        {"an older build, the lock never beaten", std::nullopt},
        {"a later process under the pid that beat", 98, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchFixture f;
        f.settings.setMonitoringEnabled(true);
        f.hungBrokers.answer = true;
        f.processes.alive = {98};
        f.processes.watching = 98;
        if (c.recordedBrokerEnded) {
            f.brokerBeats();  // pid 77, which has ended
        }
        if (c.beatBy) {
            f.processes.beat = ExclusiveFileLock::Beat{*c.beatBy, f.clock.now()};
        }
        if (c.startedAfterTheBeat) {
            f.processes.startedAt[98] = f.clock.now() + 1;
        }
        std::vector<HiddenBrokerLaunchDecision> decisions;
        for (double at = 21; at <= 121; at += 5) {
            f.clock.advance(Seconds(at == 21 ? 21 : 5));
            if (c.beatsOn) {
                f.processes.beat = ExclusiveFileLock::Beat{98, f.clock.now() - 1};
            }
            decisions.push_back(f.controller.check());
            if (!f.hungBrokers.calls.empty()) {
                break;
            }
        }
        if (!c.ended) {
            EXPECT_TRUE(f.hungBrokers.calls.empty());
            EXPECT_TRUE(f.hungBrokers.watched.empty()) << "never seen stale";
            EXPECT_EQ(f.launcher.launches, 0) << "no broker beside the one that watches";
            EXPECT_EQ(decisions.back(), HiddenBrokerLaunchDecision::suppress(Reason::brokerProcessAlive));
            continue;
        }
        // Stale from 21 s on (the broker's hang window), confirmed 10 s later: ended and replaced in
        // that check, its I/O watched meanwhile.
        EXPECT_EQ(decisions.size(), 3u);
        EXPECT_EQ(f.hungBrokers.calls, std::vector<std::int64_t>{98});
        EXPECT_EQ(f.hungBrokers.watched, (std::vector<std::int64_t>{98, 98}));
        EXPECT_EQ(decisions.back(), HiddenBrokerLaunchDecision::launch());
        f.expectOneReplacementOf(98);
    }
}

TEST(HiddenBrokerLaunchControllerTest,
     AWatchLockHolderBesideTheRecordedFreshBrokerIsEndedWhenItsBeatStandsStill) {
    // The recorded broker 77 beats its heartbeat; broker 98 holds the watch lock, so 77 cannot watch.
    const struct Case {
        const char* name;
        std::int64_t holder;
        bool ended;
    } cases[] = {
        {"another broker holds the watch lock", 98, true},
        // A window of an older build: its heartbeat is fresh, and it never beats the watch lock.
        {"the recorded broker holds it", 77, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchFixture f;
        f.settings.setMonitoringEnabled(true);
        f.hungBrokers.answer = true;
        f.processes.alive = {77, 98};
        f.processes.watching = c.holder;
        f.processes.beat = ExclusiveFileLock::Beat{98, f.clock.now()};
        for (int check = 0; check < 8; ++check) {
            f.clock.advance(Seconds(5));
            f.brokerBeats();
            EXPECT_EQ(f.controller.check(),
                      HiddenBrokerLaunchDecision::suppress(Reason::brokerHeartbeatFresh));
        }
        // Stale from 21 s (seen at 25 s), confirmed at 35 s; the recorded broker takes the watch lock
        // at its next tick, so none is started.
        EXPECT_EQ(f.hungBrokers.calls, c.ended ? std::vector<std::int64_t>{98} : std::vector<std::int64_t>{});
        EXPECT_EQ(f.hungBrokers.replacementsStarted, c.ended ? 1 : 0);
        EXPECT_EQ(f.launcher.launches, 0);
    }
}

TEST(HiddenBrokerLaunchControllerTest, AFailedStartIsLoggedAndCountsAsAnAttempt) {
    LaunchFixture f;
    f.settings.setMonitoringEnabled(true);
    f.launcher.failure = "The helper does not run from inside an application bundle.";
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::withinStartupGrace));
    f.clock.advance(Seconds(10));
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::launch());
    f.clock.advance(Seconds(30));
    EXPECT_EQ(f.controller.check(), HiddenBrokerLaunchDecision::suppress(Reason::launchCooldownActive));

    EXPECT_EQ(f.launcher.launches, 1);
    EXPECT_EQ(f.controller.lastLaunchAttemptAt(), f.clock.now() - 30);
    const auto entries = f.log();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, "ERROR");
    EXPECT_EQ(entries[0].message, "Could not start the application as hidden broker.");
    EXPECT_EQ(entries[0].details.at("error"), "The helper does not run from inside an application bundle.");
    EXPECT_FALSE(entries[0].details.contains("previous_broker_pid")) << "no broker was ever recorded";
}

}  // namespace
}  // namespace inkvault
