// The source, service-control, maintenance and reveal commands of the bundle's executable, run as
// separate processes over a temporary storage root, home and XDG folders, with a stand-in
// `xdg-open` on PATH that notes its arguments: exit statuses, standard output byte for byte,
// standard error empty.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/seam/ContainerCore.hpp"
#include "InkvaultCore/service/HelperLoginItem.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "tests/cli/CLIProcessFixture.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using ::testing::IsEmpty;
using testing::ProcessOutcome;

// Each test gets fresh folders and talks to the store from two sides: commands run as processes
// with `environment`, while store() opens the same root inside the test to check or prepare what
// those processes read and write.
class CLIAdminExecutableTest : public ::testing::Test, protected testing::CLIProcessFixture {
  protected:
    // The folders come first because the opener script is written into `bin`. That folder leads
    // PATH, so the script is found before an `xdg-open` installed on the system.
    CLIAdminExecutableTest() {
        for (const auto* name : {"home", "data", "config", "system-data", "bin", "records", "watched"}) {
            std::filesystem::create_directories(folder / name);
        }
        // The script appends one line per argument, so the record grows over all the runs of a
        // test instead of showing just the last one.
        testing::writeFile(folder / "bin" / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$INKVAULT_TEST_RECORD/opened\"\n");
        // Without the execute bit the script could not be started from PATH.
        std::filesystem::permissions(folder / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        environment["PATH"] = (folder / "bin").string() + ":/usr/bin:/bin";
        environment["INKVAULT_TEST_RECORD"] = (folder / "records").string();
    }

    /// The error object of a failed run with the given exit status.
    nlohmann::json failure(const ProcessOutcome& outcome, int status) {
        EXPECT_EQ(outcome.status, status) << outcome.standardOutput;
        EXPECT_THAT(outcome.standardError, IsEmpty());
        // The error object is expected on standard output, like a success. Output that is not JSON
        // makes the parse throw, which fails the test as well.
        const auto json = nlohmann::json::parse(outcome.standardOutput);
        EXPECT_EQ(json["ok"], false);
        return json["error"];
    }

    /// A container over the same root, to read and seed what the processes share.
    ContainerCore& store() {
        // Opened at the first call and reused afterwards. Where a test calls this first, the test
        // process sets up the database; where it runs a command first, that command does.
        if (!core) {
            container = std::make_shared<InkvaultContainer>(StoragePaths(root),
                                                            std::make_shared<testing::FixedServiceManager>());
            core = std::make_unique<ContainerCore>(container);
        }
        return *core;
    }

    // Empty as long as the script has not run, so a test can tell that the desktop was left alone.
    std::string opened() const {
        const auto file = folder / "records" / "opened";
        return std::filesystem::exists(file) ? testing::readFile(file) : std::string();
    }

    std::filesystem::path watched = folder / "watched";
    // Null until store() has run, so a test that dereferences it directly has to call store()
    // before.
    std::shared_ptr<InkvaultContainer> container;
    std::unique_ptr<ContainerCore> core;
};

// Exit status 7 with `database_busy` is the answer when no time-out is given; the same kind of
// lock under `--timeout` ends in status 5 with `command_timeout` in a later test.
TEST_F(CLIAdminExecutableTest, AStoreAnotherProcessKeepsBusyAnswersBusyWithGuidanceToRetry) {
    store();  // the database and its schema exist
    testing::RawDatabase holder(root / "Metadata/inkvault.sqlite");
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The update
    // assigns the column to itself, so no setting changes, and the open transaction keeps the lock
    // until the ROLLBACK.
    holder.exec("BEGIN IMMEDIATE; UPDATE app_settings SET monitoring_enabled = monitoring_enabled;");
    // The command waits out the store's busy timeout, then gives up.
    const auto error = failure(run({"source", "add", "--path", watched.string()}), 7);
    EXPECT_EQ(error["code"], "database_busy");
    EXPECT_EQ(error["details"]["command"], "source.add");
    EXPECT_EQ(error["agent"]["canRetry"], true);
    EXPECT_EQ(error["agent"]["retryAfterSeconds"], 5);
    holder.exec("ROLLBACK;");
    // The refused add must not have left a row behind.
    EXPECT_THAT(store().listSources(), IsEmpty());
}

/// `InkvaultApp --inkvault-cli <words>` started in the background, its standard output in a file of
/// its own; killed and reaped when it goes while it still runs.
class BackgroundCommand {
  public:
    // Standard output goes to a file and not to a pipe, so nobody has to drain it while the test
    // is busy polling the thread count. The parameter has been moved from by the time the body
    // runs, which is why the file is opened by `output_`. Truncating it lets two commands in a row
    // use the same name without mixing their answers.
    BackgroundCommand(std::vector<std::string> words, const std::map<std::string, std::string>& environment,
                      std::filesystem::path output)
        : output_(std::move(output)) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The switch has to be the first argument, ahead of the command's own words.
        words.insert(words.begin(), "--inkvault-cli");
        pid_ = testing::spawnProcess(testing::appExecutable(), words, environment, &actions);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundCommand() {
        // A test that fails or returns early leaves the process running, perhaps waiting for a
        // lock. Killing it alone would leave a zombie, so it is also waited for.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and wait for the same process a second time.
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;

    /// How many threads it runs now; 0 once it has ended.
    std::size_t threads() const {
        // Linux lists one entry per thread under `/proc/<pid>/task`. The process may end between
        // two steps of the listing, so the overloads that report through `gone` are used: an error
        // ends the loop with the count so far instead of throwing.
        std::error_code gone;
        std::size_t count = 0;
        for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid_) + "/task", gone), end;
             !gone && task != end; task.increment(gone)) {
            ++count;
        }
        return count;
    }
    /// Waits for it to end: its exit status and standard output.
    ProcessOutcome finish() {
        // Blocks until the process ends, so a lock it is waiting for has to be released before
        // this call.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Once reaped, the process number may be given to another process; -1 keeps the destructor
        // from signalling that one.
        pid_ = -1;
        // A normal end gives the exit status, 0 to 255; an end by signal gives the negated signal
        // number, so SIGKILL reads as -9 and cannot be mistaken for an exit status. Standard error
        // is not captured here, so its field is just an empty string.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), testing::readFile(output_), ""};
    }

  private:
    std::filesystem::path output_;
    // -1 means there is no process left to kill or wait for.
    pid_t pid_ = -1;
};

