// The command line and a metadata database that is gone: missing beside stored blobs (every command
// fails clearly, the doctor still reports), or removed or replaced under a running process of the
// system (the status and the doctor name it).
#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "InkvaultApp/cli/CLIDispatcher.hpp"
#include "InkvaultApp/cli/CLIDoctor.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIMetadataDatabaseState.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultApp/cli/CLIRunner.hpp"
#include "InkvaultApp/cli/CLIStatusSnapshot.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/UserHome.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

/// A storage root whose blob store holds one blob and which has no database.
struct RootWithoutDatabase {
    // Writes a blob but opens no store, which leaves the state under test: stored content with no
    // database beside it. The members are already initialised when this body runs, so paths can be
    // used.
    RootWithoutDatabase() {
        paths.prepareDirectories(FileManager::defaultManager());
        testing::writeFile(paths.blobsDirectory() / "ab" / std::string(64, 'a'), "captured");
    }

    // Throws MetadataDatabaseUnavailableError while the blob has no database beside it. Every call
    // makes a new container, so no state is shared between runs except the folder, the clock, the
    // UUID source and the manager.
    std::shared_ptr<InkvaultContainer> makeContainer() {
        return std::make_shared<InkvaultContainer>(paths, manager, clock, uuids);
    }

    /// Runs the words as the program does, with containers over this root.
    CLIInvocationResult run(const std::vector<std::string>& words) {
        // The program name comes first, as in a real argument list, then the switch that selects
        // the command line.
        std::vector<std::string> arguments{"InkvaultApp", "--inkvault-cli"};
        arguments.insert(arguments.end(), words.begin(), words.end());
        const ApplicationBundle bundle(folder / "Tool", folder / "Tool/Tool", {});
        // The callback ignores the container factory it is handed and passes makeContainer
        // instead, so the command works on this temporary root while the parsing and the envelopes
        // stay those of runCLIInvocation.
        return runCLIInvocation(
            arguments, {}, false, bundle, true,
            [this](const CLIInvocation& invocation, const ApplicationBundle& given, bool bundled,
                   const CLIContainerFactory&, std::stop_token stopToken, const CLILineWriter& streamOutput) {
                return executeCLICommand(
                    invocation, given, bundled, [this] { return makeContainer(); }, std::move(stopToken),
                    streamOutput);
            });
    }

