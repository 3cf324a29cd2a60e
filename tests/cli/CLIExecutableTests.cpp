// The bundle's executable run as a separate process: exit statuses, standard output byte for byte,
// standard error empty.
#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIProcessEntry.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRuntimeLogReader.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::appExecutable;
using testing::ProcessOutcome;

// Gives each test a temporary folder with a storage root inside it, and two helpers: one starts
// the executable with its environment pointed into that folder, the other checks the shape of the
// output and parses it.
class CLIExecutableTest : public ::testing::Test {
  protected:
    // Starts the program and hands back its exit status and both outputs. Tests pass another
    // executable to start it through a link or from a copied bundle, and a callback to act on
    // output while the program still runs.
    ProcessOutcome run(const std::vector<std::string>& arguments,
                       std::map<std::string, std::string> extra = {},
                       const std::filesystem::path& executable = appExecutable(),
                       const std::function<void(const std::string&)>& onStandardOutput = {}) {
        // Home, data and configuration folders all lie in the temporary folder, so a run does not
        // depend on the files of the user who runs the tests.
        std::map<std::string, std::string> environment{
            {"HOME", (folder / "home").string()},
            {"XDG_DATA_HOME", (folder / "data").string()},
            {"XDG_CONFIG_HOME", (folder / "config").string()},
            {"INKVAULT_STORAGE_ROOT", root.string()},
            {"INKVAULT_INTERNAL_CLI", ""},
            {"INKVAULT_ALLOW_NON_TTY_INTERACTIVE", ""},
        };
        // Assigning by name lets a test replace a default as well as add a variable, as the loader
        // test does with LD_DEBUG.
        for (auto& [name, value] : extra) {
            environment[name] = value;
        }
        return testing::runProcess(executable, arguments, environment, std::nullopt, onStandardOutput);
    }

    /// The one document on standard output; compact unless `pretty`.
    nlohmann::json envelope(const ProcessOutcome& outcome, bool pretty = false) {
        // These checks do not stop the test, so parsing is still tried after a failed one. Text
        // that is not JSON makes the parser throw, which fails the test too.
        EXPECT_TRUE(outcome.standardError.empty()) << outcome.standardError;
        EXPECT_TRUE(outcome.standardOutput.ends_with("\n"));
        if (!pretty) {
            // The first line feed has to be the last byte, which shows that the document takes a
            // single line.
            EXPECT_EQ(outcome.standardOutput.find('\n'), outcome.standardOutput.size() - 1);
        }
        return nlohmann::json::parse(outcome.standardOutput);
    }

    testing::TemporaryDirectory folder;
    // Built from the folder, so it must be declared after it: members are initialized in the order
    // of declaration. The fixture names this path but does not create it, which lets a test put a
    // plain file there.
    std::filesystem::path root = folder / "root";
};

TEST_F(CLIExecutableTest, HelpListsTheCatalogueByteForByte) {
    // The flag alone and the help word followed by the flag must give the same document.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"--inkvault-cli"}, {"help", "--inkvault-cli"}}) {
        const auto outcome = run(arguments);
        ASSERT_EQ(outcome.status, 0);
        const auto json = envelope(outcome);
        // Everything but the measured duration is fixed.
        CLISuccessEnvelope<CLIHelpResult> expected{true, 1, "help", json["durationMs"].get<std::int64_t>(),
                                                   CLIHelpResult{CLICommandMetadata::all()}};
        // The expected document is built in the test's own process from the same catalogue, so
        // this compares what the separate process prints with what the writer gives here. The
        // duration is copied from the output.
        EXPECT_EQ(outcome.standardOutput, writeJSONEnvelope(expected, false));
    }
}