TEST_F(CLIAdminExecutableTest, AChangeMadeOnceAHeldDatabaseWasFreedAfterItsTimeOutAnswersWithItsSuccess) {
    ASSERT_EQ(run({"source", "add", "--path", watched.string()}).status, 0);
    const auto source = store().listSources().front();
    const std::string id = source.id.uuidString();
    // Another program holds the database's write lock while the command runs with a time-out of a
    // second; it lets go once the timer has fired. The race's timer is the run's one thread beside
    // the main one, which waits for the database (and beside a sanitizer's own thread, which lives
    // on): it ends when it fires, so the run's threads fall below the most it had.
    const auto madeLate = [&](std::vector<std::string> words) {
        // Each call opens its own connection and takes the lock before the command starts;
        // otherwise the command could make its change before its timer ran out.
        testing::RawDatabase holder(root / "Metadata/inkvault.sqlite");
        holder.exec("BEGIN IMMEDIATE; UPDATE app_settings SET monitoring_enabled = monitoring_enabled;");
        words.insert(words.end(), {"--timeout", "1"});
        BackgroundCommand command(words, environment, folder / "answer.json");
        // The highest count seen so far. Readings of 1, 2, 1 succeed at the third: `most` is 2 and
        // `now` is 1. With a sanitizer's thread the same run reads 2, 3, 2. Asking for at least 2
        // keeps a command that only ever showed its main thread, and then ended, from passing as a
        // fired timer.
        std::size_t most = 0;
        EXPECT_TRUE(testing::eventually([&] {
            const auto now = command.threads();
            most = std::max(most, now);
            return most >= 2 && now < most;
        })) << "the timer ran and fired";
        // Released only after the timer has fired and before waiting for the end. Earlier, the
        // command could finish within its second and the late answer would go untested; later,
        // finish() would wait on a command that is itself waiting for the lock.
        holder.exec("ROLLBACK;");
        return command.finish();
    };
    // A missing duration becomes -1, which fails the comparison with 1000 below instead of passing
    // unnoticed.
    const auto durationOf = [](const ProcessOutcome& outcome) {
        return nlohmann::json::parse(outcome.standardOutput).value("durationMs", std::int64_t{-1});
    };

    const auto disabled = madeLate({"source", "disable", "--source-id", id});
    // Read back after the command has ended, so the expected answer is built from the row as it
    // was really stored.
    const auto stored = store().source(source.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->enabled);
    expectSuccess(disabled, "source.disable",
                  CLISourceActionResult{"source.disable", "Recovery folder disabled.",
                                        CLIRecoverySourceSummary::fromRecoverySource(*stored)});
    // The time-out was 1 second, so 1000 ms or more shows that the success came after the timer
    // and was not replaced by a time-out error.
    EXPECT_GE(durationOf(disabled), 1000) << "it ended after its time-out";

    const auto removed = madeLate({"source", "remove", "--source-id", id, "--force"});
    EXPECT_THAT(store().listSources(), IsEmpty());
    expectSuccess(removed, "source.remove",
                  CLISourceRemovalResult{"source.remove", "Removed recovery folder.", source.id});
    EXPECT_GE(durationOf(removed), 1000) << "it ended after its time-out";
}