    // Declared first because the variables and paths below are built from it. Members are
    // destroyed in reverse order, so it also outlives them.
    testing::TemporaryDirectory folder;
    // The doctor asks the default login-item manager, which reads these.
    testing::ScopedEnvironmentVariable home{"HOME", (folder / "home").string()};
    testing::ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (folder / "config").string()};
    StoragePaths paths{folder / "Inkvault"};
    ManualClock clock{Date(1'800'000'000)};
    SequentialUUIDSource uuids;
    std::shared_ptr<testing::FixedServiceManager> manager = std::make_shared<testing::FixedServiceManager>();
};

// Runs two commands over the same broken root. An ordinary command turns the container's exception
// into a failure envelope, while the doctor succeeds and carries the same message as a finding.
TEST(CLIMissingDatabaseTest, CommandsFailWithTheDatabaseErrorAndTheDoctorReportsIt) {
    RootWithoutDatabase root;

    const auto status = root.run({"status", "get"});
    EXPECT_EQ(status.exitCode, CLIExitCode::failed);
    const auto failure = nlohmann::json::parse(status.stdout);
    EXPECT_EQ(failure["command"], "status.get");
    EXPECT_EQ(failure["error"]["code"], "metadata_database_missing");
    // The whole object is compared, so an extra or missing key fails. The count is the string "1",
    // not a number, and comes from the single blob written by the constructor.
    EXPECT_EQ(failure["error"]["details"],
              (nlohmann::json{{"command", "status.get"},
                              {"databasePath", root.paths.metadataDatabaseURL().string()},
                              {"problem", "missing"},
                              {"blobFileCount", "1"}}));
    EXPECT_EQ(failure["error"]["agent"]["canRetry"], false);
    EXPECT_EQ(failure["error"]["agent"]["reason"], "metadata_database_missing");
    // Makes the container directly to obtain the exception's own text, so the wording is not
    // repeated here and the envelope is held to whatever the exception says.
    try {
        (void)root.makeContainer();
        ADD_FAILURE() << "a container was made";
    } catch (const MetadataDatabaseUnavailableError& error) {
        EXPECT_EQ(failure["error"]["message"], error.message())
            << "the message says what was found and what to do";
    }

    const auto doctor = root.run({"doctor", "run"});
    // Stops the test on failure, since the lines below read a result that a failure envelope would
    // not have.
    ASSERT_EQ(doctor.exitCode, CLIExitCode::success) << doctor.stdout;
    const auto result = nlohmann::json::parse(doctor.stdout)["result"];
    EXPECT_EQ(result["storage"]["root"], root.paths.rootDirectory().string());
    // The sections read from the database keep their keys, and are named as unknown.
    EXPECT_EQ(result["sources"]["total"], 0);
    EXPECT_EQ(result["recentEvents"], nlohmann::json::array());
    EXPECT_FALSE(result["broker"].contains("lockID"));
    // Array comparison depends on order, so the names must come out in this alphabetical sequence.
    // They tell a reader that the zero total and the empty event list above mean unknown, not
    // none.
    EXPECT_EQ(result["unknownSections"],
              nlohmann::json::array({"app.hiddenBrokerPID", "app.hiddenBrokerRunning", "broker",
                                     "helper.serviceState", "processes.hiddenBrokerPID", "recentEvents",
                                     "sources"}));
    // Only the last position is pinned. Other findings may come before it, depending on what else
    // the doctor notices about this root.
    std::vector<std::string> codes;
    for (const auto& finding : result["findings"]) {
        codes.push_back(finding["code"]);
    }
    EXPECT_EQ(codes.back(), "metadata_database_missing");
    EXPECT_EQ(result["findings"].back()["severity"], "error");
    // Ties the doctor to the text that the failed status command gave, so the two cannot drift
    // apart.
    EXPECT_EQ(result["findings"].back()["message"], failure["error"]["message"]);
    // Checked after both commands and the direct attempt: opening an empty database would hide the
    // loss from later runs.
    EXPECT_FALSE(std::filesystem::exists(root.paths.metadataDatabaseURL())) << "the doctor made no database";
}

// Needs a second real process, because the condition is about a file that another process still
// holds open. The child opens the database, the parent reports once, swaps the file, reports again
// and then lets the child go.
TEST(CLIDetachedDatabaseTest, ADatabaseReplacedUnderARunningHelperShowsInTheStatusAndTheDoctor) {
    testing::TemporaryDirectory folder;
    const StoragePaths paths(folder / "Inkvault");
    paths.prepareDirectories(FileManager::defaultManager());
    // A helper of the bundle: another process with the database open.
    const auto helperExecutable = folder / "InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    testing::writeFile(folder / "InkvaultMonitor.app/Contents/Info.json",
                       R"({"CFBundleIdentifier":"dev.inkvault.monitor"})");
    // The store is opened before the pid is sent, so receiving the pid tells the parent that the
    // database is open. The child then blocks on receive, which keeps its store alive through both
    // reports. Forking before the parent opens a container also means that the child inherits no
    // handle of the parent's on the database.
    testing::ForkedChild helper([&](const testing::ForkedChild::Channel& channel) {
        MetadataStore store(paths.metadataDatabaseURL(), nullptr);
        channel.send(std::to_string(::getpid()));
        return channel.receive() == "done" ? 0 : 1;
    });
    const auto pidText = helper.channel().receive();
    // The text is dereferenced next, so a child that ended without sending anything has to stop
    // the test here.
    ASSERT_TRUE(pidText.has_value());
    const pid_t helperPID = std::stoi(*pidText);
    // The pid is real, so its open files can be examined, but the executable path and environment
    // are made up: the child is really this test program and would not be taken for the helper.
    testing::FakeProcessTable table;
    table.listed = {
        RunningProcess{helperPID, helperExecutable.string(), {helperExecutable.string()}, {}, false}};
    // Links the process to this storage root; the lock-holder test below shows that a process of
    // another root is not counted as one of its own.
    table.environments[helperPID] = {{"INKVAULT_STORAGE_ROOT", paths.rootDirectory().string()}};

    ManualClock clock{Date(1'800'000'000)};
    SequentialUUIDSource uuids;
    const auto manager = std::make_shared<testing::FixedServiceManager>();
    const ApplicationBundle bundle(folder / "Tool", folder / "Tool/Tool", {});
    // Builds everything anew on each call, so the second report opens the file that the path names
    // by then. The container is local and gone before the rename, which leaves the child as the
    // process holding the old file.
    const auto report = [&] {
        auto container = std::make_shared<InkvaultContainer>(paths, manager, clock, uuids);
        ContainerCore core(container);
        const CLIRunEnvironment environment(container->storagePaths(), table, clock);
        const auto context = CLIRunContext::over(core, environment);
        return std::pair{buildStatusSnapshot(context, bundle), buildDoctorResult(context, bundle)};
    };
    const auto hasDetachedFinding = [](const CLIDoctorResult& doctor) {
        return std::any_of(doctor.findings.begin(), doctor.findings.end(),
                           [](const auto& finding) { return finding.code == "metadata_database_detached"; });
    };

    // While the helper has the database the path names, nothing is said.
    auto [status, doctor] = report();
    EXPECT_EQ(status.detachedDatabasePIDs, std::nullopt);
    // With nothing to report, the key is left out of the JSON altogether rather than written as
    // null.
    EXPECT_EQ(nlohmann::json::parse(writeJSONEnvelope(status, false)).count("detachedDatabasePIDs"), 0u);
    EXPECT_FALSE(hasDetachedFinding(doctor));

    // Another file takes its place (a database put back from a backup, say).
    const auto restored = folder / "restored.sqlite";
    { MetadataStore other(restored, nullptr); }
    // Renaming replaces the directory entry but leaves the old file alive for whoever has it open.
    // From here on the child's database and the one at the path are different files.
    std::filesystem::rename(restored, paths.metadataDatabaseURL());

    // Assigns through the structured bindings into the pair from the first report, so both names
    // now hold the new results.
    std::tie(status, doctor) = report();
    // The exact vector also shows that a process is named once, even if it has several files of
    // the database open.
    EXPECT_EQ(status.detachedDatabasePIDs, std::vector<std::int64_t>{helperPID});
    // Has to stop the test when false: a match proves that the list is not empty, which back()
    // below relies on.
    ASSERT_TRUE(hasDetachedFinding(doctor));
    const auto& finding = doctor.findings.back();
    EXPECT_EQ(finding.code, "metadata_database_detached");
    EXPECT_EQ(finding.severity, "error");
    EXPECT_NE(finding.message.find("pid " + std::to_string(helperPID)), std::string::npos) << finding.message;

    // Releases the child only after both reports. Its exit status of 0 confirms that it was still
    // waiting and received this word, not the end of the channel.
    helper.channel().send("done");
    EXPECT_EQ(helper.wait(), 0);
}

// Checks the wording for the process that holds the database lock. A process gets a role only when
// its executable is one of the application's and its environment names this storage root;
// otherwise it is "another process" with its pid and path. No file or process has to exist for
// this, as the fake table supplies everything.
TEST(CLIDatabaseLockHolderTest, AHolderIsNamedWithItsRoleWhenItIsOneOfTheRootsOwnProcesses) {
    testing::TemporaryDirectory folder;
    const StoragePaths paths(folder / "Inkvault");
    paths.prepareDirectories(FileManager::defaultManager());
    const std::string app = "/opt/Quill/InkvaultApp.app/Contents/MacOS/InkvaultApp";
    const std::string helper =
        "/opt/Quill/InkvaultApp.app/Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/"
        "InkvaultMonitor";
    // Being constexpr, it can be read in the lambda below without a capture. The expected texts
    // spell it out as 812, so a change here must be made there as well.
    constexpr pid_t holder = 812;
    const auto running = [](const std::string& executable, std::vector<std::string> arguments) {
        RunningProcess process;
        process.pid = holder;
        process.executablePath = executable;
        process.arguments = std::move(arguments);
        return process;
    };
    struct Case {
        const char* name;
        RunningProcess process;
        Environment environment;
        // Set only for a process of a different user; left empty, no owner is entered in the table
        // and the expected text names none.
        std::optional<uid_t> user;
        std::string text;
    };
    // One above the current uid is certain to differ from it, though this machine may have no
    // account with that number.
    const uid_t otherUserID = ::getuid() + 1;
    const auto otherUserName = userDatabaseName(otherUserID);
    // Follows the machine's user database: uid 1001 with the name "guest" gives "guest (uid
    // 1001)", and without a name just "(uid 1001)".
    const std::string otherUser =
        (otherUserName ? *otherUserName + " " : std::string()) + "(uid " + std::to_string(otherUserID) + ")";
    const Environment ofThisRoot{{"INKVAULT_STORAGE_ROOT", paths.rootDirectory().string()}};
    const Environment ofAnotherRoot{{"INKVAULT_STORAGE_ROOT", (folder / "other").string()}};
    // The window, the hidden broker and the command-line run share one executable, so their
    // arguments decide the role. In the command-line row the selecting switch is dropped and only
    // the words after it are quoted. Linux appends " (deleted)" to the path of a running
    // executable whose file is gone; the role is still recognised and the suffix stays in the
    // text.
    const Case cases[] = {
        {"the helper",
         running(helper, {helper}),
         ofThisRoot,
         {},
         "a Quillstash process (the helper, pid 812, " + helper + ")"},
        {"the hidden broker",
         running(app, {app, "--inkvault-broker-hidden"}),
         ofThisRoot,
         {},
         "a Quillstash process (the hidden broker, pid 812, " + app + ")"},
        {"the window",
         running(app, {app}),
         ofThisRoot,
         {},
         "a Quillstash process (the window, pid 812, " + app + ")"},
        {"a command-line run, with its command as typed",
         running(app, {app, "--inkvault-cli", "source", "add", "--path", "/home/u/Word"}),
         ofThisRoot,
         {},
         "a Quillstash process (the command-line run \"source add --path /home/u/Word\", pid 812, " + app +
             ")"},
        {"the application replaced while it ran",
         running(app + " (deleted)", {app}),
         ofThisRoot,
         {},
         "a Quillstash process (the window, pid 812, " + app + " (deleted))"},
        {"the application of another storage root",
         running(app, {app}),
         ofAnotherRoot,
         {},
         "another process (pid 812, " + app + ")"},
        {"another program",
         running("/usr/bin/sqlite3", {"sqlite3"}),
         ofThisRoot,
         {},
         "another process (pid 812, /usr/bin/sqlite3)"},
        {"another user's program", running("/usr/bin/sqlite3", {"sqlite3"}), ofThisRoot, otherUserID,
         "another process (pid 812, /usr/bin/sqlite3, run by " + otherUser + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each row, so an owner or environment set for one cannot leak into the
        // next under the same pid.
        testing::FakeProcessTable table;
        table.listed = {c.process};
        table.environments[holder] = c.environment;
        if (c.user) {
            table.users[holder] = *c.user;
        }
        const CLIRunEnvironment environment(paths, table);
        EXPECT_EQ(databaseLockHolderText(DatabaseLockHolder{holder}, environment), c.text);
    }
    const testing::FakeProcessTable table;
    const CLIRunEnvironment environment(paths, table);
    // Linux gives no owning pid for such a lock, so a holder can be known to exist without a
    // process to describe.
    EXPECT_EQ(databaseLockHolderText(DatabaseLockHolder{std::nullopt}, environment), "another process")
        << "a lock of an open file description";
    // No holder found at all reads the same, for instance when the lock was released before it
    // could be looked up.
    EXPECT_EQ(databaseLockHolderText(std::nullopt, environment), "another process");
}

}  // namespace
}  // namespace inkvault