TEST_F(CLIExecutableTest, ExitStatusesFollowTheExitCodes) {
    // An empty code stands for a run that succeeds; otherwise it is the error code expected in the
    // envelope.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string code;
    };
    // Each row ties an exit status to an error code. The word status without a second word is a
    // usage error, status 2, and a timeout of 1e-9 has run out before the doctor can finish,
    // status 5.
    const std::vector<Case> cases{
        {{"--inkvault-cli", "paths", "get"}, 0, ""},
        {{"--inkvault-cli", "status"}, 2, "invalid_usage"},
        {{"--inkvault-cli", "admin", "staged-candidates"}, 4, "internal_cli_required"},
        {{"--inkvault-cli", "doctor", "run", "--timeout", "1e-9"}, 5, "command_timeout"},
        // A snapshot with no recovery operation has nothing to retry.
        {{"--inkvault-cli", "snapshot", "retry-latest-operation", "--snapshot-id",
          "00000000-0000-0000-0000-000000000001"},
         3,
         "recovery_operation_not_found"},
        // Both launch arguments: a command-line run, whose parser takes the other one as a command word.
        {{"--inkvault-cli", "--inkvault-broker-hidden", "logs", "path"}, 2, "unknown_command"},
    };
    for (const auto& [arguments, status, code] : cases) {
        SCOPED_TRACE(arguments.back());
        const auto outcome = run(arguments);
        EXPECT_EQ(outcome.status, status);
        const auto json = envelope(outcome);
        // The ok field must be true exactly when no error code is expected, so the success row
        // goes through the same check as the failures.
        EXPECT_EQ(json["ok"], code.empty());
        if (!code.empty()) {
            EXPECT_EQ(json["error"]["code"], code);
        }
    }
}

TEST_F(CLIExecutableTest, AReadLoadsNeitherTheWindowNorOpenSSL) {
    // The loader names every library it loads, also those opened later with dlopen, in a file of
    // the process's own.
    ASSERT_EQ(run({"--inkvault-cli", "paths", "get"}).status, 0);
    for (const auto& command : std::vector<std::vector<std::string>>{{"--inkvault-cli", "status", "get"},
                                                                     {"--inkvault-cli", "doctor", "run"}}) {
        SCOPED_TRACE(command[1]);
        // The loader adds a dot and the process id to this name, so the full file name is not
        // known beforehand and is searched for below by its beginning.
        const auto trace = folder / ("loader-" + command[1]);
        // Both variables are read by the dynamic loader itself when the process starts. Sending
        // the trace to a file also keeps standard error free of it.
        const auto outcome = run(command, {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", trace.string()}});
        ASSERT_EQ(outcome.status, 0) << outcome.standardError;
        std::string loaded;
        // Any further process that inherits the variables writes a file of its own, so every file
        // with the prefix is read, not just the first.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path().filename().string().starts_with(trace.filename().string() + ".")) {
                loaded += testing::readFile(entry.path());
            }
        }
        // Shows that the trace was really made and read. With an empty trace the checks below for
        // absent libraries would pass without proving anything.
        EXPECT_NE(loaded.find("file=libInkvaultCore.so"), std::string::npos) << loaded;
        // These are parts of names, matched anywhere in the trace: libQt6 stands for each Qt 6
        // module, such as libQt6Core.
        for (const char* library : {"libQt6", "InkvaultWindow.so", "libcrypto"}) {
            EXPECT_EQ(loaded.find(library), std::string::npos) << library;
        }
    }
}

TEST_F(CLIExecutableTest, PathsComeFromTheBundleOfTheRealExecutableEvenThroughALink) {
    const auto link = folder / "inkvault";
    std::filesystem::create_symlink(appExecutable(), link);
    const auto outcome = run({"--inkvault-cli", "paths", "get"}, {}, link);
    ASSERT_EQ(outcome.status, 0);
    const auto result = envelope(outcome)["result"];
    // Three steps up from the executable drop its file name, then MacOS, then Contents, and leave
    // the bundle's folder.
    const auto bundle = appExecutable().parent_path().parent_path().parent_path();
    EXPECT_EQ(result["bundle"]["bundlePath"], bundle.string());
    // A program that trusted the path it was started by would report the link in the temporary
    // folder here.
    EXPECT_EQ(result["bundle"]["executablePath"], appExecutable().string());
    EXPECT_EQ(result["bundle"]["bundleIdentifier"], "dev.inkvault.app");
    EXPECT_EQ(result["bundle"]["isBundledApp"], true);
    // The storage paths follow the root given in the environment, not the place of the bundle.
    EXPECT_EQ(result["storage"]["runtimeLog"], (root / "Logs/runtime.log").string());
}

