// The query cases of the dispatcher in process over seeded storage roots: the status snapshot, the
// foreground guard, history deletion, the lists, lookups and the snapshot preview.
#include <csignal>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIRecords.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "InkvaultCore/watch/PassedOverVersionsRecord.hpp"
#include "platform/FileManager.hpp"
#include "tests/cli/CLIDispatcherTestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::appExecutable;
using testing::dispatchError;

// Each test fills a storage root through `seed`, describes the process table in `processes`, and
// then runs a command in process. `result` gives the command's JSON answer and `dispatchError`
// gives the error it ended with. `hook` is called with the name of an operation and may throw from
// there, and `root` holds the paths, clock, container and helper manager the commands work on.
class CLIQueryCasesTest : public ::testing::Test, public testing::DispatcherFixture {
  protected:
    /// An instance of the application in the process table; `arguments` after the program path.
    void runApp(pid_t pid, std::vector<std::string> arguments = {}) {
        // The program path goes in front, as in a real argument vector: `runApp(700,
        // {"--inkvault-broker-hidden"})` lists the path and then that flag.
        arguments.insert(arguments.begin(), appExecutable().string());
        // No program starts here, so the pid is just a number. Entries add up within a test, so a
        // test that runs a table of cases clears `listed` before each one.
        processes.listed.push_back(
            RunningProcess{pid, appExecutable().string(), arguments, std::nullopt, false});
    }

    // Keeps the order of `items`, so comparing the result checks order and count together. The
    // items are const, so a missing key is not inserted: every item must have `key`, with a string
    // as its value.
    std::vector<std::string> ids(const nlohmann::json& items, const char* key = "id") {
        std::vector<std::string> result;
        for (const auto& item : items) {
            result.push_back(item[key]);
        }
        return result;
    }

    // The base class is built before this member, so `seed` is ready here. Every test therefore
    // starts with one source already stored.
    UUID sourceID = seed.source().id;
};

// The status snapshot.

TEST_F(CLIQueryCasesTest, StatusOfAnEmptyStoreHasEmptyListsAndNoLatestKeys) {
    // Lists without entries appear as empty arrays, while the two "latest" values are left out
    // entirely rather than given as null.
    const auto status = result({"status", "get"});
    EXPECT_EQ(status["histories"], nlohmann::json::array());
    EXPECT_EQ(status["recentEvents"], nlohmann::json::array());
    // The one source is the one the fixture seeds for `sourceID`.
    EXPECT_EQ(status["sources"].size(), 1U);
    EXPECT_FALSE(status.contains("latestAcceptedSnapshot"));
    EXPECT_FALSE(status.contains("latestCaptureAttempt"));
    EXPECT_EQ(status["cleanup"]["advisoryState"], "clean");
    EXPECT_EQ(status["paths"]["storage"]["runtimeLog"],
              (root.paths.logsDirectory() / "runtime.log").string());
    // The pid the fixture hands to the dispatcher is reported.
    EXPECT_EQ(status["broker"]["currentPID"], ownPID);
}

// Twenty events are stored at times 0 to 19, more than the snapshot shows, so both the cut-off and
// the order are tested.
TEST_F(CLIQueryCasesTest, StatusHoldsTheFifteenNewestEventsAndTheLatestSnapshotAndAttempt) {
    std::vector<std::string> newest;
    for (int index = 0; index < 20; ++index) {
        const auto event = seed.event({.createdAt = static_cast<double>(index)});
        // Indexes 5 to 19 are the fifteen newest. Inserting at the front turns them into newest
        // first: 19, 18, down to 5.
        if (index >= 5) {
            newest.insert(newest.begin(), event.id.uuidString());
        }
    }
    const auto history = seed.history();
    seed.snapshot({.historyID = history.id, .sourceID = sourceID, .acceptedAt = 1, .content = "old"});
    // Accepted at 2, after the "old" snapshot at 1, so this one has to be reported as the latest.
    const auto latest = seed.snapshot({.historyID = history.id, .sourceID = sourceID, .acceptedAt = 2});
    const auto attempt = seed.captureAttempt({.sourceID = sourceID, .firstSeenAt = 3});
    // Set on the manager alone. No service state is saved in this test, so "enabled" below can
    // come from nowhere else.
    root.manager->state = HelperRegistrationState::enabled;

    const auto status = result({"status", "get"});
    // Compares identifiers in order, so a list with the right fifteen events in the wrong order
    // fails as well.
    EXPECT_EQ(ids(status["recentEvents"]), newest);
    EXPECT_EQ(status["latestAcceptedSnapshot"]["id"], latest.id.uuidString());
    EXPECT_EQ(status["latestCaptureAttempt"]["id"], attempt.id.uuidString());
    EXPECT_EQ(status["histories"][0]["snapshotCount"], 2);
    // The live registration state stands in for the stored one in the evaluated state.
    EXPECT_EQ(status["helperRegistrationState"], "enabled");
    EXPECT_EQ(status["serviceState"]["helperRegistrationState"], "enabled");
}

// Each row drops the failure that the row before reported, so the next read in line shows itself.
// Together the rows fix the order: evaluation, then histories, then events.
TEST_F(CLIQueryCasesTest, StatusReportsTheFirstFailureInItsOrderOfReads) {
    struct Case {
        bool evaluation;
        bool histories;
        bool events;
        const char* reported;
    };
    for (const auto& [evaluation, histories, events, reported] : std::vector<Case>{
             {true, true, true, "evaluation"},
             {false, true, true, "histories"},
             {false, false, true, "events"},
         }) {
        // The lambda refers to the variables of this iteration, so it has to be set anew in each
        // one before `execute` runs.
        hook = [&](std::string_view operation) {
            if (evaluation && operation == "currentServiceState") {
                throw std::runtime_error("evaluation");
            }
            if (histories && operation == "listHistories") {
                throw std::runtime_error("histories");
            }
            if (events && operation == "recentEvents") {
                throw std::runtime_error("events");
            }
        };
        // The text thrown in the hook must come out of `execute` unchanged. A status that
        // swallowed the failure and answered anyway is caught by `ADD_FAILURE`.
        try {
            execute({"status", "get"});
            ADD_FAILURE() << "status succeeded";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), reported);
        }
    }
}

