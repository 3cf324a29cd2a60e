// Starting the helper and the hidden broker after a command, and the helper registration commands.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"
#include "InkvaultApp/cli/CLIStatusSnapshot.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "tests/cli/CLIAdminTestSupport.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One table drives both health checks, so each row shows where helper and broker part ways. A
// running application or a live pid makes either healthy. Without those, the age of the heartbeat
// decides, with a limit of 75 s for the helper and 20 s for the broker, and a recorded pid that is
// dead rules out the helper whatever its heartbeat says.
TEST(CLIServiceControlHealthTest, HelperAndBrokerHealthFollowTheirPidRunningApplicationAndHeartbeat) {
    testing::AdminFixture fixture;
    // Pid 0 is listed as alive on purpose: the row with pid 0 can then come out unhealthy only
    // because the check turns down pids below 1, not because the process is missing. Pid 301 is
    // left out, which makes it the dead one.
    fixture.liveness.alive = {0, 300, 302};
    // Started 1 s ago, while the row that uses pid 302 has a heartbeat 5 s old. The process began
    // 4 s after that heartbeat, so it cannot be the one that wrote it and its pid must count as
    // reused.
    fixture.liveness.startedAt[302] = fixture.clock.now() - 1;
    auto environment = fixture.environment();
    const Date now = fixture.clock.now();
    // One row of input with the answer expected from each check. The age is in seconds before now,
    // so a negative one is a heartbeat in the future; an empty pid or age means that nothing was
    // recorded.
    struct Case {
        const char* name;
        std::optional<std::int64_t> pid;
        std::optional<double> heartbeatAge;
        bool running;
        bool helperHealthy;
        bool brokerHealthy;
    };
    // Both limits are inclusive, hence the pairs at 20 and 20.001 s and at 75 and 75.001 s. A
    // heartbeat ahead of the clock is accepted when it is 10 s off but not when it is an hour off;
    // otherwise a clock set back would keep a dead process healthy for that hour.
    const std::vector<Case> cases{
        {"nothing recorded", std::nullopt, std::nullopt, false, false, false},
        {"a pid below 1 is ignored", 0, std::nullopt, false, false, false},
        {"a live pid", 300, std::nullopt, false, true, true},
        {"a dead pid", 301, std::nullopt, false, false, false},
        {"a running application", std::nullopt, std::nullopt, true, true, true},
        {"heartbeat 20 s old", std::nullopt, 20, false, true, true},
        {"heartbeat 20.001 s old", std::nullopt, 20.001, false, true, false},
        {"heartbeat 75 s old", std::nullopt, 75, false, true, false},
        {"heartbeat 75.001 s old", std::nullopt, 75.001, false, false, false},
        {"heartbeat 10 s ahead", std::nullopt, -10, false, true, true},
        {"heartbeat an hour ahead (clock set back)", std::nullopt, -3600, false, false, false},
        // A helper that has ended is down at once; an ended broker holds the lock until its
        // heartbeat is stale, so that heartbeat still decides.
        {"a live pid, fresh heartbeat", 300, 5, false, true, true},
        {"a dead pid, fresh heartbeat", 301, 5, false, false, true},
        {"a pid of a process started after the heartbeat", 302, 5, false, false, true},
        {"a dead pid, fresh heartbeat, a running application", 301, 5, true, true, true},
    };
    // The same pid, heartbeat and running flag go to the helper's and the broker's fields, so
    // where a row expects two different answers, the difference comes from the rules and not from
    // the input.
    for (const auto& c : cases) {
        ServiceState state;
        state.helperPID = state.brokerPID = c.pid;
        if (c.heartbeatAge) {
            state.lastHeartbeatAt = state.brokerLastHeartbeatAt = now - *c.heartbeatAge;
        }
        // Set on every pass, to false as well, because the workspace outlives the row and a
        // running application left over from one row would make the next one healthy.
        fixture.workspace.setRunning(std::string(InkvaultBundleConfiguration::helperBundleIdentifier),
                                     c.running);
        fixture.workspace.setRunning(std::string(InkvaultBundleConfiguration::appBundleIdentifier),
                                     c.running);
        EXPECT_EQ(isHelperRuntimeHealthy(state, environment), c.helperHealthy) << c.name;
        EXPECT_EQ(isBrokerRuntimeHealthy(state, environment), c.brokerHealthy) << c.name;
    }
}

