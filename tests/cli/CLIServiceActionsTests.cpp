// The dispatcher's monitoring, launch-at-login, source switch and login-items actions over a real
// store and service controller.
#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLIServiceActions.hpp"
#include "InkvaultCore/service/HelperLoginItem.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/HeldDatabaseWrites.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "platform/LoginItem.hpp"
#include "tests/cli/CLIAdminTestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using testing::errorOf;
using ::testing::IsEmpty;

// Runs the actions over a store in the fixture's folder. The fixture's login item manager,
// launches, guarded commands and sleeper keep a record of what an action did, and the tests read
// it afterwards. GoogleTest builds a new object for each test, so nothing carries over from one
// test to the next, while commands within one test do build on each other.
class ServiceActionsTest : public ::testing::Test {
  protected:
    // The program folder and the watched folder exist before a test starts, but no helper bundle
    // does. Tests that depend on a helper program create it themselves.
    ServiceActionsTest() {
        std::filesystem::create_directories(appURL / "Contents/MacOS");
        std::filesystem::create_directories(fixture.folder / "watched");
    }

    // The last argument is called to get the status for the answer. Counting its calls shows how
    // far an action came: one that ends in an error leaves snapshots at 0. The status carries only
    // the settings, read from the store at that moment, so the tests compare what was really
    // stored.
    CLIStatusActionResult run(CLICommandCase commandCase, bool bundled = true) {
        return runStatusAction(commandCase, *fixture.context, environment, bundle, bundled, [&] {
            ++snapshots;
            CLIStatusGetResult status;
            status.settings = fixture.core->loadSettings();
            return status;
        });
    }

    // Monitoring cannot be switched on without a source, so a test that wants it on calls this
    // first.
    RecoverySource confirmedSource() {
        return fixture.core->createSource(fixture.folder / "watched", std::nullopt,
                                          RecoverySourceType::customFolder, false);
    }

    // C++ initialises members in the order they are declared, and later ones here use earlier
    // ones: environment and appURL need the fixture, and bundle needs appURL. Reordering them
    // would use objects that are not built yet.
    testing::AdminFixture fixture;
    CLIHandlerEnvironment environment = fixture.environment();
    std::filesystem::path appURL = fixture.folder / "Quillstash.app";
    ApplicationBundle bundle{appURL, appURL / "Contents/MacOS/InkvaultApp", {}};
    int snapshots = 0;
};

TEST_F(ServiceActionsTest, EachSwitchStoresItsSettingAndReportsTheStatusAfterTheChange) {
    confirmedSource();
    struct Case {
        CLICommandCase command;
        const char* message;
        bool monitoring;
        bool launchAtLogin;
    };
    // Launch at login on, then monitoring on: the broker is started once monitoring is on.
    for (const Case& c : std::vector<Case>{
             {CLICommandCase::settingsLaunchAtLoginEnable, "Launch at login enabled.", false, true},
             {CLICommandCase::monitoringEnable, "Monitoring enabled.", true, true},
             {CLICommandCase::monitoringDisable, "Monitoring disabled.", false, true},
             {CLICommandCase::monitoringEnable, "Monitoring enabled.", true, true},
             {CLICommandCase::monitoringStopAndQuit,
              "Monitoring disabled. No foreground app was running to quit.", false, true},
             {CLICommandCase::monitoringEnable, "Monitoring enabled.", true, true},
             {CLICommandCase::settingsLaunchAtLoginDisable, "Launch at login disabled.", false, false},
         }) {
        // The commands run in sequence over one store, so each expectation includes what the
        // earlier ones left. Stop and quit switches off monitoring but leaves launch at login on,
        // whereas the last command takes monitoring down together with launch at login.
        const auto result = run(c.command);
        EXPECT_EQ(result.action, commandID(c.command));
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.status.settings.monitoringEnabled, c.monitoring) << result.action;
        EXPECT_EQ(result.status.settings.launchAtLoginEnabled, c.launchAtLogin) << result.action;
        // Switching monitoring on brings broker mode with it. Its value while monitoring is off is
        // left open here.
        if (c.monitoring) {
            EXPECT_TRUE(result.status.settings.brokerModeEnabled);
        }
    }
    // One status for each of the seven commands, none skipped and none taken twice.
    EXPECT_EQ(snapshots, 7);
    EXPECT_EQ(fixture.launches.size(), 3u) << "one hidden broker per enabling; none after switching off";
}