// The foreground guard and history deletion.

TEST_F(CLIQueryCasesTest, ABrokerThatRunsWhileAnotherProgramHoldsTheDatabaseRunsWaitsAndCountsAsPresent) {
    // Monitoring one ready folder; the helper beat 5 s ago, the hidden broker (which runs) a minute ago.
    root.container->appSettingsRepository().setMonitoringEnabled(true);
    // Same pid as the `brokerPID` recorded below, so the process table and the stored state speak
    // of the same broker.
    runApp(700, {"--inkvault-broker-hidden"});
    // Loaded, changed and saved whole, so the fields not set here keep their stored values.
    ServiceState state = root.container->serviceStateRepository().load();
    state.brokerPID = 700;
    state.brokerMode = BrokerMode::hidden;
    // Sixty seconds is too old for a broker heartbeat: without a hold, the status below comes out
    // "uncertain".
    state.brokerLastHeartbeatAt = root.clock.now() - 60.0;
    state.lastHeartbeatAt = root.clock.now() - 5.0;
    root.container->serviceStateRepository().save(state);

    // No hold: a stale heartbeat is no running broker.
    auto status = result({"status", "get"});
    // Pid 700 is in the process table, yet the answer is false, because without a hold the age of
    // the heartbeat decides.
    EXPECT_EQ(status["broker"]["hiddenBrokerRunning"], false);
    EXPECT_FALSE(status["broker"].contains("brokerWaitingForDatabase"));
    EXPECT_EQ(status["serviceState"]["aggregateStatus"], "uncertain");

    // A real child process takes the database. It gets the variable from the environment it is
    // started with, so the variable has to exist only inside this lambda, around the launch.
    testing::ProgramProcess holder = [&] {
        const testing::ScopedEnvironmentVariable holds("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE",
                                                       root.paths.metadataDatabaseURL().string());
        return testing::ProgramProcess(testing::idleProcessExecutable());
    }();
    // The child takes the lock some time after its launch. Asking for the status earlier could
    // still find the database free, so the test polls until the lock's holder is the child's pid.
    ASSERT_TRUE(testing::eventually([&] {
        const auto writer = databaseWriteLockHolder(root.paths.metadataDatabaseURL());
        return writer && writer->pid == holder.pid();
    }));
    status = result({"status", "get"});
    // Nothing about the broker has changed since the first status. The hold alone turns the same
    // 60 s old heartbeat from "not running" into "running and waiting".
    EXPECT_EQ(status["broker"]["hiddenBrokerRunning"], true);
    EXPECT_EQ(status["broker"]["hiddenBrokerPID"], 700);
    // Refers into `status`, so it must not be used after `status` is assigned again further down.
    auto& waiting = status["broker"]["brokerWaitingForDatabase"];
    EXPECT_EQ(waiting["pid"], 700);
    // Unlike 700, this is the pid of a living process, found through the lock it holds.
    EXPECT_EQ(waiting["holderPID"], holder.pid());
    EXPECT_EQ(waiting["holderProgram"], testing::idleProcessExecutable().string());
    EXPECT_EQ(waiting["message"],
              "The broker (pid 700) runs and waits for the metadata database, which another "
              "process (pid " +
                  std::to_string(holder.pid()) + ", " + testing::idleProcessExecutable().string() +
                  ") holds: it watches the recovery folders and copies their new versions "
                  "meanwhile, and records its heartbeat once the database is free.");
    // Counted as present; its heartbeat is shown as stored.
    EXPECT_EQ(status["serviceState"]["aggregateStatus"], "monitoring");
    // The hold excuses the old heartbeat without refreshing it: the age is still the 60 s that
    // were saved.
    EXPECT_EQ(status["serviceState"]["brokerHeartbeatAgeSeconds"], 60);

    // The helper's own heartbeat still counts.
    holder.signal(SIGTERM);
    // The child has to be gone before the save below, which writes to the database it was holding.
    ASSERT_TRUE(holder.waitForExit().has_value());
    // Now the helper's heartbeat is stale too. The helper is not in the process table, so nothing
    // shows that it runs and waits.
    state.lastHeartbeatAt = root.clock.now() - 80.0;
    root.container->serviceStateRepository().save(state);
    // The first hold ended with its process, so a second child takes the database again, now over
    // the state with the stale helper.
    testing::ProgramProcess secondHolder = [&] {
        const testing::ScopedEnvironmentVariable holds("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE",
                                                       root.paths.metadataDatabaseURL().string());
        return testing::ProgramProcess(testing::idleProcessExecutable());
    }();
    // As before, the status may be read only once the lock is seen with the new child.
    ASSERT_TRUE(testing::eventually([&] {
        const auto writer = databaseWriteLockHolder(root.paths.metadataDatabaseURL());
        return writer && writer->pid == secondHolder.pid();
    }));
    status = result({"status", "get"});
    // The broker still counts as running under the hold, so the "uncertain" that follows comes
    // from the helper.
    EXPECT_EQ(status["broker"]["hiddenBrokerRunning"], true);
    EXPECT_EQ(status["serviceState"]["aggregateStatus"], "uncertain");
}