TEST(CLIServiceControlHealthTest, HelperCandidateFoldersAreListedOnceInSearchOrder) {
    // The bundle's path and the program's path both lead to /opt/App.app/Contents, so the two give
    // the same folder and it must appear only once.
    const ApplicationBundle bundle{
        "/opt/App.app", std::filesystem::path("/opt/App.app/Contents/MacOS/App"), {}};
    EXPECT_THAT(bundledHelperCandidateURLs(bundle), ElementsAre("/opt/App.app/Contents/Library/LoginItems"));

    // Here the bundle's path is itself a Contents folder with a trailing slash, so it is tried
    // both as a bundle (Contents/Contents) and as the Contents folder. The program lies in another
    // bundle, which adds a third folder, and the "./" in its path must not show up in the result.
    const ApplicationBundle contents{
        "/opt/App.app/Contents/", std::filesystem::path("/opt/Other.app/Contents/MacOS/./App"), {}};
    EXPECT_THAT(bundledHelperCandidateURLs(contents),
                ElementsAre("/opt/App.app/Contents/Contents/Library/LoginItems",
                            "/opt/App.app/Contents/Library/LoginItems",
                            "/opt/Other.app/Contents/Library/LoginItems"));
}

/// A bundle laid out in the fixture's folder with monitoring on and a confirmed source.
class LaunchTest : public ::testing::Test {
  protected:
    // Meets every condition for a launch except the helper bundle, so each test takes away or
    // breaks just the part it is about.
    LaunchTest() {
        std::filesystem::create_directories(appURL / "Contents" / "MacOS");
        testing::writeFile(appURL / "Contents" / "MacOS" / "InkvaultApp", "");
        fixture.container->appSettingsRepository().setMonitoringEnabled(true);
        std::filesystem::create_directories(fixture.folder / "watched");
        // A custom folder counts as a confirmed source even with the last argument false. The test
        // of the launch conditions creates a suggested source with the same argument, and that one
        // does not count.
        fixture.core->createSource(fixture.folder / "watched", std::nullopt, RecoverySourceType::customFolder,
                                   false);
    }

    // Makes only the bundle's folder, with no program in it. Tests that do not call this have no
    // helper to start, so their launch goes straight to the broker step.
    void addHelperBundle() { std::filesystem::create_directories(helperURL); }

    // Drops the returned reason why the helper did not start; a test that needs it calls
    // maybeLaunchBrokerAppIfNeeded itself.
    void launch(bool bundled = true) {
        maybeLaunchBrokerAppIfNeeded(*fixture.context, environment, bundle, bundled);
    }

    // The entry that a start of the hidden broker leaves in the fixture's launches: the program's
    // path, a space and the argument. Both parts are compared, so a start without the argument,
    // which would not ask for a hidden broker, fails the test.
    std::string brokerLaunch() const {
        return (appURL / "Contents/MacOS/InkvaultApp").native() + " --inkvault-broker-hidden";
    }

    // The order of these members matters, as they are initialised from top to bottom and each one
    // below is built from those above: the environment and the application's path from the
    // fixture, the helper's path from the application's, and the bundle last.
    testing::AdminFixture fixture;
    // Built once, before a test's body runs. The tests change the fixture's variables, liveness,
    // workspace and launch failure afterwards and rely on the environment seeing those changes.
    CLIHandlerEnvironment environment = fixture.environment();
    std::filesystem::path appURL = fixture.folder / "Quillstash.app";
    std::filesystem::path helperURL = appURL / "Contents/Library/LoginItems/InkvaultMonitor.app";
    ApplicationBundle bundle{appURL, appURL / "Contents/MacOS/InkvaultApp", {}};
};