TEST_F(CLIExecutableTest, OutsideAnApplicationBundleBundledCommandsAreRefused) {
    // A copy of the bundle in a folder without the "app" extension still finds its library.
    const auto copy = folder / "Quillstash";
    const auto bundle = appExecutable().parent_path().parent_path().parent_path();
    // Hard links save copying the bundle's bytes but work only within one file system. With an
    // error code passed in, a failure is reported here instead of thrown. A symbolic link would
    // not do, since the program resolves it to the real bundle, as the test above shows.
    std::error_code linkError;
    std::filesystem::copy(
        bundle, copy,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links,
        linkError);
    if (linkError) {  // another file system
        // The failed attempt may have left folders or files behind, and a plain copy refuses to
        // replace existing files, so the tree is cleared first.
        std::filesystem::remove_all(copy);
        std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive);
    }
    const auto executable = copy / "Contents/MacOS/InkvaultApp";
    const auto refused = run({"--inkvault-cli", "maintenance", "startup"}, {}, executable);
    EXPECT_EQ(refused.status, 6);
    EXPECT_EQ(envelope(refused)["error"]["code"], "bundled_app_required");
    // A command that does not need the bundle still answers from the same copy and says that it is
    // not a bundled application.
    EXPECT_EQ(
        envelope(run({"--inkvault-cli", "paths", "get"}, {}, executable))["result"]["bundle"]["isBundledApp"],
        false);
}

TEST_F(CLIExecutableTest, LogsAndStreamsReadTheSharedRuntimeLog) {
    std::filesystem::create_directories(root / "Logs");
    // The first entry has a cut UTF-8 sequence in its message and an indented line that belongs to
    // it; the second is a plain entry one second later.
    testing::writeFile(root / "Logs/runtime.log",
                       "[2024-05-01T10:00:00Z] [InkvaultMonitor] [WARNING] [ingest] torn \xC3\n"
                       "  path=/x\n"
                       "[2024-05-01T10:00:01Z] [InkvaultApp] [INFO] [broker] ok\n");
    // With a limit of one, the later of the two entries is returned. Its severity comes out in
    // lower case, and no key is written for the indented lines it does not have.
    const auto recent = run({"--inkvault-cli", "logs", "recent", "--limit", "1"});
    ASSERT_EQ(recent.status, 0);
    EXPECT_EQ(envelope(recent)["result"]["items"],
              nlohmann::json::parse(R"([{"category":"broker","message":"ok","process":"InkvaultApp",
                                      "severity":"info","timestamp":"2024-05-01T10:00:01Z"}])"));

    const auto tail = run({"--inkvault-cli", "--pretty", "logs", "tail", "--limit", "2", "--timeout", "5"});
    ASSERT_EQ(tail.status, 0);
    EXPECT_TRUE(tail.standardError.empty());
    const auto& text = tail.standardOutput;
    // Four lines are the started line, one for each of the two entries, and the finished line.
    // Heartbeats would add to the count, but the limit is reached from entries already in the log.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);  // every line compact, also with --pretty
    // The closing quote right after the replacement character shows that the indented path line is
    // not part of the message.
    EXPECT_NE(text.find("\"message\":\"torn \xEF\xBF\xBD\""), std::string::npos);
    EXPECT_NE(text.find("\"reason\":\"limit_reached\""), std::string::npos);

    const auto doctor = run({"--inkvault-cli", "doctor", "run"});
    ASSERT_EQ(doctor.status, 0);
    // The log holds one warning and one information entry, and just the warning counts here.
    EXPECT_EQ(envelope(doctor)["result"]["recentLogErrors"].size(), 1u);
}