// One table of states is put to three commands, which must name the same aggregate. The rule the
// rows spell out: a stale heartbeat is excused only while another program holds the database and
// the process in question really runs. A stale heartbeat without a hold, or from a process that is
// gone, makes the aggregate "uncertain".
TEST_F(CLIQueryCasesTest, StatusTheHelperStatusAndTheDoctorGiveOneAggregateForOneMoment) {
    // Monitoring one ready folder. The recorded hidden broker is pid 700; the helper is this process
    // (it holds the root's helper lock while it "runs"); another program may hold the database.
    root.container->appSettingsRepository().setMonitoringEnabled(true);
    // Two parents up from the app's executable and down again to the login item, so the listed
    // helper has its path in the same bundle as the listed app.
    const auto helperProgram = appExecutable().parent_path().parent_path() /
                               "Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    // The helper lock is taken by this test itself, so the helper's recorded and listed pid must
    // be that of the test process for all three to agree.
    const auto self = static_cast<pid_t>(::getpid());
    const auto helperLock = root.paths.helperLockURL();
    // The file must exist first, because it is opened below with `O_RDONLY`, which does not create
    // it.
    testing::writeFile(helperLock, "");
    constexpr double fresh = 5;
    constexpr double staleBroker = 60;
    constexpr double staleHelper = 80;  // past the helper's 75 s
    // Ages are in seconds before the clock's now. The two "waits" columns default to false, so a
    // row that leaves them out expects no waiting entry in the status and no waiting finding from
    // the doctor.
    struct Case {
        const char* name;
        bool hold;
        double brokerAge;
        bool brokerRuns;
        double helperAge;
        bool helperRuns;
        const char* aggregate;
        bool brokerWaits = false;
        bool helperWaits = false;
    };
    // Traced for "a hold, the stale helper does not run": the broker's 60 s are excused, since pid
    // 700 is listed and the database is held, so `brokerWaits` is true. The helper's 80 s are not
    // excused, since it is neither listed nor holds its lock, so the aggregate is "uncertain".
    // With a fresh broker beside a waiting helper, only the helper is reported as waiting.
    const std::vector<Case> cases{
        {"no hold, both fresh", false, fresh, true, fresh, true, "monitoring"},
        {"no hold, a stale broker", false, staleBroker, true, fresh, true, "uncertain"},
        {"no hold, a stale helper", false, fresh, true, staleHelper, true, "uncertain"},
        {"a hold past the helper's window, both wait", true, staleBroker, true, staleHelper, true,
         "monitoring", true, true},
        {"a hold, the helper waits beside a fresh broker", true, fresh, true, staleHelper, true, "monitoring",
         false, true},
        {"a hold, the stale helper does not run", true, staleBroker, true, staleHelper, false, "uncertain",
         true},
        {"a hold, the stale broker does not run", true, staleBroker, false, staleHelper, true, "uncertain",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Processes of the previous row would otherwise still count as running in this one.
        processes.listed.clear();
        if (c.brokerRuns) {
            runApp(700, {"--inkvault-broker-hidden"});
        }
        if (c.helperRuns) {
            processes.listed.push_back(
                RunningProcess{self, helperProgram.string(), {helperProgram.string()}, std::nullopt, false});
        }
        // Saved before the holder starts, because afterwards another process has the write lock on
        // this database.
        ServiceState state = root.container->serviceStateRepository().load();
        state.brokerPID = 700;
        state.brokerMode = BrokerMode::hidden;
        state.brokerLastHeartbeatAt = root.clock.now() - c.brokerAge;
        // Recorded in every row, also where the helper does not run. What tells those rows apart
        // is the process table and the helper lock, not the stored pid.
        state.helperPID = self;
        state.lastHeartbeatAt = root.clock.now() - c.helperAge;
        root.container->serviceStateRepository().save(state);

        // Declared outside the `if` so that the lock outlives it and is held while all three
        // commands run. It goes away with the iteration, so the next row starts without it.
        std::optional<FileDescriptor> helperLockHeld;
        if (c.helperRuns) {
            helperLockHeld = FileManager::defaultManager().openFile(helperLock, O_RDONLY);
            // Fails the test at once if the lock of an earlier row were still held, instead of
            // letting the row run with a false premise.
            ASSERT_TRUE(FileManager::defaultManager().tryLockFile(*helperLockHeld, FileLockMode::exclusive,
                                                                  helperLock));
        }
        // Outside the `if` for the same reason: the commands below have to run while the child
        // holds the database.
        std::optional<testing::ProgramProcess> holder;
        if (c.hold) {
            const testing::ScopedEnvironmentVariable holds("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE",
                                                           root.paths.metadataDatabaseURL().string());
            // Started while `holds` is in scope, since the child reads the variable from the
            // environment it inherits.
            holder.emplace(testing::idleProcessExecutable());
            ASSERT_TRUE(testing::eventually([&] {
                const auto writer = databaseWriteLockHolder(root.paths.metadataDatabaseURL());
                return writer && writer->pid == holder->pid();
            }));
        }

        // All three commands run under the same hold, process table and stored state, so a
        // difference between them can only come from how they evaluate it.
        const auto status = result({"status", "get"});
        const auto doctor = result({"doctor", "run"});
        const auto helper = result({"helper", "status"});
        EXPECT_EQ(status["serviceState"]["aggregateStatus"], c.aggregate);
        EXPECT_EQ(doctor["helper"]["serviceState"]["aggregateStatus"], c.aggregate) << "the doctor agrees";
        EXPECT_EQ(helper["serviceState"]["aggregateStatus"], c.aggregate) << "helper status agrees";
        // The doctor may report further findings, so the codes are gathered and only the two about
        // waiting are checked.
        std::set<std::string> findings;
        for (const auto& finding : doctor["findings"]) {
            findings.insert(finding["code"].get<std::string>());
        }
        EXPECT_EQ(status["broker"].contains("brokerWaitingForDatabase"), c.brokerWaits);
        EXPECT_EQ(findings.contains("broker_waiting_for_database"), c.brokerWaits)
            << doctor["findings"].dump();
        EXPECT_EQ(status.contains("helperWaitingForDatabase"), c.helperWaits);
        EXPECT_EQ(findings.contains("helper_waiting_for_database"), c.helperWaits)
            << doctor["findings"].dump();
        if (c.helperWaits) {
            EXPECT_EQ(status["helperWaitingForDatabase"]["pid"], self);
            // `holder` has a value here, because each row that expects a waiting helper also asks
            // for a hold. A new row must keep to that, or this dereferences an empty optional.
            EXPECT_EQ(status["helperWaitingForDatabase"]["holderPID"], holder->pid());
        }
        if (holder) {
            // Ended and waited for, so that the database is free when the next row saves its
            // service state.
            holder->signal(SIGTERM);
            ASSERT_TRUE(holder->waitForExit().has_value());
        }
    }
}

TEST_F(CLIQueryCasesTest, StatusShowsTheLastAccountOfTheVersionsPassedOverForRoom) {
    // Without a record in the staging directory the key is missing from the status.
    EXPECT_FALSE(result({"status", "get"}).contains("stagingPassedOver")) << "none was ever passed over";

    PassedOverVersions account;
    account.count = 3;
    // 1,800,000,000 s is 2027-01-15T08:00:00Z, and the last time is 90.5 s later, 08:01:30.5Z. The
    // fraction is written only where there is one.
    account.firstPassedOverAt = Date(1'800'000'000);
    account.lastPassedOverAt = Date(1'800'000'090.5);
    account.lastCandidatePath = "/home/user/Documents/WordAutorecovery/Budget.asd";
    account.availableBytes = 40'000'000;
    account.floorBytes = 268'435'456;
    account.filesWaiting = 2;
    // Written to the staging directory of this root, which is where the status command finds it.
    const PassedOverVersionsRecord record(root.paths.stagingDirectory(), FileManager::defaultManager());
    record.save(account);
    // The fields not set above appear with their defaults, such as `turnCount` 0 and "room".
    // `neededBytes` equals the floor of 268435456 here, as the copy, the bytes under way and the
    // bytes ahead are all 0. There is no `resumedAt` yet.
    auto expected = nlohmann::json::parse(R"({
        "count": 3, "turnCount": 0, "firstPassedOverAt": "2027-01-15T08:00:00Z",
        "lastPassedOverFor": "room", "lastPassedOverAt": "2027-01-15T08:01:30.5Z",
        "lastCandidatePath": "/home/user/Documents/WordAutorecovery/Budget.asd",
        "availableBytes": 40000000, "neededBytes": 268435456, "copyBytes": 0, "bytesUnderWay": 0,
        "filesAhead": 0, "bytesAhead": 0, "floorBytes": 268435456, "filesWaiting": 2})");
    // The expected message comes from the same function that words the account, so this comparison
    // alone would not notice a wrong wording. The check of its beginning below pins the text
    // itself.
    expected["message"] = passedOverVersionsText(account);
    EXPECT_EQ(result({"status", "get"})["stagingPassedOver"], expected);
    EXPECT_TRUE(expected["message"].get<std::string>().starts_with("New versions are being passed over"))
        << "while files wait, status says so";

    // 300 s after the first time, so 08:05:00Z. `filesWaiting` stays at 2, so `resumedAt` is what
    // changes the message.
    account.resumedAt = Date(1'800'000'300);
    record.save(account);
    const auto resumed = result({"status", "get"})["stagingPassedOver"];
    EXPECT_EQ(resumed["resumedAt"], "2027-01-15T08:05:00Z");
    EXPECT_NE(resumed["message"].get<std::string>().find("copying went on at 2027-01-15T08:05:00Z"),
              std::string::npos)
        << resumed.dump();
}

// Calls the guard directly rather than through a deletion, so each row shows only which processes
// it counts as a foreground window.
TEST_F(CLIQueryCasesTest, TheGuardCountsOnlyWindowsOfThisUserAndStorageRoot) {
    // Stored for the first two broker rows. The second of them lists pid 701 while 700 is
    // recorded, so there the process must be passed over for its argument, not for a matching pid.
    ServiceState hiddenBroker;
    hiddenBroker.brokerMode = BrokerMode::hidden;
    hiddenBroker.brokerPID = 700;
    // An empty `foregroundPID` means that the guard lets the command through, and a value is the
    // pid it must name when it refuses.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        ServiceState state;
        std::optional<std::int64_t> foregroundPID;
    };
    // Pid 706 has no environment entry and is counted, while 703 beside it names another root and
    // is not. In the last row 905 is listed before 903, yet 903 is expected, so the first entry of
    // the list is not simply taken.
    const std::vector<Case> cases{
        {"this process", [&] { runApp(ownPID); }, {}, std::nullopt},
        {"the recorded hidden broker", [&] { runApp(700, {"--inkvault-broker-hidden"}); }, hiddenBroker,
         std::nullopt},
        {"a hidden broker that has not recorded itself yet",
         [&] { runApp(701, {"--inkvault-broker-hidden"}); }, hiddenBroker, std::nullopt},
        {"a window of another storage root",
         [&] {
             runApp(703);
             // The process runs the same program, so the storage root in its environment is what
             // sets it apart.
             processes.environments[703] = {{"INKVAULT_STORAGE_ROOT", (root.folder / "other").string()}};
         },
         {},
         std::nullopt},
        {"another user's window",
         [&] {
             runApp(704);
             // Any user id other than that of the test process will do.
             processes.users[704] = ::getuid() + 1;
         },
         {},
         std::nullopt},
        {"a window of this root beside them",
         [&] {
             runApp(703);
             processes.environments[703] = {{"INKVAULT_STORAGE_ROOT", (root.folder / "other").string()}};
             // The window of the other root is listed first, so the guard has to go on past it to
             // find this one.
             runApp(706);
         },
         {},
         706},
        {"a command-line run",
         [&] {
             // A command line runs the same executable as a window. Its `--inkvault-cli` argument
             // keeps it from being counted.
             runApp(702, {"--inkvault-cli", "status", "get"});
         },
         {},
         std::nullopt},
        {"two windows", [&] { runApp(905), runApp(903); }, {}, 903},
    };
    for (const auto& [name, arrange, state, foregroundPID] : cases) {
        SCOPED_TRACE(name);
        // All three tables are emptied, as pid 703 is used in two rows and settings left from one
        // row would carry over to the next.
        processes.listed.clear();
        processes.environments.clear();
        processes.users.clear();
        arrange();
        // Rows with `{}` store a default state, which also replaces the hidden broker recorded by
        // earlier rows.
        seed.serviceState(state);
        // Made after the processes and the state are in place, and afresh for each row.
        const testing::CoreRun run(root.container, processes, root.clock, ownPID);
        if (!foregroundPID) {
            EXPECT_NO_THROW(run.context.ensureNoForegroundApp("history.delete"));
            continue;
        }
        try {
            run.context.ensureNoForegroundApp("history.delete");
            ADD_FAILURE() << "not refused";
        } catch (const CLIError& error) {
            EXPECT_EQ(error.code(), "busy_foreground_app");
            EXPECT_EQ(error.message(), "A foreground Quillstash app instance is already running.");
            EXPECT_EQ(error.exitCode(), CLIExitCode::busy);
            // Detail values are strings, so the pid is compared in its decimal form.
            EXPECT_EQ(error.details(),
                      (CLIError::Details{{"command", "history.delete"},
                                         {"foregroundPID", std::to_string(*foregroundPID)}}));
            // Stops the test here if there is no advice, since the next lines dereference it.
            ASSERT_TRUE(error.agent().has_value());
            EXPECT_EQ(error.agent()->retryAfterSeconds, 5);
            EXPECT_EQ(error.agent()->suggestedCommands, (std::vector<std::string>{"app foreground-status"}));
        }
    }
}

// All three obstacles are there at first: no bundle, an open window and an unknown history. Taking
// them away one at a time shows the order in which they are checked.
TEST_F(CLIQueryCasesTest, HistoryDeleteChecksTheBundleThenTheGuardBeforeTheLookup) {
    const std::string unknown = seed.nextID().uuidString();
    // Listed without arguments, so it counts as a foreground window.
    runApp(900);
    bundledAppLaunch = false;
    EXPECT_EQ(dispatchError(*this, {"history", "delete", "--history-id", unknown, "--force"}).code(),
              "bundled_app_required");
    bundledAppLaunch = true;
    EXPECT_EQ(dispatchError(*this, {"history", "delete", "--history-id", unknown, "--force"}).code(),
              "busy_foreground_app");
    // With the window gone, the lookup is reached and the unknown identifier is finally reported.
    processes.listed.clear();
    const auto error = dispatchError(*this, {"history", "delete", "--history-id", unknown, "--force"});
    EXPECT_EQ(error.code(), "history_not_found");
    // Error details spell the key `historyId`, whereas the JSON answers use `historyID`.
    EXPECT_EQ(error.details().at("historyId"), unknown);
}

TEST_F(CLIQueryCasesTest, HistoryDeleteRemovesTheHistoryAndCountsOnlyBlobsNoOtherSnapshotUses) {
    // This history outlives every deletion below, and its snapshot keeps the "shared" content in
    // use.
    const auto kept = seed.history({.title = "Kept"});
    seed.snapshot({.historyID = kept.id, .sourceID = sourceID, .content = "shared"});
    struct Case {
        std::vector<std::string> contents;
        std::int64_t orphaned;
        std::string event;
    };
    // Traced for the last row: three snapshots go, so the event says 3. Two of them have the
    // content "own", which counts as one blob and is used by nothing else afterwards. "shared" is
    // still used by the kept history, so the orphaned count is 1.
    for (const auto& [contents, orphaned, event] : std::vector<Case>{
             {{}, 0, "Deleted Budget and its 0 snapshots."},
             {{"own"}, 1, "Deleted Budget and its 1 snapshot."},
             {{"own", "own", "shared"}, 1, "Deleted Budget and its 3 snapshots."},
         }) {
        const auto history = seed.history({.title = "Budget"});
        // Counts up with each snapshot, so their acceptance times differ.
        double at = 10;
        for (const auto& content : contents) {
            seed.snapshot(
                {.historyID = history.id, .sourceID = sourceID, .acceptedAt = at++, .content = content});
        }
        const auto deleted =
            result({"history", "delete", "--history-id", history.id.uuidString(), "--force"});
        // Compared as a whole, so an extra or missing key fails too. The number of snapshots is
        // not in this message but in the recorded event.
        EXPECT_EQ(deleted, (nlohmann::json{{"action", "history.delete"},
                                           {"historyID", history.id.uuidString()},
                                           {"title", "Budget"},
                                           {"orphanedBlobCount", orphaned},
                                           {"message", "Deleted Budget."}}));
        // Only the newest event is fetched, because each pass of the loop adds one.
        const auto events = root.container->healthEventRepository().recentEvents(1);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].eventType, "history_deleted");
        EXPECT_EQ(events[0].message, event);
        // The event concerns a history, so it names no source although the snapshots had one.
        EXPECT_EQ(events[0].sourceID, std::nullopt);
        // Just the kept history is left after each pass, so nothing of a deleted one reaches the
        // next.
        const auto histories = root.container->historyRepository().listHistories();
        ASSERT_EQ(histories.size(), 1U);
        EXPECT_EQ(histories[0].history.id, kept.id);
    }
}