// Each case breaks one condition with the helper bundle in place, so a start of either program
// would show. No sleep is allowed either: a command with nothing to start must not cost its user a
// wait.
TEST_F(LaunchTest, NothingIsStartedOutsideTheBundleWithMonitoringOffOrWithoutAConfirmedSource) {
    addHelperBundle();
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"outside the bundle", [&] { launch(false); }},
        {"monitoring off",
         [&] {
             // Switched on again after the launch, so that the next case is stopped by its missing
             // source and not by this setting.
             fixture.container->appSettingsRepository().setMonitoringEnabled(false);
             launch();
             fixture.container->appSettingsRepository().setMonitoringEnabled(true);
         }},
        {"no confirmed source",
         [&] {
             // The confirmed source is not put back, so this case has to stay last.
             for (const auto& source : fixture.core->listSources()) {
                 fixture.core->removeSource(source.id);
             }
             fixture.core->createSource(fixture.folder.path(), std::nullopt,
                                        RecoverySourceType::wordAutoRecoverySuggested, false);
             launch();
         }},
    };
    // The records are not cleared between cases; since they must be empty after each one, the
    // first name that fails is the case at fault.
    for (const auto& [name, run] : cases) {
        run();
        EXPECT_THAT(fixture.manager->calls, IsEmpty()) << name;
        EXPECT_THAT(fixture.launches, IsEmpty()) << name;
        EXPECT_EQ(fixture.sleeper.sleepCount, 0) << name;
        EXPECT_THAT(fixture.runtimeLog(), IsEmpty()) << name;
    }
}

TEST_F(LaunchTest, AHelperThatReportsInEndsTheWaitAndTheHiddenBrokerIsStartedWithItsArgument) {
    addHelperBundle();
    // The heartbeat is written while start runs, so the helper is already healthy when the wait
    // for it begins and that wait takes no pause.
    fixture.manager->onStart = [&] {
        fixture.container->serviceStateRepository().recordHeartbeat(
            4000, AggregateMonitoringStatus::monitoring, "Helper started.");
    };
    // Needed beside the fresh heartbeat: a helper whose recorded pid is dead counts as down at
    // once, and the launch would then wait for it.
    fixture.liveness.alive = {4000};
    // The broker reports in during the first pause. Pid 5000 is not among the living, yet the
    // fresh heartbeat is enough for a broker, so one pause ends its wait.
    fixture.sleeper.onSleep = [&](int) {
        fixture.container->serviceStateRepository().recordBrokerHeartbeat(5000, BrokerMode::hidden, "broker",
                                                                          "Hidden broker is alive.");
    };
    launch();
    EXPECT_THAT(fixture.manager->calls, ElementsAre("start"));
    EXPECT_THAT(fixture.launches, ElementsAre(brokerLaunch()));
    EXPECT_EQ(fixture.sleeper.sleepCount, 1) << "the broker reported in after the first pause";
    EXPECT_THAT(fixture.workspace.requests(), IsEmpty());
    EXPECT_THAT(fixture.runtimeLog(), IsEmpty());
}

TEST_F(LaunchTest, ALoginItemThatIsNotEnabledCostsTheWholeWaitThenIsLoggedAndFallsBackOnlyWhenAllowed) {
    addHelperBundle();
    // Start returns a state here instead of failing, and nobody writes a heartbeat. The launch
    // therefore waits the full 15 s for the helper, 30 pauses of 0.5 s, before it gives up, and
    // then as long again for the broker.
    fixture.manager->startResult = HelperRegistrationState::requiresApproval;
    launch();
    EXPECT_EQ(fixture.sleeper.sleepCount, 60) << "15 s for the helper, then 15 s for the broker, every 0.5 s";
    EXPECT_THAT(
        fixture.runtimeLog(),
        HasSubstr("[WARNING] [helper_launch] CLI could not start the helper because the managed login item "
                  "is not enabled.\n  helper_path=" +
                  helperURL.native() + " registration_state=requiresApproval\n"));
    EXPECT_THAT(fixture.workspace.requests(), IsEmpty()) << "no fallback without the environment's consent";
    EXPECT_THAT(fixture.launches, ElementsAre(brokerLaunch()));

    // Either variable alone is enough to allow the fallback through the workspace, so each gets a
    // pass of its own.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH", "1"}, {"INKVAULT_USE_MANAGED_HELPER", "0"}}) {
        // A new fixture for each pass, because the sleep count, the log and the workspace's
        // requests add up and the exact values below hold only from an empty start.
        testing::AdminFixture other;
        other.container->appSettingsRepository().setMonitoringEnabled(true);
        other.core->createSource(other.folder.path(), std::nullopt, RecoverySourceType::customFolder, false);
        other.manager->startResult = HelperRegistrationState::requiresApproval;
        other.variables = {{name, value}};
        const auto otherApp = other.folder / "App.app";
        std::filesystem::create_directories(otherApp / "Contents/Library/LoginItems/InkvaultMonitor.app");
        // This bundle names no executable, so the broker's start fails at once and adds no wait.
        // All 60 pauses then belong to the helper: 30 after the login item and 30 after the
        // workspace launch.
        maybeLaunchBrokerAppIfNeeded(*other.context, other.environment(),
                                     ApplicationBundle{otherApp, std::nullopt, {}}, true);
        EXPECT_THAT(
            other.workspace.requests(),
            ElementsAre("launch " + (otherApp / "Contents/Library/LoginItems/InkvaultMonitor.app").native()))
            << name;
        const auto configurations = other.workspace.launchConfigurations();
        ASSERT_EQ(configurations.size(), 1u);
        // The helper is opened in the background: it takes no focus, leaves no entry among the
        // recent items, and an instance that already runs is used instead of a second one.
        EXPECT_EQ(configurations[0], (WorkspaceOpenConfiguration{.activates = false,
                                                                 .addsToRecentItems = false,
                                                                 .createsNewApplicationInstance = false}));
        EXPECT_EQ(other.sleeper.sleepCount, 60) << "the helper twice; the broker never started";
        EXPECT_THAT(other.runtimeLog(),
                    HasSubstr("[ERROR] [broker_launch] CLI failed to launch the hidden broker "
                              "app.\n  app_path=" +
                              otherApp.native() + " error=The application bundle names no executable.\n"));
    }
}