TEST_F(ServiceActionsTest, ASwitchWhoseHelperCannotRunIsStoredAndSaidAsHelperNotStarted) {
    using Fault = LoginItemRegistrationError::Fault;
    confirmedSource();
    const auto denied = std::make_error_code(std::errc::permission_denied);
    // Monitoring on: switching launch at login on registers the helper, which fails for its program.
    fixture.container->appSettingsRepository().setMonitoringEnabled(true);
    // Makes the registration fail. The kind of fault decides the wording and the details key: a
    // program fault is reported under helperPath, a folder fault under autostartFolder.
    fixture.manager->registerFailure =
        LoginItemRegistrationError(denied, Fault::program, "/opt/A.app/Helper");
    // The command answers with an error although the setting is stored, so the message has to say
    // both. Otherwise a caller could take the switch as not made.
    auto error = errorOf([&] { run(CLICommandCase::settingsLaunchAtLoginEnable); });
    EXPECT_EQ(error.code(), "helper_not_started");
    EXPECT_EQ(
        error.message(),
        "Launch at login enabled. But the helper program /opt/A.app/Helper cannot be run (Permission "
        "denied), "
        "so the helper cannot start and nothing is captured until it runs. Reinstall Quillstash, or make the "
        "program an executable file again (chmod +x); then run the command again.");
    EXPECT_EQ(error.details().at("helperPath"), "/opt/A.app/Helper");
    EXPECT_TRUE(fixture.core->loadSettings().launchAtLoginEnabled)
        << "the switch is stored, as the message says";
    EXPECT_THAT(fixture.manager->calls, ElementsAre("register", "state")) << "the stored state read again";

    // Launch at login on: switching monitoring on registers it too; now its folder is at fault.
    fixture.container->appSettingsRepository().setMonitoringEnabled(false);
    fixture.manager->registerFailure =
        LoginItemRegistrationError(denied, Fault::entryFolder, "/home/u/autostart");
    // Launch at login is still on from the first half of the test, which is why this switch
    // registers the helper as well.
    error = errorOf([&] { run(CLICommandCase::monitoringEnable); });
    EXPECT_EQ(error.code(), "helper_not_started");
    EXPECT_TRUE(
        error.message().starts_with("Monitoring enabled. But its autostart entry cannot be written in the "
                                    "folder /home/u/autostart (Permission denied)"))
        << error.message();
    EXPECT_EQ(error.details().at("autostartFolder"), "/home/u/autostart");
    EXPECT_TRUE(fixture.core->loadSettings().monitoringEnabled);
    // Both commands ended before a status was taken, and no broker was launched for a helper that
    // could not be registered.
    EXPECT_EQ(snapshots, 0);
    EXPECT_THAT(fixture.launches, IsEmpty());
}