// Lists.

TEST_F(CLIQueryCasesTest, StagedCandidatesMergeByTimeThenIdentifierAndTheLimitComesAfter) {
    // Seeded latest first and with four different statuses, so neither the order of seeding nor a
    // grouping by status could give the expected list.
    const auto late =
        seed.stagedCandidate({.sourceID = sourceID, .status = StagedCandidateStatus::copying, .stagedAt = 9});
    // Shares time 5 with the next candidate and is seeded before it, so only the identifier can
    // put A ahead of B.
    const auto tieB = seed.stagedCandidate({.id = *UUID::fromString("BBBBBBBB-0000-4000-8000-000000000000"),
                                            .sourceID = sourceID,
                                            .status = StagedCandidateStatus::staged,
                                            .stagedAt = 5});
    const auto tieA = seed.stagedCandidate({.id = *UUID::fromString("AAAAAAAA-0000-4000-8000-000000000000"),
                                            .sourceID = sourceID,
                                            .status = StagedCandidateStatus::failed,
                                            .stagedAt = 5});
    const auto early = seed.stagedCandidate(
        {.sourceID = sourceID, .status = StagedCandidateStatus::ingested, .stagedAt = 1});

    const auto all = result({"admin", "staged-candidates"});
    EXPECT_EQ(ids(all["items"]), (std::vector<std::string>{early.id.uuidString(), tieA.id.uuidString(),
                                                           tieB.id.uuidString(), late.id.uuidString()}));
    // The stored path is relative to the staging directory, and the answer gives it in full.
    EXPECT_EQ(all["items"][0]["stagedPath"],
              (root.paths.stagingDirectory() / early.stagedRelativePath).string());
    // The limit cuts the merged list. Each status has a single candidate here, so a limit of 2
    // applied to each status on its own would let all four through.
    EXPECT_EQ(ids(result({"admin", "staged-candidates", "--limit", "2"})["items"]),
              (std::vector<std::string>{early.id.uuidString(), tieA.id.uuidString()}));
    // The status filter comes before the limit: this candidate is third in the full list, yet a
    // limit of 1 still finds it.
    EXPECT_EQ(ids(result({"admin", "staged-candidates", "--status", "staged", "--limit", "1"})["items"]),
              std::vector<std::string>{tieB.id.uuidString()});
    // A valid status with no candidates gives an empty list, not an error.
    EXPECT_EQ(result({"admin", "staged-candidates", "--status", "ingesting"})["items"],
              nlohmann::json::array());
}