TEST_F(LaunchTest, AHelperProgramThatCannotRunIsNamedWithoutAWaitAndTheBrokerIsStillStarted) {
    addHelperBundle();
    const auto program = helperURL / "Contents/MacOS/InkvaultMonitor";
    testing::writeFile(program, "#!/bin/sh\n");
    // Read and write but no execute permission: the file exists, so the reason must be "Permission
    // denied" and not a missing file.
    std::filesystem::permissions(program,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    fixture.manager->startResult = HelperRegistrationState::notFound;
    // Called directly because the returned reason is checked. It carries no full stop, so that a
    // caller can set it inside a sentence; the log entry adds its own.
    const auto why = maybeLaunchBrokerAppIfNeeded(*fixture.context, environment, bundle, true);
    const std::string problem =
        "the helper program " + program.string() + " cannot be run (Permission denied)";
    EXPECT_EQ(why, problem);
    EXPECT_THAT(fixture.runtimeLog(),
                HasSubstr("[ERROR] [helper_launch] The helper did not start: " + problem + ".\n"));
    EXPECT_EQ(fixture.sleeper.sleepCount, 30)
        << "only the broker's wait: nothing starts a helper that cannot run";
    EXPECT_THAT(fixture.launches, ElementsAre(brokerLaunch()));
}

TEST_F(LaunchTest, AFailedHelperStartIsLoggedAndTheBrokerIsStillStarted) {
    addHelperBundle();
    // An empty result makes the start through the login item fail with an error, unlike the states
    // used in the other tests, which are returned as answers.
    fixture.manager->startResult = std::nullopt;
    // Allows the second road, which the next line makes fail too. The log must then hold three
    // entries: one for each attempt, and a last one that gives the latest failure as the reason
    // why the helper did not start.
    fixture.variables = {{"INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH", "1"}};
    fixture.workspace.setOpenFailure("No application knows this file.");
    launch();
    const auto log = fixture.runtimeLog();
    EXPECT_THAT(
        log, HasSubstr("[ERROR] [helper_launch] CLI failed to start the bundled helper through its "
                       "autostart login item.\n  error=The login item could not be registered. helper_path=" +
                       helperURL.native() + "\n"));
    EXPECT_THAT(
        log, HasSubstr("[ERROR] [helper_launch] CLI failed to start the bundled helper program directly.\n"
                       "  error=No application knows this file. helper_path=" +
                       helperURL.native() + "\n"));
    EXPECT_THAT(log, HasSubstr("[ERROR] [helper_launch] The helper did not start: No application knows this "
                               "file.\n  helper_path=" +
                               helperURL.native() + "\n"));
    EXPECT_THAT(fixture.launches, ElementsAre(brokerLaunch()));
    // Neither failed attempt is followed by a wait, since nothing was started that could report
    // in. The 30 pauses are the broker's 15 s at 0.5 s each.
    EXPECT_EQ(fixture.sleeper.sleepCount, 30) << "only the broker's wait";
}

TEST_F(LaunchTest, TheBrokerStepStopsForAHealthyBrokerARawBuildOrAFailedStart) {
    // No helper bundle: no helper start, nothing logged about it.
    fixture.workspace.setRunning(std::string(InkvaultBundleConfiguration::appBundleIdentifier), true);
    launch();
    EXPECT_THAT(fixture.manager->calls, IsEmpty());
    EXPECT_THAT(fixture.launches, IsEmpty()) << "a windowed instance is a healthy broker";

    // Cleared first, as a running application would stop the broker step by itself and hide
    // whether the raw build does.
    fixture.workspace.setRunning(std::string(InkvaultBundleConfiguration::appBundleIdentifier), false);
    // A program in a plain build folder, with no Contents/MacOS around it. The broker step leaves
    // it alone without a log entry, because this is no error.
    const ApplicationBundle rawBuild{fixture.folder / "build", fixture.folder / "build/InkvaultApp", {}};
    maybeLaunchBrokerAppIfNeeded(*fixture.context, environment, rawBuild, true);
    EXPECT_THAT(fixture.launches, IsEmpty());
    EXPECT_THAT(fixture.runtimeLog(), IsEmpty());

    fixture.launchFailure = "Permission denied";
    launch();
    // The attempt is recorded although it failed, which shows that the launch got as far as the
    // start and did not stop at an earlier check.
    EXPECT_THAT(fixture.launches, ElementsAre(brokerLaunch()));
    EXPECT_EQ(fixture.sleeper.sleepCount, 0) << "no wait after a failed start";
    EXPECT_THAT(fixture.runtimeLog(),
                HasSubstr("[ERROR] [broker_launch] CLI failed to launch the hidden broker app.\n"
                          "  app_path=" +
                          appURL.native() + " error=Permission denied\n"));
}

TEST_F(LaunchTest, NoBrokerIsStartedWhileTheHolderOfTheBrokerLockRuns) {
    // Its heartbeat is stale, or was cleared: a broker that hangs is the helper's to end, and one
    // that the kernel holds runs on until its disk answers; a broker started now would run beside it.
    const struct Case {
        // The last two flags and the pid decide the outcome together: only a living holder that is
        // not this run, and that did not start after the lock was written, keeps a new broker from
        // being started.
        const char* name;
        std::int64_t holder;
        bool alive;
        bool startedAfterTheLock;
        bool launches;
    } cases[] = {
        {"another process holds it", 77, true, false, false},
        {"its holder has ended", 77, false, false, true},
        {"its pid names a process started after the lock", 77, true, true, true},
        {"this run holds it", 4242, true, false, true},
    };
    // The fixture is shared by all rows, so the launches, the living pids and their start times
    // are emptied before each one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.launches.clear();
        fixture.liveness.alive.clear();
        fixture.liveness.startedAt.clear();
        // Frees the lock that the row before left under the same owner, so the next call writes a
        // new one with this row's pid. On the first pass there is nothing to free.
        fixture.container->brokerLockRepository().releaseIfOwned("HOLDER", BrokerLock::mainLockID);
        // The lock's heartbeat is 60 s old against a window of 20 s, so it is stale in every row.
        // A launch that looked at the heartbeat alone would start a broker each time; here the
        // holder's process has to decide.
        ASSERT_TRUE(fixture.container->brokerLockRepository().acquireOrRefresh(
            "HOLDER", c.holder, "1.0", fixture.clock.now() - 60, std::chrono::seconds(20),
            BrokerLock::mainLockID));
        if (c.alive) {
            fixture.liveness.alive.insert(c.holder);
        }
        if (c.startedAfterTheLock) {
            // Started 1 s ago, 59 s after the lock's heartbeat, so this process cannot be the one
            // that took the lock.
            fixture.liveness.startedAt[c.holder] = fixture.clock.now() - 1;
        }
        launch();
        EXPECT_EQ(fixture.launches.size(), c.launches ? 1u : 0u);
    }
}