// The counterpart of the test above: here the lock is kept until the command has ended, so the
// change never happens and the time-out is the honest answer.
TEST_F(CLIAdminExecutableTest, AChangeADatabaseHeldPastItsWaitKeptFromBeingMadeTimesOutAsItStands) {
    ASSERT_EQ(run({"source", "add", "--path", watched.string()}).status, 0);
    const auto source = store().listSources().front();
    testing::RawDatabase holder(root / "Metadata/inkvault.sqlite");
    holder.exec("BEGIN IMMEDIATE; UPDATE app_settings SET monitoring_enabled = monitoring_enabled;");
    // The timer fires first; the command then gives up on the database, having changed nothing.
    const auto error =
        failure(run({"source", "disable", "--source-id", source.id.uuidString(), "--timeout", "1"}), 5);
    holder.exec("ROLLBACK;");
    EXPECT_EQ(error["code"], "command_timeout");
    EXPECT_EQ(error["message"], "The command timed out.");
    // The limit comes back as text with a decimal, `1` on the command line becoming `"1.0"`, and
    // not as a JSON number.
    EXPECT_EQ(error["details"], nlohmann::json({{"command", "source.disable"}, {"timeoutSeconds", "1.0"}}));
    EXPECT_TRUE(store().source(source.id)->enabled);
}

TEST_F(CLIAdminExecutableTest, ASourceIsAddedRevealedSwitchedAndRemoved) {
    // The trailing `/./` checks that the path is tidied before it is stored: the display path
    // below is the plain folder.
    const auto added = run({"source", "add", "--path", watched.string() + "/./"});
    const auto sources = store().listSources();
    ASSERT_EQ(sources.size(), 1u);
    const auto& source = sources[0];
    EXPECT_EQ(source.displayPath, watched.string());
    EXPECT_TRUE(source.bookmarkData.has_value());
    expectSuccess(added, "source.add",
                  CLISourceActionResult{"source.add", "Added recovery folder.",
                                        CLIRecoverySourceSummary::fromRecoverySource(source)});

    // Spelled without the `/./` this time, it still counts as the same folder, and the error names
    // the source that already holds it.
    const auto again = failure(run({"source", "add", "--path", watched.string()}), 2);
    EXPECT_EQ(again["code"], "source_already_exists");
    EXPECT_EQ(again["details"]["existingSourceId"], source.id.uuidString());

    const auto id = source.id.uuidString();
    // With `--no-open` the answer carries the same path, and only its last field tells that
    // nothing was opened.
    expectSuccess(run({"source", "reveal", "--source-id", id, "--no-open"}), "source.reveal",
                  CLIPathActionResult{"source.reveal", watched.string(), false});
    EXPECT_THAT(opened(), IsEmpty()) << "--no-open touches no desktop";
    expectSuccess(run({"source", "reveal", "--source-id", id}), "source.reveal",
                  CLIPathActionResult{"source.reveal", watched.string(), true});
    EXPECT_EQ(opened(), watched.string() + "\n");

    const auto disabled = run({"source", "disable", "--source-id", id});
    const auto stored = store().source(source.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->enabled);
    expectSuccess(disabled, "source.disable",
                  CLISourceActionResult{"source.disable", "Recovery folder disabled.",
                                        CLIRecoverySourceSummary::fromRecoverySource(*stored)});

    // The refusal leaves the source in place, since the forced removal that follows still finds
    // it.
    EXPECT_EQ(failure(run({"source", "remove", "--source-id", id}), 2)["code"], "force_required");
    expectSuccess(run({"source", "remove", "--source-id", id, "--force"}), "source.remove",
                  CLISourceRemovalResult{"source.remove", "Removed recovery folder.", source.id});
    EXPECT_THAT(store().listSources(), IsEmpty());
    // Removing twice is an error and not a silent success: the id is unknown by now, which gives
    // status 3.
    const auto gone = failure(run({"source", "remove", "--source-id", id, "--force"}), 3);
    EXPECT_EQ(gone["code"], "source_not_found");
}