TEST_F(CLIQueryCasesTest, ProtectedActionsOldestFirstWithOnlyTheIdentifiersTheyName) {
    // Seeded first although it is the newer one, so the list has to be sorted by creation time.
    const auto newer = seed.request({.sourceID = sourceID, .createdAt = 2});
    const auto older = seed.request({.kind = ProtectedActionKind::cleanupArtifact,
                                     .cleanupRecordID = seed.nextID(),
                                     .status = ProtectedActionStatus::failed,
                                     .createdAt = 1,
                                     .errorMessage = "Gone."});
    const auto items = result({"admin", "protected-actions"})["items"];
    EXPECT_EQ(ids(items), (std::vector<std::string>{older.id.uuidString(), newer.id.uuidString()}));
    EXPECT_EQ(items[1]["kind"], "scanSource");
    // Identifiers the request does not have are left out rather than given as null.
    EXPECT_FALSE(items[1].contains("snapshotID"));
    EXPECT_FALSE(items[1].contains("recoveryOperationID"));
    EXPECT_FALSE(items[1].contains("cleanupRecordID"));
    // The newer request was seeded without a status and is found as queued, while the failed one
    // is filtered out.
    EXPECT_EQ(ids(result({"admin", "protected-actions", "--status", "queued"})["items"]),
              std::vector<std::string>{newer.id.uuidString()});
}