TEST_F(LaunchTest, RegisterStoresTheStateAndStartsWhatMonitoringNeedsUnregisterStartsNothing) {
    // What the manager answers when asked for its state after registering. The registration itself
    // succeeds, which is why the error below begins with the change that was made.
    fixture.manager->state = HelperRegistrationState::requiresApproval;
    // A running application counts as a healthy broker, so this run neither starts one nor waits
    // for it, and only the helper's part is under test.
    fixture.workspace.setRunning(std::string(InkvaultBundleConfiguration::appBundleIdentifier), true);
    addHelperBundle();
    // Registered, and the state stored; but the switched-off entry starts no helper, and the run
    // says so instead of reporting success.
    try {
        (void)runHelperRegister(*fixture.context, environment, bundle, true);
        // Reached only when no error was thrown; without it the test would pass if the command
        // reported success.
        ADD_FAILURE() << "a helper that did not start was reported as started";
    } catch (const CLIError& error) {
        EXPECT_EQ(error.code(), "helper_not_started");
        EXPECT_EQ(error.exitCode(), CLIExitCode::failed);
        EXPECT_EQ(error.message(),
                  "Launch at login registered. But the helper did not start (it did not report in within "
                  "15 s), so nothing is captured until it runs.");
    }
    // The order is part of the contract: register first, then read the state so that it can be
    // stored, and only then start the helper.
    EXPECT_THAT(fixture.manager->calls, ElementsAre("register", "state", "start"));
    const auto registered = inkvault::buildHelperStatus(*fixture.context);
    EXPECT_EQ(registered.registrationState, "requiresApproval");
    EXPECT_EQ(registered.serviceState.helperRegistrationState, "requiresApproval");
    EXPECT_EQ(registered.serviceState.lastStartupResult,
              "The helper's autostart entry is switched off in the desktop's startup settings.");
    EXPECT_THAT(fixture.guardedCommands, ElementsAre("helper.register"));

    // Emptied so that the list checked below holds only what unregistering asks of the manager;
    // "start" must not be in it.
    fixture.manager->calls.clear();
    fixture.manager->state = HelperRegistrationState::notRegistered;
    const auto unregistered = runHelperUnregister(*fixture.context, environment, true);
    EXPECT_EQ(unregistered.action, "helper.unregister");
    EXPECT_EQ(unregistered.message, "Launch at login unregistered.");
    EXPECT_EQ(unregistered.helper.registrationState, "notRegistered");
    EXPECT_EQ(fixture.core->loadServiceState().lastStartupResult, "Background helper is not registered.");
    EXPECT_THAT(fixture.manager->calls, ElementsAre("unregister", "state", "state"));
    // The guarded commands are not cleared, so the list shows that each command passed the guard
    // exactly once, in the order they ran.
    EXPECT_THAT(fixture.guardedCommands, ElementsAre("helper.register", "helper.unregister"));

    // With the last argument false, the run is outside the bundle, and both commands refuse with
    // an error.
    for (const auto& run : std::vector<std::function<void()>>{
             [&] { runHelperRegister(*fixture.context, environment, bundle, false); },
             [&] { runHelperUnregister(*fixture.context, environment, false); }}) {
        EXPECT_THROW(run(), CLIError);
    }
    // A busy foreground must stop the command before it touches the login item. The empty list of
    // calls shows that the refusal comes first and leaves no half-made registration.
    fixture.foregroundBusy = true;
    fixture.manager->calls.clear();
    EXPECT_THROW(runHelperRegister(*fixture.context, environment, bundle, true), CLIError);
    EXPECT_THAT(fixture.manager->calls, IsEmpty());
}