TEST_F(CLIExecutableTest, AStreamWritesEachLineWhenItIsMade) {
    // A tail that ends only once one entry arrives: the entry is appended when the started line has
    // been read, so the stream ends at its limit only when its lines reach the reader while it runs.
    ASSERT_EQ(run({"--inkvault-cli", "paths", "get"}).status, 0);
    const auto log = root / "Logs/runtime.log";
    // Starting from an empty log leaves the stream with nothing to report until the callback
    // writes the entry.
    testing::writeFile(log, "");
    const std::string entry = "[2024-05-01T10:00:00Z] [InkvaultApp] [INFO] [broker] appended while tailing";
    // The callback can run again with the started line still in the text it is given, so this
    // keeps the entry from being written twice.
    bool appended = false;
    // If the program held its lines back until it ended, the callback would see the started line
    // too late. The stream would then run out its 20 seconds without an entry, and the comparison
    // below would fail.
    const auto outcome = run({"--inkvault-cli", "logs", "tail", "--limit", "1", "--timeout", "20"}, {},
                             appExecutable(), [&](const std::string& output) {
                                 if (!appended && output.find("\"type\":\"started\"") != std::string::npos) {
                                     testing::writeFile(log, entry + "\n");
                                     appended = true;
                                 }
                             });
    EXPECT_TRUE(appended);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.standardError, "");

    // The same bytes as a stream that gathers its lines; only heartbeats depend on how long it ran.
    std::string lines;
    std::istringstream output(outcome.standardOutput);
    for (std::string line; std::getline(output, line);) {
        // Reading by line drops the line feed, so it is put back to keep the comparison exact to
        // the byte.
        if (nlohmann::json::parse(line)["type"] != "heartbeat") {
            lines += line + "\n";
        }
    }
    const std::string command = "logs.tail";
    // The expected stream is three lines: the start with limit 1 and timeout 20.0, the single
    // entry, and the end, with the limit as its reason and a count of one.
    EXPECT_EQ(
        lines,
        writeJSONEnvelope(
            CLINDJSONStartedEnvelope<CLIWatchContext>{"started", 1, command, CLIWatchContext{1, {}, 20.0}},
            false) +
            writeJSONEnvelope(
                CLINDJSONEventEnvelope<CLIRuntimeLogEntry>{"event", 1, command,
                                                           CLIRuntimeLogEntry{"2024-05-01T10:00:00Z",
                                                                              "InkvaultApp",
                                                                              "info",
                                                                              "broker",
                                                                              "appended while tailing",
                                                                              {}}},
                false) +
            writeJSONEnvelope(CLINDJSONFinishedEnvelope{"finished", 1, command, "limit_reached", 1}, false));
}

TEST_F(CLIExecutableTest, AStorageRootThatCannotBeMadeFailsWhatNeedsItAndHelpStillAnswers) {
    // A plain file where the root folder should be makes it impossible to create anything below
    // it, whatever rights the test runs with.
    testing::writeFile(root, "a file, not a folder");
    EXPECT_EQ(run({"--inkvault-cli", "help"}).status, 0);
    const auto outcome = run({"--inkvault-cli", "--pretty", "status", "get"});
    EXPECT_EQ(outcome.status, 6);
    // A line feed straight after the brace shows that the pretty form is also used for a failure.
    EXPECT_EQ(outcome.standardOutput.substr(0, 2), "{\n");
    const auto failure = envelope(outcome, /*pretty=*/true);
    EXPECT_EQ(failure["command"], "status.get");
    EXPECT_EQ(failure["error"]["code"], "metadata_database_unavailable");
    EXPECT_EQ(failure["error"]["details"]["problem"], "folderUnavailable");
    EXPECT_NE(failure["error"]["message"].get<std::string>().find(root.string()), std::string::npos);
    // The failed command must leave what it found at the root's path as it was.
    EXPECT_EQ(testing::readFile(root), "a file, not a folder");
}