TEST_F(CLIQueryCasesTest, HistoryAndSnapshotListsKeepTheRepositoryOrder) {
    // First by title and first seeded, yet expected last, because it has no snapshot.
    const auto empty = seed.history({.title = "Aardvark"});
    const auto older = seed.history({.title = "Older"});
    const auto newer = seed.history({.title = "Newer"});
    seed.snapshot({.historyID = older.id, .sourceID = sourceID, .acceptedAt = 1, .content = "o"});
    const auto first =
        seed.snapshot({.historyID = newer.id, .sourceID = sourceID, .acceptedAt = 2, .content = "n1"});
    const auto second =
        seed.snapshot({.historyID = newer.id, .sourceID = sourceID, .acceptedAt = 3, .content = "n2"});

    // The history with the latest accepted snapshot comes first: 3 for "Newer", then 1 for
    // "Older", then the one with none.
    const auto histories = result({"history", "list"})["items"];
    EXPECT_EQ(ids(histories), (std::vector<std::string>{newer.id.uuidString(), older.id.uuidString(),
                                                        empty.id.uuidString()}));
    EXPECT_EQ(histories[2]["snapshotCount"], 0);
    // Getting one history must give exactly the object that the listing shows for it.
    EXPECT_EQ(result({"history", "get", "--history-id", empty.id.uuidString()}), histories[2]);

    EXPECT_EQ(ids(result({"snapshot", "list", "--history-id", newer.id.uuidString()})["items"]),
              (std::vector<std::string>{second.id.uuidString(), first.id.uuidString()}));
    // A known history without snapshots gives an empty list, in contrast to the unknown one below,
    // which is an error.
    EXPECT_EQ(result({"snapshot", "list", "--history-id", empty.id.uuidString()})["items"],
              nlohmann::json::array());
    const auto unknown = seed.nextID().uuidString();
    // `command` is a C string, so it is compared through `std::string` to compare the text and not
    // the pointers. "get" becomes `history get`, and "list" becomes `snapshot list`.
    for (const auto& command : {"get", "list"}) {
        const auto error = dispatchError(*this, {command == std::string("get") ? "history" : "snapshot",
                                                 command, "--history-id", unknown});
        EXPECT_EQ(error.code(), "history_not_found");
        EXPECT_EQ(error.details(), (CLIError::Details{{"historyId", unknown}}));
    }
}