// Covers both sides of the registration: a failure before it, where nothing may be stored or
// started, and a failure after it, where the answer must still say that the registration was made.
TEST_F(LaunchTest, ARegistrationThatFailsNamesWhatIsAtFaultAndOneMadeIsSaidWithWhatFailsAfterIt) {
    using Fault = LoginItemRegistrationError::Fault;
    const auto denied = std::make_error_code(std::errc::permission_denied);
    // Kept to show after the loop that none of the failed registrations wrote to the stored
    // service state.
    const auto before = fixture.core->loadServiceState();
    struct Case {
        LoginItemRegistrationError failure;
        std::string message;
        CLIError::Details details;
    };
    // The fault picks the sentence and the key of the path, helperPath for the program and
    // autostartFolder for the entry's folder. The error code then picks the remedy: chmod is
    // offered for a program that may not be run, but not for one that is missing.
    const Case cases[] = {
        {LoginItemRegistrationError(denied, Fault::program, "/opt/A.app/Helper"),
         "Launch at login was not registered. The helper program /opt/A.app/Helper cannot be run (Permission "
         "denied), so the helper cannot start and nothing is captured until it runs. Reinstall Quillstash, "
         "or "
         "make the program an executable file again (chmod +x); then run the command again.",
         {{"command", "helper.register"},
          {"error", "Permission denied"},
          {"helperPath", "/opt/A.app/Helper"}}},
        // Installing again puts a missing program back; no mode makes it there.
        {LoginItemRegistrationError(std::make_error_code(std::errc::no_such_file_or_directory),
                                    Fault::program, "/opt/A.app/Helper"),
         "Launch at login was not registered. The helper program /opt/A.app/Helper is missing (No such file "
         "or directory), so the helper cannot start and nothing is captured until it runs. Reinstall "
         "Quillstash; then run the command again.",
         {{"command", "helper.register"},
          {"error", "No such file or directory"},
          {"helperPath", "/opt/A.app/Helper"}}},
        {LoginItemRegistrationError(denied, Fault::entryFolder, "/home/u/.config/autostart"),
         "Launch at login was not registered. Its autostart entry cannot be written in the folder "
         "/home/u/.config/autostart (Permission denied), so the helper does not start and nothing is "
         "captured "
         "until it runs. Make /home/u/.config/autostart a folder that the user who runs Quillstash can write "
         "to; then run the command again.",
         {{"command", "helper.register"},
          {"error", "Permission denied"},
          {"autostartFolder", "/home/u/.config/autostart"}}},
    };
    for (const auto& c : cases) {
        fixture.manager->calls.clear();
        fixture.manager->registerFailure = c.failure;
        const auto error =
            testing::errorOf([&] { runHelperRegister(*fixture.context, environment, bundle, true); });
        EXPECT_EQ(error.code(), "helper_not_started");
        EXPECT_EQ(error.exitCode(), CLIExitCode::failed);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.details(), c.details);
        EXPECT_THAT(fixture.manager->calls, ElementsAre("register")) << "nothing stored, nothing started";
    }
    EXPECT_EQ(fixture.core->loadServiceState(), before);

    // Registered, then the store is kept busy by another process: the failure says the change was made.
    fixture.manager->registerFailure.reset();
    // The new core throws only in the step that stores the state, which comes after the manager
    // has registered the login item. That puts the failure between the change and the end of the
    // command.
    fixture.core = std::make_unique<ContainerCore>(fixture.container, [](std::string_view operation) {
        if (operation == "refreshHelperRegistrationState") {
            throw MetadataStoreError("database is locked", SQLITE_BUSY);
        }
    });
    // The context is made over a particular core, so it has to be made again after the core was
    // replaced and before the command uses it.
    fixture.context =
        std::make_unique<CLIRunContext>(CLIRunContext::over(*fixture.core, *fixture.runEnvironment));
    const auto error =
        testing::errorOf([&] { runHelperRegister(*fixture.context, environment, bundle, true); });
    // A busy database keeps its own code and exit status here, not those of a helper that did not
    // start, so a script can tell that running the command again may help.
    EXPECT_EQ(error.code(), "database_busy");
    EXPECT_EQ(error.exitCode(), CLIExitCode::busy);
    EXPECT_EQ(error.message(),
              "Launch at login registered. But then the command failed: Another process kept the "
              "metadata database " +
                  fixture.paths.metadataDatabaseURL().string() +
                  " busy, so the command did not finish. Run it again.");
    // The change is also given as a detail of its own, so a program that reads the answer need not
    // take the message apart.
    EXPECT_EQ(error.details().at("changeMade"), "Launch at login registered.");
    EXPECT_EQ(error.details().at("databasePath"), fixture.paths.metadataDatabaseURL().string());
}

TEST_F(LaunchTest, HelperStatusEvaluatesWithTheFreshRegistrationAndSavesNothing) {
    // Only the manager's answer changes; the stored state keeps its old value, so "enabled" in the
    // status can come from nowhere but the manager.
    fixture.manager->state = HelperRegistrationState::enabled;
    const auto before = fixture.core->loadServiceState();
    const auto status = inkvault::buildHelperStatus(*fixture.context);
    EXPECT_EQ(status.registrationState, "enabled");
    EXPECT_EQ(status.serviceState.helperRegistrationState, "enabled");
    EXPECT_EQ(fixture.core->loadServiceState(), before);
    // Gives the comparison above its weight: had the stored state been enabled from the start, it
    // would look unchanged even if the status had saved it.
    EXPECT_THAT(before.helperRegistrationState, Not(HelperRegistrationState::enabled));
}

}  // namespace
}  // namespace inkvault