TEST_F(CLIAdminExecutableTest, BadFoldersAreRefusedAndNothingIsSaved) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string code;
    };
    // Status 2 stands for a request that is wrong in itself, 3 for a folder or source that cannot
    // be found. `Blobs/..` leads back to the root itself. The replace case passes a usable folder,
    // so that the unknown id is the reason for its refusal.
    const std::vector<Case> cases{
        {{"source", "add"}, 2, "path_required"},
        {{"source", "add", "--path", (folder / "missing").string()}, 3, "directory_not_found"},
        {{"source", "add", "--path", (root / "Staging").string()}, 2, "source_inside_storage_root"},
        {{"source", "add", "--path", root.string() + "/Blobs/.."}, 2, "source_inside_storage_root"},
        {{"source", "replace", "--source-id", "00000000-0000-0000-0000-0000000000AA", "--path",
          watched.string()},
         3,
         "source_not_found"},
        {{"source", "enable", "--source-id", "00000000-0000-0000-0000-0000000000aa"}, 3, "source_not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(failure(run(c.words), c.status)["code"], c.code);
    }
    // Checked once after the whole list, as one row saved by any of the cases would show here.
    EXPECT_THAT(store().listSources(), IsEmpty());
}

TEST_F(CLIAdminExecutableTest, MonitoringNeedsAConfirmedSourceAndLaunchAtLoginTurnsItOffAgain) {
    const auto refused = failure(run({"monitoring", "enable"}), 6);
    EXPECT_EQ(refused["code"], "command_failed");
    EXPECT_EQ(refused["message"], "Monitoring stays off until you confirm at least one recovery source.");
    EXPECT_FALSE(store().loadSettings().monitoringEnabled);

    // Unlike monitoring, launch at login is accepted although no recovery source exists yet.
    const auto enabled = run({"settings", "launch-at-login", "enable"});
    EXPECT_EQ(enabled.status, 0) << enabled.standardOutput;
    EXPECT_THAT(enabled.standardError, IsEmpty());
    const auto result = nlohmann::json::parse(enabled.standardOutput)["result"];
    EXPECT_EQ(result["action"], "settings.launchAtLogin.enable");
    EXPECT_EQ(result["message"], "Launch at login enabled.");
    EXPECT_EQ(result["status"]["settings"]["launchAtLoginEnabled"], true);

    // With no foreground app to quit, the command still succeeds and says so in its message.
    const auto stopped = nlohmann::json::parse(run({"monitoring", "stop-and-quit"}).standardOutput)["result"];
    EXPECT_EQ(stopped["message"], "Monitoring disabled. No foreground app was running to quit.");
    // The whole envelope is kept here, because the command's name sits beside `result` and not
    // within it.
    const auto disabled =
        nlohmann::json::parse(run({"settings", "launch-at-login", "disable"}).standardOutput);
    EXPECT_EQ(disabled["command"], "settings.launchAtLogin.disable");
    EXPECT_EQ(disabled["result"]["status"]["settings"]["launchAtLoginEnabled"], false);
    EXPECT_EQ(disabled["result"]["status"]["settings"]["monitoringEnabled"], false);
}