TEST_F(ServiceActionsTest, ASwitchThatRegistersNothingSaysAHelperProgramThatCannotRunAtOnce) {
    confirmedSource();
    // Where the helper program is expected. No registration takes place in this test, so the fault
    // has to be found at this path and not through a registration error.
    const auto program =
        appURL / "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    // Launch at login with monitoring off, and monitoring with launch at login off, register nothing;
    // the login item says its program cannot be used.
    fixture.manager->state = HelperRegistrationState::notFound;
    // The remedy depends on the cause: a program without execute permission can be mended with
    // chmod +x or by installing again, a missing one only by installing. The permission fault is
    // tried with both switches.
    const struct Case {
        CLICommandCase command;
        bool missing;
        std::string message;
    } cases[] = {
        {CLICommandCase::settingsLaunchAtLoginEnable, false,
         "Launch at login enabled. But the helper program " + program.string() +
             " cannot be run (Permission denied), so the helper cannot start and nothing is captured until "
             "it "
             "runs. Reinstall Quillstash, or make the program an executable file again (chmod +x); then run "
             "the command again."},
        {CLICommandCase::monitoringEnable, false,
         "Monitoring enabled. But the helper program " + program.string() +
             " cannot be run (Permission denied), so the helper cannot start and nothing is captured until "
             "it "
             "runs. Reinstall Quillstash, or make the program an executable file again (chmod +x); then run "
             "the command again."},
        {CLICommandCase::monitoringEnable, true,
         "Monitoring enabled. But the helper program " + program.string() +
             " is missing (No such file or directory), so the helper cannot start and nothing is captured "
             "until it runs. Reinstall Quillstash; then run the command again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Both settings go back to off, past the commands under test. Otherwise the second case
        // would find launch at login on from the first and would register the helper, which is a
        // different path.
        fixture.container->appSettingsRepository().setMonitoringEnabled(false);
        fixture.container->appSettingsRepository().setLaunchAtLoginEnabled(false);
        // Removing the folder takes away the program the previous case wrote, so that the last
        // case really finds none.
        std::filesystem::remove_all(program.parent_path());
        std::filesystem::create_directories(program.parent_path());
        if (!c.missing) {
            testing::writeFile(program, "#!/bin/sh\n");
            std::filesystem::permissions(
                program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        const auto error = errorOf([&] { run(c.command); });
        EXPECT_EQ(error.code(), "helper_not_started");
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.details().at("helperPath"), program.string());
        EXPECT_EQ(fixture.sleeper.sleepCount, 0) << "no wait for a helper that cannot start";
        EXPECT_THAT(fixture.launches, IsEmpty());
        const auto settings = fixture.core->loadSettings();
        // Only the setting that was switched is looked at; the other one was put to off above.
        EXPECT_TRUE(c.command == CLICommandCase::monitoringEnable ? settings.monitoringEnabled
                                                                  : settings.launchAtLoginEnabled)
            << "the switch is stored, as the message says";
    }
    // The fault also goes to the runtime log as an error entry, with the path on its details line.
    // This wording comes from the last case, the only one with a missing program.
    EXPECT_NE(
        fixture.runtimeLog().find("[ERROR] [helper_launch] The helper did not start: the helper program " +
                                  program.string() + " is missing.\n  helper_path=" + program.string()),
        std::string::npos)
        << fixture.runtimeLog();
    // A program that runs: the switch is reported as made.
    fixture.container->appSettingsRepository().setMonitoringEnabled(false);
    testing::writeFile(program, "#!/bin/sh\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The manager's state is still notFound, yet the command succeeds now that the program can be
    // executed: the file decides, not the reported state. With monitoring put back to off, this
    // switch again registers nothing.
    EXPECT_EQ(run(CLICommandCase::settingsLaunchAtLoginEnable).message, "Launch at login enabled.");
}

TEST_F(ServiceActionsTest,
       MonitoringEnableDuringAnotherProgramsHoldWaitsAsEveryChangeAndSaysWhatItDidAndDidNotDo) {
    confirmedSource();
    // The bundle's application and helper, whose processes the table lists once they are started.
    const auto helperURL = appURL / "Contents/Library/LoginItems/InkvaultMonitor.app";
    // These identifiers are the ones marked as running in the workspace below, which ties each
    // bundle to its process.
    testing::writeFile(appURL / "Contents/Info.json", R"({"CFBundleIdentifier":"dev.inkvault.app"})");
    testing::writeFile(helperURL / "Contents/Info.json", R"({"CFBundleIdentifier":"dev.inkvault.monitor"})");
    const std::string appProgram = (appURL / "Contents/MacOS/InkvaultApp").string();
    const std::string helperProgram = (helperURL / "Contents/MacOS/InkvaultMonitor").string();
    // A started program has to show in two places: in the process table with its pid and
    // arguments, and in the workspace under its identifier. Both lambdas update the two together.
    // The pids 800 and 801 come back in the expected messages.
    const auto startHelper = [&] {
        fixture.processes.listed.push_back(
            RunningProcess{800, helperProgram, {helperProgram}, std::nullopt, false});
        fixture.workspace.setRunning("dev.inkvault.monitor", true);
    };
    const auto startBroker = [&] {
        // The argument marks this process as the hidden broker; the program path alone would not
        // tell it from the foreground application.
        fixture.processes.listed.push_back(
            RunningProcess{801, appProgram, {appProgram, "--inkvault-broker-hidden"}, std::nullopt, false});
        fixture.workspace.setRunning("dev.inkvault.app", true);
    };
    // The helper is started through the manager and the broker through launchProgram, so each is
    // hooked at its own place.
    fixture.manager->onStart = startHelper;
    // Replaces the fixture's way to launch, so it has to fill fixture.launches itself. The launch
    // counts below depend on that.
    environment.launchProgram = [&](const std::filesystem::path&, const std::vector<std::string>&) {
        startBroker();
        fixture.launches.push_back("broker");
        return std::optional<std::string>();
    };
    // The wait the switch's writes were given and what was started by then; in place of the store's
    // wait for the hold (its 15 s busy timeout), its busy answer at once.
    std::optional<std::optional<std::chrono::milliseconds>> switchWait;
    std::optional<std::size_t> launchesAtTheSwitch;
    bool answerBusy = false;
    // The core calls this with the name of a change before the change is made. That lets the test
    // look at the very moment of the switch and, while answerBusy is set, answer like a store that
    // stayed locked.
    fixture.core = std::make_unique<ContainerCore>(fixture.container, [&](std::string_view operation) {
        if (operation == "setMonitoringEnabled") {
            // switchWait is optional twice: the outer level tells whether the switch was reached
            // at all, the inner one holds the wait limit in force at that moment. An empty inner
            // value means that no limit of its own was set.
            switchWait = MetadataStore::WaitLimit::current();
            launchesAtTheSwitch = fixture.launches.size();
            if (answerBusy) {
                throw MetadataStoreError("database is locked", 5);
            }
        }
    });
    // The context is made over a core, so a new core needs a new context. Commands run through the
    // old one would not reach the hook above.
    fixture.context =
        std::make_unique<CLIRunContext>(CLIRunContext::over(*fixture.core, *fixture.runEnvironment));
    const auto database = fixture.paths.metadataDatabaseURL();

    struct Case {
        const char* name;
        bool monitoring;
        bool running;
        /// The holder is one of the root's own: a command-line run.
        bool ownHolder;
        /// Whether the broker was started before the switch waited for the store.
        bool startedFirst;
        /// The change made that the answer names; none: nothing was started.
        std::optional<std::string> changeMade;
        /// What the answer says before who holds the database.
        std::string said;
    };
    // Used both as the change named in the error details and as the opening of the message, so the
    // two have to agree word for word.
    const std::string bothStarted =
        "Monitoring is on: the helper (pid 800) and the hidden broker (pid 801) were started and run. The "
        "broker copies the new versions of the recovery files meanwhile, and they are captured once the "
        "database is free.";
    // The cases vary what is stored, what runs already and who holds the database. Something is
    // started only when monitoring is stored as on and nothing runs yet. With another program as
    // holder this happens before the switch is tried; with a command-line run of the same root,
    // only after the store gave up.
    const std::vector<Case> cases{
        {"another program holds it while monitoring is on", true, false, false, true, bothStarted,
         bothStarted + " But the command could not store the switch: "},
        {"monitoring is off: nothing would run", false, false, false, false, std::nullopt,
         "Monitoring stays off, and nothing was started: the command could not store the switch: "},
        {"the helper and the broker run already: nothing is started", true, true, false, false, std::nullopt,
         "Monitoring is on as stored; the command started nothing (what it needs runs already, or could not "
         "start), and could not store the switch: "},
        {"a command-line run of the root holds it: started once the store gave up", true, false, true, false,
         bothStarted, bothStarted + " But the command could not store the switch: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes straight to the repository and not through the core's hook. From the second case on
        // answerBusy is still true at this point, and the hook would refuse the write.
        fixture.container->appSettingsRepository().setMonitoringEnabled(c.monitoring);
        fixture.processes.listed.clear();
        fixture.workspace.setRunning("dev.inkvault.monitor", false);
        fixture.workspace.setRunning("dev.inkvault.app", false);
        if (c.running) {
            startHelper();
            startBroker();
        }
        fixture.launches.clear();
        fixture.manager->calls.clear();
        // A value left over from the previous case would satisfy the check further down even if
        // the switch was never reached.
        switchWait.reset();
        launchesAtTheSwitch.reset();
        answerBusy = true;

        // Has to be set before the process starts, because a child process receives its
        // environment at that moment.
        const testing::ScopedEnvironmentVariable holds("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE",
                                                       database.string());
        testing::ProgramProcess holder(testing::idleProcessExecutable());
        // A started process does not hold the lock at once. Waiting until the lock's owner has its
        // pid keeps the command from running too early and finding the database free.
        ASSERT_TRUE(testing::eventually([&] {
            const auto writer = databaseWriteLockHolder(database);
            return writer && writer->pid == holder.pid();
        }));
        std::string holderText = "another process (pid " + std::to_string(holder.pid()) + ", " +
                                 testing::idleProcessExecutable().string() + ")";
        // The holding process is the same in every case. What changes the wording is the process
        // table, where its pid is now listed as a run of the application, and the arguments after
        // --inkvault-cli are quoted back as "maintenance run".
        if (c.ownHolder) {
            fixture.processes.listed.push_back(
                RunningProcess{holder.pid(),
                               appProgram,
                               {appProgram, "--inkvault-cli", "maintenance", "run"},
                               std::nullopt,
                               false});
            holderText = "a Quillstash process (the command-line run \"maintenance run\", pid " +
                         std::to_string(holder.pid()) + ", " + appProgram + ")";
        }

        const CLIError error = errorOf([&] { run(CLICommandCase::monitoringEnable); });
        ASSERT_TRUE(switchWait.has_value());
        EXPECT_EQ(*switchWait, std::nullopt) << "the switch waits for the store as every change does";
        // One launch by this moment means that the broker came before the attempt to store the
        // switch. For a holder of the root's own the count is 0 here, yet the launch list checked
        // below holds the broker, so it was started after the busy answer.
        EXPECT_EQ(launchesAtTheSwitch, std::optional<std::size_t>(c.startedFirst ? 1 : 0));
        EXPECT_EQ(error.code(), "database_busy");
        EXPECT_EQ(error.exitCode(), CLIExitCode::busy);
        EXPECT_EQ(error.details().at("holderPID"), std::to_string(holder.pid()));
        EXPECT_EQ(error.message(), c.said + holderText + " holds the metadata database " + database.string() +
                                       ". Run the command again once it lets go of the database; doctor run "
                                       "tells which process holds it.");
        if (!c.changeMade) {
            EXPECT_FALSE(error.details().contains("changeMade"));
            EXPECT_THAT(fixture.launches, IsEmpty());
            // Only a start is ruled out; other calls to the manager are left open.
            EXPECT_THAT(fixture.manager->calls, ::testing::Not(::testing::Contains("start")));
        } else {
            EXPECT_EQ(error.details().at("changeMade"), *c.changeMade);
            EXPECT_THAT(fixture.launches, ElementsAre("broker"));
        }
        EXPECT_EQ(snapshots, 0) << "no status after a switch that is not stored";
        // The process has to be gone before the loop goes on, since the next case writes to the
        // same database and starts a holder of its own.
        holder.signal(SIGTERM);
        ASSERT_TRUE(holder.waitForExit().has_value());
        EXPECT_EQ(fixture.core->loadSettings().monitoringEnabled, c.monitoring) << "the switch is as it was";
    }

    // Nothing holds it: the switch waits as every write does, and is stored.
    fixture.container->appSettingsRepository().setMonitoringEnabled(false);
    // The same command goes through once the hook stops refusing, and the wait limit it sees is
    // the same as in the busy cases.
    answerBusy = false;
    EXPECT_EQ(run(CLICommandCase::monitoringEnable).message, "Monitoring enabled.");
    ASSERT_TRUE(switchWait.has_value());
    EXPECT_EQ(*switchWait, std::nullopt);
}

TEST_F(ServiceActionsTest, MonitoringStaysOffWithoutAConfirmedSource) {
    try {
        // The refusal is a DomainError and not the CLIError that errorOf gives the other tests, so
        // it is caught by its type. The next line is reached only if nothing was thrown.
        run(CLICommandCase::monitoringEnable);
        ADD_FAILURE();
    } catch (const DomainError& error) {
        EXPECT_STREQ(error.what(), "Monitoring stays off until you confirm at least one recovery source.");
    }
    EXPECT_FALSE(fixture.core->loadSettings().monitoringEnabled);
    EXPECT_EQ(snapshots, 0);
    EXPECT_THAT(fixture.launches, IsEmpty());
}

TEST_F(ServiceActionsTest, TheBundleCheckComesBeforeTheGuardAndTheGuardBeforeAnyChange) {
    confirmedSource();
    // Run as if outside a bundle. The empty list of guarded commands shows that this check answers
    // before the guard is even asked.
    const auto outside = errorOf([&] { run(CLICommandCase::monitoringStopAndQuit, false); });
    EXPECT_EQ(outside.code(), "bundled_app_required");
    EXPECT_EQ(outside.details(), (CLIError::Details{{"command", "monitoring.stopAndQuit"}}));
    EXPECT_THAT(fixture.guardedCommands, IsEmpty());

    // Monitoring is stored as on first, so that a disable slipping past the busy guard would show
    // in the setting at the end.
    fixture.container->appSettingsRepository().setMonitoringEnabled(true);
    fixture.foregroundBusy = true;
    EXPECT_EQ(errorOf([&] { run(CLICommandCase::monitoringDisable); }).code(), "busy_foreground_app");
    EXPECT_EQ(errorOf([&] {
                  // This id belongs to no source and would give source_not_found, so the busy
                  // answer proves that the guard comes before the lookup.
                  runSourceEnablement(true, testing::uuid(99), *fixture.context, environment, bundle, true);
              }).code(),
              "busy_foreground_app")
        << "before an unknown source is looked up";
    // Refused commands are recorded too, in the order in which they asked, and the unbundled
    // command from the start is not among them.
    EXPECT_THAT(fixture.guardedCommands, ElementsAre("monitoring.disable", "source.enable"));
    EXPECT_TRUE(fixture.core->loadSettings().monitoringEnabled);
    EXPECT_EQ(snapshots, 0);
}

TEST_F(ServiceActionsTest, ASourceSwitchRewritesAKnownSourceAndReportsItAsReadBack) {
    const auto source = confirmedSource();
    // The same unknown id as in the test before. With the guard letting the command pass, the
    // lookup now gives the answer.
    const auto unknown = errorOf(
        [&] { runSourceEnablement(false, testing::uuid(99), *fixture.context, environment, bundle, true); });
    EXPECT_EQ(unknown.code(), "source_not_found");
    EXPECT_EQ(unknown.details(), (CLIError::Details{{"sourceId", testing::uuid(99).uuidString()}}));

    // Without moving the clock, the updatedAt of the rewritten source would equal the time of its
    // creation and would show nothing.
    fixture.clock.advance(Seconds(30));
    // The first argument is the wanted state, and it also selects the action name and the message:
    // false gives source.disable, true gives source.enable.
    const auto disabled = runSourceEnablement(false, source.id, *fixture.context, environment, bundle, true);
    EXPECT_EQ(disabled.action, "source.disable");
    EXPECT_EQ(disabled.message, "Recovery folder disabled.");
    EXPECT_FALSE(disabled.source.enabled);
    EXPECT_EQ(disabled.source.updatedAt, fixture.clock.now());

    fixture.clock.advance(Seconds(30));
    const auto enabled = runSourceEnablement(true, source.id, *fixture.context, environment, bundle, true);
    const auto again = runSourceEnablement(true, source.id, *fixture.context, environment, bundle, true);
    EXPECT_EQ(enabled.message, "Recovery folder enabled.");
    EXPECT_TRUE(again.source.enabled) << "enabling an enabled source rewrites it all the same";
    EXPECT_EQ(again.source.status, "paused");
    EXPECT_EQ(again.source.updatedAt, fixture.clock.now());
}

TEST_F(ServiceActionsTest, OpeningTheLoginItemsSettingsReportsTheRootsAutostartEntry) {
    // Points the configuration folder into the test's own folder, so the expected path does not
    // depend on the account that runs the test. It has to be in force before the action works out
    // the path.
    testing::ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", (fixture.folder / "config").string());
    const auto& root = fixture.context->environment.storagePaths().rootDirectory();
    // The test's root is not the default one: its entry has a name of its own.
    const auto identifier = helperLoginItemConfiguration(root).identifier;
    EXPECT_THAT(identifier, ::testing::StartsWith("dev.inkvault.monitor-"));
    // The path is made of the configuration folder, autostart, and the identifier with .desktop
    // added. A root with another identifier therefore gets an entry of its own.
    EXPECT_EQ(runHelperOpenLoginItems(*fixture.context),
              (CLIPathActionResult{"helper.openLoginItems",
                                   (fixture.folder / "config/autostart" / (identifier + ".desktop")).string(),
                                   true}));
    // The single call shows that opening the settings neither registers nor starts the helper.
    EXPECT_THAT(fixture.manager->calls, ElementsAre("open-settings"));
}

}  // namespace
}  // namespace inkvault