TEST_F(CLIExecutableTest, BesideStoredBlobsAMissingDatabaseFailsCommandsClearlyAndTheDoctorReportsIt) {
    const auto blobs = root / "Blobs";
    // One stored blob is the sign that this root was in use before, so a database that is not
    // there means lost data rather than a first start.
    testing::writeFile(blobs / "ab" / std::string(64, 'a'), "captured");
    const auto database = root / "Metadata" / "inkvault.sqlite";

    // The order matters. The first pass has no database file and checks that none appears; the
    // second puts a file of zero bytes there and checks that it stays empty.
    for (const auto& emptied : {false, true}) {
        SCOPED_TRACE(emptied ? "an emptied database" : "no database");
        if (emptied) {
            testing::writeFile(database, "");
        }
        for (const auto& words :
             std::vector<std::vector<std::string>>{{"status", "get"}, {"history", "list"}}) {
            // The list of words is constant, so a copy takes the flag in front.
            auto arguments = words;
            arguments.insert(arguments.begin(), "--inkvault-cli");
            const auto outcome = run(arguments);
            EXPECT_EQ(outcome.status, 6);
            const auto error = envelope(outcome)["error"];
            EXPECT_EQ(error["code"], "metadata_database_missing");
            // Both states share one error code, and this detail tells them apart. The values in
            // details are strings, which is why the count below is compared with text.
            EXPECT_EQ(error["details"]["problem"], emptied ? "empty" : "missing");
            EXPECT_EQ(error["details"]["blobFileCount"], "1");
            EXPECT_EQ(error["details"]["databasePath"], database.string());
            EXPECT_NE(error["message"].get<std::string>().find("Quillstash found 1 blob file"),
                      std::string::npos);
            EXPECT_EQ(error["agent"]["requiresUserInput"], true);
        }
        // Creating a new database here would hide the loss and leave the stored blob without its
        // records, so the file may exist only if the test itself made it.
        EXPECT_EQ(std::filesystem::exists(database), emptied) << "no database was made";
        if (emptied) {
            EXPECT_EQ(std::filesystem::file_size(database), 0u);
        }

        // The doctor still answers, with what it can see and the database as its finding.
        const auto doctor = run({"--inkvault-cli", "doctor", "run"});
        // The doctor exits with 0 although it reports an error: the finding is its answer, not a
        // failure of the command.
        ASSERT_EQ(doctor.status, 0) << doctor.standardOutput;
        const auto result = envelope(doctor)["result"];
        EXPECT_EQ(result["storage"]["metadataDatabase"], database.string());
        EXPECT_EQ(result["sources"]["total"], 0);
        const auto finding = result["findings"].back();
        EXPECT_EQ(finding["code"], "metadata_database_missing");
        EXPECT_EQ(finding["severity"], "error");
        EXPECT_NE(finding["message"].get<std::string>().find(blobs.string()), std::string::npos);
        // The two refused commands of this pass ran before the doctor, so their log entries are
        // there for it to read.
        EXPECT_FALSE(result["recentLogErrors"].empty()) << "each refusal is in the runtime log";
    }
}