TEST_F(CLIQueryCasesTest, CommandsOnOneHistoryLookItUpWithoutTheListing) {
    const auto history = seed.history({.title = "Letter"});
    const auto snapshot = seed.snapshot({.historyID = history.id, .sourceID = sourceID, .content = "text"});
    // Read before the hook is set, since the list command itself needs the whole listing.
    const auto listed = result({"history", "list"})["items"].at(0);
    // From here on, any command that reads all histories to find one fails with this exception.
    hook = [](std::string_view operation) {
        if (operation == "listHistories") {
            throw std::runtime_error("the whole listing was read");
        }
    };
    const auto id = history.id.uuidString();
    EXPECT_EQ(result({"history", "get", "--history-id", id}), listed);
    EXPECT_EQ(ids(result({"snapshot", "list", "--history-id", id})["items"]),
              (std::vector<std::string>{snapshot.id.uuidString()}));
    EXPECT_EQ(result({"snapshot", "preview", "--history-id", id, "--snapshot-id", snapshot.id.uuidString(),
                      "--mode", "full"})["snapshotID"],
              snapshot.id.uuidString());
    const auto unknown = seed.nextID().uuidString();
    // The lookups that fail must do without the listing too. In the preview row the snapshot
    // identifier is really that of a history, which does not matter because the unknown history is
    // reported first.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"history", "get", "--history-id", unknown},
             {"snapshot", "list", "--history-id", unknown},
             {"snapshot", "preview", "--history-id", unknown, "--snapshot-id", id, "--mode", "full"}}) {
        EXPECT_EQ(dispatchError(*this, words).code(), "history_not_found") << words[1];
    }
}

TEST_F(CLIQueryCasesTest, EventsListTakesTheNewestUpToItsLimit) {
    for (int index = 0; index < 10; ++index) {
        // Only the newest event is a warning, so its severity is enough to recognize it at the
        // head of the list.
        seed.event({.severity = index == 9 ? HealthSeverity::warning : HealthSeverity::info,
                    .createdAt = static_cast<double>(index)});
    }
    const auto five = result({"events", "list", "--limit", "5"})["items"];
    // Stops the test before `five[0]` is read from a list that might be empty.
    ASSERT_EQ(five.size(), 5U);
    EXPECT_EQ(five[0]["severity"], "warning");
    // A limit above the number of events gives all ten.
    EXPECT_EQ(result({"events", "list", "--limit", "50"})["items"].size(), 10U);
}

TEST_F(CLIQueryCasesTest, SnapshotOperationsListTheTwentyMostRecentlyUpdated) {
    const auto history = seed.history();
    const auto snapshot = seed.snapshot({.historyID = history.id, .sourceID = sourceID});
    // An existing snapshot without operations gives an empty array, while an unknown one, at the
    // end of this test, is an error.
    EXPECT_EQ(
        result({"snapshot", "operations", "--snapshot-id", snapshot.id.uuidString()}),
        (nlohmann::json{{"snapshotID", snapshot.id.uuidString()}, {"operations", nlohmann::json::array()}}));
    std::vector<std::string> expected;
    for (int index = 0; index < 25; ++index) {
        // All are created at time 0, so only the update time can order them.
        const auto operation = seed.operation({.snapshotID = snapshot.id,
                                               .sourceID = sourceID,
                                               .createdAt = 0,
                                               .updatedAt = static_cast<double>(index)});
        // Of 25 operations, indexes 5 to 24 are the twenty most recently updated, put newest first
        // by inserting at the front.
        if (index >= 5) {
            expected.insert(expected.begin(), operation.id.uuidString());
        }
    }
    const auto listed = result({"snapshot", "operations", "--snapshot-id", snapshot.id.uuidString()});
    EXPECT_EQ(ids(listed["operations"]), expected);
    EXPECT_FALSE(listed["operations"][0].contains("artifactPath"));
    const auto unknown = seed.nextID().uuidString();
    EXPECT_EQ(dispatchError(*this, {"snapshot", "operations", "--snapshot-id", unknown}).details(),
              (CLIError::Details{{"snapshotId", unknown}}));
}

TEST_F(CLIQueryCasesTest, ServiceStateShowsTheStoredAndTheEvaluatedState) {
    // The stored state says "monitoring" and the live evaluation says "paused", so the answer
    // shows whether the two are kept apart.
    ServiceState stored;
    stored.aggregateStatus = AggregateMonitoringStatus::monitoring;
    stored.brokerLastHeartbeatAt = root.clock.now() - 60;
    seed.serviceState(stored);
    // Changes the live registration only. The persisted half below still says "notRegistered".
    root.manager->state = HelperRegistrationState::enabled;
    const auto state = result({"admin", "service-state"});
    EXPECT_EQ(state["persisted"]["aggregateStatus"], "monitoring");
    EXPECT_EQ(state["persisted"]["helperRegistrationState"], "notRegistered");
    EXPECT_EQ(state["persisted"]["brokerHeartbeatAgeSeconds"], 60);
    EXPECT_EQ(state["evaluated"]["helperRegistrationState"], "enabled");
    // Monitoring is not switched on in this test, and the stored "monitoring" does not carry over
    // into the evaluation.
    EXPECT_EQ(state["evaluated"]["aggregateStatus"], "paused");
}

TEST_F(CLIQueryCasesTest, MaintenanceStatsOfAStoreThatWasNeverMaintained) {
    const auto stats = result({"maintenance", "stats"});
    // Times of work that has not happened are left out, whereas counts are given as 0.
    EXPECT_FALSE(stats.contains("lastMaintenanceAt"));
    EXPECT_FALSE(stats.contains("lastBlobCompactionAt"));
    EXPECT_EQ(stats["blobCount"], 0);
    EXPECT_EQ(stats["captureAttemptCount"], 0);
}

// The snapshot preview.