TEST_F(CLIAdminExecutableTest, HelperAndMaintenanceCommandsAnswerWithTheirRecords) {
    // Where this root's login item lies: the autostart entry of its own.
    Environment variables(environment.begin(), environment.end());
    // Computed from the same root, variables, working folder and user as the processes get, since
    // the expected file name below must match the one they derive on their own.
    const auto identifier =
        helperLoginItemConfiguration(root, variables, std::filesystem::current_path(), ::getuid()).identifier;
    // A temporary root has an identifier of its own, so its autostart entry does not share a file
    // name with `dev.inkvault.monitor`.
    EXPECT_NE(identifier, "dev.inkvault.monitor");
    expectSuccess(
        run({"helper", "open-login-items"}), "helper.openLoginItems",
        CLIPathActionResult{"helper.openLoginItems",
                            (folder / "config/autostart" / (identifier + ".desktop")).string(), true});

    const auto registered = nlohmann::json::parse(run({"helper", "register"}).standardOutput);
    EXPECT_EQ(registered["result"]["message"], "Launch at login registered.");
    EXPECT_EQ(registered["result"]["helper"]["registrationState"], "enabled") << "an unmanaged helper";
    // The outcome is also saved in the store, where this second container can read it.
    EXPECT_EQ(store().loadServiceState().lastStartupResult, "Background helper is enabled.");

    const auto maintained = run({"maintenance", "run"});
    // The time of the run cannot be known beforehand, so the expected record is filled from the
    // saved statistics, after checking that a time was saved at all.
    const auto stats = store().loadMaintenanceStats();
    ASSERT_TRUE(stats.lastMaintenanceAt.has_value());
    expectSuccess(maintained, "maintenance.run",
                  CLIMaintenanceActionResult{"maintenance.run",
                                             "Maintenance finished. Nothing needed pruning or compaction.",
                                             CLIManualMaintenanceSummaryRecord{},
                                             CLIMaintenanceStatsRecord::fromMaintenanceStats(stats)});

    // Startup maintenance is turned away with status 4 unless INKVAULT_INTERNAL_CLI is set; with
    // the value 1 the same words go through.
    EXPECT_EQ(failure(run({"maintenance", "startup"}), 4)["code"], "internal_cli_required");
    const auto startup = nlohmann::json::parse(
        run({"maintenance", "startup"}, {{"INKVAULT_INTERNAL_CLI", "1"}}).standardOutput);
    EXPECT_EQ(startup["result"]["action"], "maintenance.startup");
}

TEST_F(CLIAdminExecutableTest, RevealCommandsShowTheirPathThroughTheOpener) {
    // Word is not installed: the check runs also under --no-open.
    EXPECT_EQ(failure(run({"word", "open", "--no-open"}), 3)["code"], "word_not_found");

    // The fixture creates `home` but neither `Documents` nor the folder in it. The answer
    // therefore names the full recommended path, while the opener receives `home`.
    const auto recommended = folder / "home" / "Documents" / "WordAutorecovery";
    expectSuccess(run({"source", "reveal-recommended"}), "source.revealRecommended",
                  CLIPathActionResult{"source.revealRecommended", recommended.string(), true});
    EXPECT_EQ(opened(), (folder / "home").string() + "\n") << "the nearest folder that exists";

    store();
    testing::StoreSeeder seed(*container);
    const auto source = seed.source({.displayPath = watched.string()});
    const auto history = seed.history();
    // The snapshot leads to the source, and the operation seeded below ties it to the restored
    // file. The file is written as well, so the path in the record exists on disk.
    const auto snapshot = seed.snapshot({.historyID = history.id, .sourceID = source.id});
    testing::writeFile(watched / "Report restored.docx", "copy");
    seed.operation({.snapshotID = snapshot.id,
                    .sourceID = source.id,
                    .artifactPath = (watched / "Report restored.docx").string()});

    const auto id = snapshot.id.uuidString();
    expectSuccess(run({"snapshot", "reveal-latest-artifact", "--snapshot-id", id}),
                  "snapshot.revealLatestArtifact",
                  CLIPathActionResult{"snapshot.revealLatestArtifact",
                                      (watched / "Report restored.docx").string(), true});
    expectSuccess(run({"snapshot", "open-recovery-folder", "--snapshot-id", id}),
                  "snapshot.openRecoveryFolder",
                  CLIPathActionResult{"snapshot.openRecoveryFolder", watched.string(), true});
    // The first line is left from the reveal at the start of the test. The other two are equal
    // because the restored file lies directly in the recovery folder.
    EXPECT_EQ(opened(), (folder / "home").string() + "\n" + watched.string() + "\n" + watched.string() + "\n")
        << "a file is shown by its folder";
    // A source's id is well formed and present in the store, yet it must not be taken for a
    // snapshot.
    EXPECT_EQ(failure(run({"snapshot", "open-recovery-folder", "--snapshot-id", source.id.uuidString()}),
                      3)["code"],
              "snapshot_not_found");
}

}  // namespace
}  // namespace inkvault