TEST_F(CLIExecutableTest, BesideStoredBlobsWithoutADatabaseTheGuidanceSuggestsOnlyCommandsThatAnswer) {
    testing::writeFile(root / "Blobs" / "ab" / std::string(64, 'a'), "captured");
    const auto database = root / "Metadata" / "inkvault.sqlite";
    // The program as it runs, by its full path, then its command-line mode.
    const std::string prefix = std::filesystem::canonical(appExecutable()).string() + " --inkvault-cli ";

    for (const auto& emptied : {false, true}) {
        SCOPED_TRACE(emptied ? "an emptied database" : "no database");
        if (emptied) {
            testing::writeFile(database, "");
        }
        const auto failed = run({"--inkvault-cli", "source", "list"});
        ASSERT_EQ(failed.status, 6);
        // The conversion from JSON throws if the key is absent or not a list of strings, so a
        // changed shape fails the test here.
        std::vector<std::string> suggested = envelope(failed)["error"]["agent"]["suggestedCommands"];
        const auto doctor = run({"--inkvault-cli", "doctor", "run"});
        ASSERT_EQ(doctor.status, 0) << doctor.standardOutput;
        const auto finding = envelope(doctor)["result"]["findings"].back();
        ASSERT_EQ(finding["code"], "metadata_database_missing");
        for (const std::string commandLine : finding["suggestedCommands"]) {
            suggested.push_back(commandLine);
        }
        // The first two come from the failed command and the last two from the doctor's finding.
        // Both suggest the paths command, so it is listed twice.
        EXPECT_EQ(suggested, (std::vector<std::string>{prefix + "doctor run", prefix + "paths get",
                                                       prefix + "paths get", prefix + "logs recent"}));

        // Each one answers in this state, and none makes a database.
        for (const auto& commandLine : suggested) {
            ASSERT_TRUE(commandLine.starts_with(prefix)) << commandLine;
            std::vector<std::string> arguments{"--inkvault-cli"};
            // The prefix is cut off before splitting because the executable's path may itself
            // contain spaces. The remaining words need no quoting, so splitting at white space is
            // enough.
            std::istringstream words(commandLine.substr(prefix.size()));
            for (std::string word; words >> word;) {
                arguments.push_back(word);
            }
            const auto outcome = run(arguments);
            EXPECT_EQ(outcome.status, 0) << commandLine << ": " << outcome.standardOutput;
            EXPECT_EQ(envelope(outcome)["ok"], true) << commandLine;
        }
        // Checked after the suggestions have run, in both passes, so following the guidance does
        // not change the state it was given for.
        EXPECT_EQ(std::filesystem::exists(database), emptied);
        if (emptied) {
            EXPECT_EQ(std::filesystem::file_size(database), 0u);
        }
    }

    // What they answer: the paths of this root, and the log with each refusal in it.
    const auto paths = envelope(run({"--inkvault-cli", "paths", "get"}))["result"];
    EXPECT_EQ(paths["storage"]["root"], root.string());
    EXPECT_EQ(paths["storage"]["metadataDatabase"], database.string());
    EXPECT_EQ(paths["bundle"]["executablePath"], std::filesystem::canonical(appExecutable()).string());
    const auto recent =
        envelope(run({"--inkvault-cli", "logs", "recent", "--limit", "50"}))["result"]["items"];
    ASSERT_FALSE(recent.empty());
    // The newest entry is at the end, and it must come from the refusals, not from the commands
    // that answered.
    EXPECT_EQ(recent.back()["category"], "metadata_database");
    EXPECT_EQ(recent.back()["severity"], "error");
    EXPECT_EQ(envelope(run({"--inkvault-cli", "logs", "path"}))["result"]["path"],
              (root / "Logs" / "runtime.log").string());
    // The log already has entries by now, so a limit of one can end the stream without waiting out
    // the five seconds.
    const auto tail = run({"--inkvault-cli", "logs", "tail", "--limit", "1", "--timeout", "5"});
    EXPECT_EQ(tail.status, 0) << tail.standardOutput;
    EXPECT_NE(tail.standardOutput.find("\"type\":\"finished\""), std::string::npos) << tail.standardOutput;
    // A command that reads the database still fails with the error.
    EXPECT_EQ(envelope(run({"--inkvault-cli", "events", "list", "--limit", "5"}))["error"]["code"],
              "metadata_database_missing");
}

TEST_F(CLIExecutableTest, WithoutTheCommandLineItPrintsItsVersionAndUsageAndFails) {
    // Near misses of the two launch arguments: wrong case, a value attached, a single dash. None
    // may count as the flag, and a start without arguments is handled the same way.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{},
                                                                       {"--Inkvault-cli"},
                                                                       {"--inkvault-cli=1"},
                                                                       {"-inkvault-cli"},
                                                                       {"--inkvault-broker-hidden=1"},
                                                                       {"--Inkvault-broker-hidden"}}) {
        const auto outcome = run(arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(outcome.standardOutput.empty());
        // Searching backwards from position 0 can match only at the very start, so this tests a
        // prefix; the usage text after it is left open.
        EXPECT_EQ(outcome.standardError.rfind("Quillstash 1.0.0 (1)\n", 0), 0u) << outcome.standardError;
    }
}