class CLISnapshotPreviewTest : public CLIQueryCasesTest {
  protected:
    // Members are initialized in the order they are declared, so the history must stay above the
    // snapshots, which use its identifier.
    DocumentHistory history = seed.history({.title = "Letter"});
    // The three snapshots differ in content and are accepted at 1, 2 and 3, which makes `middle`
    // the next older one of `newest`. No preview text is stored for them here, so each test seeds
    // what it needs.
    SnapshotRecord oldest =
        seed.snapshot({.historyID = history.id, .sourceID = sourceID, .acceptedAt = 1, .content = "1"});
    SnapshotRecord middle =
        seed.snapshot({.historyID = history.id, .sourceID = sourceID, .acceptedAt = 2, .content = "2"});
    SnapshotRecord newest =
        seed.snapshot({.historyID = history.id, .sourceID = sourceID, .acceptedAt = 3, .content = "3"});

    // Asks within `history`, so it suits only snapshots of that history.
    nlohmann::json preview(const SnapshotRecord& snapshot, const std::string& mode) {
        return result({"snapshot", "preview", "--history-id", history.id.uuidString(), "--snapshot-id",
                       snapshot.id.uuidString(), "--mode", mode});
    }
};

TEST_F(CLISnapshotPreviewTest, TheHistoryIsLookedUpBeforeTheSnapshot) {
    const auto unknownHistory = seed.nextID().uuidString();
    const auto unknownSnapshot = seed.nextID().uuidString();
    // Both identifiers are unknown, and the error names the history alone.
    auto error = dispatchError(
        *this, {"snapshot", "preview", "--history-id", unknownHistory, "--snapshot-id", unknownSnapshot});
    EXPECT_EQ(error.code(), "history_not_found");
    EXPECT_EQ(error.details(), (CLIError::Details{{"historyId", unknownHistory}}));

    error = dispatchError(*this, {"snapshot", "preview", "--history-id", history.id.uuidString(),
                                  "--snapshot-id", unknownSnapshot});
    EXPECT_EQ(error.code(), "snapshot_not_found");
    EXPECT_EQ(error.exitCode(), CLIExitCode::notFound);

    const auto other = seed.history({.title = "Other"});
    // This snapshot exists but belongs to another history, so the answer must be a mismatch and
    // not "not found".
    const auto foreign = seed.snapshot({.historyID = other.id, .sourceID = sourceID, .content = "foreign"});
    // Tried with a history that has snapshots and with one that has none, as an empty history must
    // not turn the mismatch into another error.
    for (const auto& historyID : {history.id, seed.history({.title = "Empty"}).id}) {
        error = dispatchError(*this, {"snapshot", "preview", "--history-id", historyID.uuidString(),
                                      "--snapshot-id", foreign.id.uuidString()});
        EXPECT_EQ(error.code(), "snapshot_history_mismatch");
        // A mismatch counts as wrong usage, unlike the unknown snapshot above, which exits as not
        // found.
        EXPECT_EQ(error.exitCode(), CLIExitCode::usage);
        EXPECT_EQ(error.details(), (CLIError::Details{{"historyId", historyID.uuidString()},
                                                      {"snapshotId", foreign.id.uuidString()}}));
    }
}

TEST_F(CLISnapshotPreviewTest, ChangesCompareWithTheNextOlderSnapshot) {
    // Only the two snapshots to be compared get a text. The oldest has none, so a comparison with
    // it could not give the lines expected below.
    seed.preview({.snapshotID = middle.id, .plainText = "Dear Sir\nOld line"});
    seed.preview({.snapshotID = newest.id, .plainText = "Dear Sir\nNew line"});
    const auto changes = preview(newest, "changes");
    EXPECT_EQ(changes["resolvedMode"], "Text changes from previous snapshot");
    EXPECT_EQ(changes["availability"], "available");
    EXPECT_EQ(changes["requestedMode"], "changes");
    EXPECT_EQ(changes["previewKind"], "text");
    EXPECT_EQ(changes["sourceFormat"], "docx");
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& line : changes["lines"]) {
        lines.emplace_back(line["kind"], line["text"]);
    }
    // The shared line "Dear Sir" is not among the changes, and the added line comes before the one
    // it replaces.
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{{"added", "New line"},
                                                                       {"removed", "Old line"}}));

    // The same snapshot in full mode gives its own two lines, without a comparison and therefore
    // without a notice.
    const auto full = preview(newest, "full");
    EXPECT_EQ(full["resolvedMode"], "Stored snapshot text");
    EXPECT_EQ(full["lines"].size(), 2U);
    EXPECT_FALSE(full.contains("notice"));
}

TEST_F(CLISnapshotPreviewTest, TheOldestSnapshotShowsItsStoredTextAndAPendingOneHasNoKind) {
    seed.preview({.snapshotID = oldest.id, .plainText = "Only text"});
    // Changes are asked for, but there is no older snapshot to compare with, so the stored text is
    // shown and the notice says why.
    const auto first = preview(oldest, "changes");
    EXPECT_EQ(first["resolvedMode"], "Stored snapshot text");
    EXPECT_EQ(first["notice"],
              "First snapshot in this history, so Quillstash is showing the stored text preview.");
    EXPECT_EQ(first["lines"], nlohmann::json::parse(R"([{"kind":"plain","text":"Only text"}])"));

    // No text was seeded for this snapshot. The whole object is compared, which also shows that
    // `previewKind` and `sourceFormat` are left out while the preview is pending.
    const auto pending = preview(newest, "changes");
    EXPECT_EQ(pending,
              (nlohmann::json{{"historyID", history.id.uuidString()},
                              {"snapshotID", newest.id.uuidString()},
                              {"requestedMode", "changes"},
                              {"resolvedMode", "Stored snapshot text"},
                              {"availability", "pending"},
                              {"notice", "Preview is still being prepared by the background monitor."},
                              {"lines", nlohmann::json::array()}}));
}

}  // namespace
}  // namespace inkvault