TEST_F(CLIExecutableTest, AClosedOutputPipeDoesNotChangeTheExitStatus) {
    // The process is started by hand here, since the fixture's helper collects the output and so
    // would be a reader. With the read end closed before the start, the first write already fails.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);  // nobody reads
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    // The argument arrays need writable pointers, so each string gets a variable of its own that
    // outlives the call that starts the process.
    std::string program = appExecutable().string();
    std::string flag = "--inkvault-cli";
    std::string rootVariable = "INKVAULT_STORAGE_ROOT=" + root.string();
    std::string home = "HOME=" + (folder / "home").string();
    char* const argv[] = {program.data(), flag.data(), nullptr};
    // This is the whole environment of the new process; nothing is inherited from the test.
    char* const envp[] = {rootVariable.data(), home.data(), nullptr};
    pid_t pid = -1;
    // Unlike most system calls this one returns the error number itself, so 0 is the single value
    // for success.
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A process that left SIGPIPE at its default would be killed by its write and have no exit
    // status, so this is checked before the status is read.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CLIExecutableTest, AStreamEndsSoonAfterItsReaderIsGone) {
    ASSERT_EQ(run({"--inkvault-cli", "paths", "get"}).status, 0);
    // Standard error goes to a file because nothing reads it while the stream runs; it is read
    // back once the process has ended.
    const auto errors = folder / "stderr.txt";
    // `events watch --timeout 1e308 | head -1`: the reader takes the started line and leaves; the
    // stream must not live out its length. Whether its next write fails or the hang-up is seen
    // first, it ends quietly.
    for (const char* words : {"logs tail", "events watch"}) {
        SCOPED_TRACE(words);
        int pipeEnds[2];
        // The new process must not inherit the read end, or the pipe would still have a reader
        // after the test closes its own. Duplicating the write end onto standard output clears the
        // close-on-exec flag for that copy, so the output stays open.
        ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = appExecutable().string();
        std::vector<std::string> arguments{program, "--inkvault-cli"};
        std::istringstream split(words);
        for (std::string word; split >> word;) {
            arguments.push_back(word);
        }
        // 1e308 is still a finite double, so it is accepted as a timeout, yet the stream would not
        // end by itself within the test.
        arguments.insert(arguments.end(), {"--timeout", "1e308"});
        // The pointers lead into the argument strings, so they are taken once the list is
        // complete; adding another could move the strings and leave the pointers dangling.
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::string rootVariable = "INKVAULT_STORAGE_ROOT=" + root.string();
        std::string home = "HOME=" + (folder / "home").string();
        char* const envp[] = {rootVariable.data(), home.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);

        std::string firstLine;
        char byte = 0;
        // Reading one byte at a time stops exactly after the first line. The test has closed its
        // own write end, so if the process dies early the read returns 0 and the loop ends instead
        // of waiting.
        while (::read(pipeEnds[0], &byte, 1) == 1 && byte != '\n') {
            firstLine += byte;
        }
        ::close(pipeEnds[0]);  // `head -1` has its line
        EXPECT_NE(firstLine.find("\"type\":\"started\""), std::string::npos) << firstLine;

        // A generous bound on the wait, so a stream that lives on fails the test instead of hanging it.
        int status = 0;
        pid_t ended = 0;
        // 1200 tries of 50 milliseconds make about 60 seconds. The call returns 0 while the
        // process runs, its id once it has ended, and -1 on an error, which leaves the loop and
        // fails the check below.
        for (int tries = 0; tries < 1200 && ended == 0; ++tries) {
            ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == 0) {
                ::usleep(50'000);
            }
        }
        // The process is killed and waited for, so it does not outlive the test, and the loop goes
        // on to the other command.
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the stream lived on without its reader";
            continue;
        }
        ASSERT_EQ(ended, pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Losing the reader is a normal end for a stream, so it exits with 0 and prints no
        // complaint.
        EXPECT_EQ(testing::readFile(errors), "");
    }
}

TEST(CLIProcessEntryTest, AStreamsOutputTellsWhenItsReaderIsGone) {
    // A pipe whose reader stays, one whose reader left, and a file.
    int kept[2];
    int left[2];
    ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(left, O_CLOEXEC), 0);
    ::close(left[0]);
    const testing::TemporaryDirectory folder;
    // A regular file has no reader that could leave, so it must not be taken for a pipe that has
    // hung up.
    const int file = ::open((folder / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Without this the writes below would end the whole test process by signal instead of failing
    // with an error. The setting stays in force for the rest of the process.
    std::signal(SIGPIPE, SIG_IGN);  // as the command line does

    EXPECT_FALSE(isOutputHungUp(kept[1]));
    EXPECT_TRUE(isOutputHungUp(left[1]));
    EXPECT_FALSE(isOutputHungUp(file));

    writeStreamLine(kept[1], "line\n");
    char read[8] = {};
    // The line is four letters and a line feed, so 5 bytes arrive, with nothing added or held
    // back.
    EXPECT_EQ(::read(kept[0], read, sizeof read), 5);
    EXPECT_THROW(writeStreamLine(left[1], "line\n"), CLIStreamReaderGoneError);
    ::close(kept[0]);
    EXPECT_TRUE(isOutputHungUp(kept[1]));  // the reader left after a line
    // The same pipe took a line a moment ago, so the loss of the reader has to be noticed at each
    // write, not just at the start.
    EXPECT_THROW(writeStreamLine(kept[1], "line\n"), CLIStreamReaderGoneError);
    // Any other failure is an error of its own: here, no output at all.
    ::close(file);
    // The descriptor was closed just above and nothing is opened in between, so its number is not
    // in use again and the write fails as a bad descriptor, which is not the error for a reader
    // that left.
    try {
        writeStreamLine(file, "line\n");
        ADD_FAILURE() << "a write to a closed descriptor succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::bad_file_descriptor);
    }
    ::close(kept[1]);
    ::close(left[1]);
}

TEST(CLIProcessEntryTest, WorkLeftOnTheMainExecutorRunsAfterTheOutputBeforeTheProcessEnds) {
    RunLoopMainExecutor mainExecutor;
    std::vector<std::string> order;  // touched only on the main thread
    // The first function makes the result and the second writes it and returns the exit status.
    // Both post work to the executor, which shows when queued work gets its turn.
    const int status = runCommandLine(
        mainExecutor,
        [&] {
            order.push_back("command");
            // Work the command leaves behind, queued before the output is written.
            mainExecutor.post([&] { order.push_back("finish the command's work"); });
            // Busy is used so that the status checked below, 7, can be told from the 0 of an
            // ordinary success.
            return CLIInvocationResult{CLIExitCode::busy, "out", {}};
        },
        [&](const CLIInvocationResult& result) {
            order.push_back("write " + result.stdout);
            // A release the command left behind, queued behind the output.
            mainExecutor.post([&] { order.push_back("release the broker lock"); });
            return exitStatus(result);
        });
    EXPECT_EQ(status, 7);
    // Work posted by the command waits until the output is written, though it was queued earlier,
    // so slow cleanup does not delay the answer. After that the queue runs in the order of
    // posting, and it is empty before the status is returned.
    EXPECT_EQ(order, (std::vector<std::string>{"command", "write out", "finish the command's work",
                                               "release the broker lock"}));
}

TEST(CLIProcessEntryTest, TheCommandLineFlagIsAWholeExactArgumentAnywhere) {
    // The list starts with the program's name, as the arguments of a process do, and the flag is
    // found even in last place.
    EXPECT_TRUE(isCommandLineLaunch({"app", "status", "get", "--inkvault-cli"}));
    EXPECT_FALSE(isCommandLineLaunch({"app"}));
    // The trailing space makes it a different argument, since the comparison covers the whole
    // text.
    EXPECT_FALSE(isCommandLineLaunch({"app", "--inkvault-cli "}));
    // Goes through the complete list of codes, so a code added there is checked without a change
    // here.
    for (const auto code : allCLIExitCodes) {
        EXPECT_EQ(exitStatus(CLIInvocationResult{code, {}, {}}), rawValue(code));
    }
}

}  // namespace
}  // namespace inkvault
