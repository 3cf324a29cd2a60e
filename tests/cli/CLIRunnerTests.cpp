/*
 * Drives runCLIInvocation with a fake in place of the dispatcher and checks what comes back for
 * time-outs, failures and streams. A test sets the fake's body and calls run(), which puts the
 * program's own words in front and passes the fake's executor. The executor notes how it was
 * called, runs the body and marks its end, and the test compares the result with those notes.
 * Nothing resets the notes between runs, so a run that never reaches the executor leaves those of
 * the one before.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIRunner.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Errors.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

/// A stand-in for the dispatcher: runs `body` and records how it was called.
struct FakeDispatcher {
    std::function<CLIInvocationResult(std::stop_token)> body;
    std::atomic<int> calls{0};
    std::atomic<bool> raced{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> sawStopRequest{false};
    std::atomic<bool> hadStreamOutput{false};

    CLICommandExecutor executor() {
        return [this](const CLIInvocation&, const ApplicationBundle&, bool, const CLIContainerFactory&,
                      std::stop_token stopToken, const CLILineWriter& streamOutput) {
            ++calls;
            // Only a raced command can be asked to stop.
            raced = stopToken.stop_possible();
            hadStreamOutput = static_cast<bool>(streamOutput);
            // A destructor does the marking, so a body that throws is noted like one that returns.
            // The stop request is read at that moment, which tells whether it came before the body
            // ended, not whether the body heeded it. It is stored before ended, so whoever sees
            // ended also sees the final answer.
            struct EndMark {
                FakeDispatcher& dispatcher;
                std::stop_token token;
                ~EndMark() {
                    dispatcher.sawStopRequest = token.stop_requested();
                    dispatcher.ended = true;
                }
            } mark{*this, stopToken};
            return body(stopToken);
        };
    }
};

const ApplicationBundle appBundle("/opt/InkvaultApp.app", "/opt/InkvaultApp.app/Contents/MacOS/InkvaultApp",
                                  {});

// The words status and get become InkvaultApp --inkvault-cli status get. An empty bundled leaves
// it to the runner to decide whether the process runs from the bundle; true or false overrides
// that.
CLIInvocationResult run(FakeDispatcher& dispatcher, std::vector<std::string> words,
                        std::optional<bool> bundled = std::nullopt, const CLILineWriter& streamOutput = {}) {
    words.insert(words.begin(), {"InkvaultApp", "--inkvault-cli"});
    return runCLIInvocation(words, {}, false, appBundle, bundled, dispatcher.executor(),
                            defaultTimerSleeper(), streamOutput);
}

CLIInvocationResult okResult(const std::string& text) {
    return {CLIExitCode::success, text, {}};
}

// Failures are reported as JSON on standard output, so standard error has to be empty. parse()
// throws on anything else, which fails the test.
nlohmann::json parsed(const CLIInvocationResult& result) {
    EXPECT_TRUE(result.stderr.empty());
    return nlohmann::json::parse(result.stdout);
}

TEST(CLIRunnerTest, AFastCommandIsPassedOnUntouchedWithOrWithoutATimeout) {
    FakeDispatcher dispatcher;
    // The text is not JSON and standard error is not empty, so a runner that rebuilt or tidied the
    // result would be caught, with a time-out or without.
    dispatcher.body = [](std::stop_token) {
        return CLIInvocationResult{CLIExitCode::success, "exact text", "x"};
    };
    EXPECT_EQ(run(dispatcher, {"status", "get"}),
              (CLIInvocationResult{CLIExitCode::success, "exact text", "x"}));
    EXPECT_FALSE(dispatcher.raced);
    EXPECT_EQ(run(dispatcher, {"status", "get", "--timeout", "30"}),
              (CLIInvocationResult{CLIExitCode::success, "exact text", "x"}));
    EXPECT_TRUE(dispatcher.raced);
    // Infinite and huge time-outs never fire and never overflow the clock.
    for (const char* timeout : {"inf", "1e300", "9.3e9"}) {
        // 9.3e9 seconds are 9.3e18 nanoseconds, just above the signed 64-bit limit of about
        // 9.22e18, so a plain conversion would overflow there; 1e300 is far past it.
        EXPECT_EQ(run(dispatcher, {"status", "get", "--timeout", timeout}).stdout, "exact text") << timeout;
    }
}

TEST(CLIRunnerTest, ATimeOutIsReportedOnlyAfterTheCommandHasEnded) {
    FakeDispatcher dispatcher;
    dispatcher.body = [](std::stop_token) {
        std::this_thread::sleep_for(300ms);  // Ignores the stop request, as the dispatcher does.
        return okResult("too late");
    };
    // The timer fires at 50 ms while the body sleeps for 300 ms. That ended is already true when
    // run() returns shows that the runner waited for the command instead of leaving it at work;
    // its late success is then replaced by the time-out.
    const auto result = run(dispatcher, {"status", "get", "--pretty", "--timeout", "0.05"});
    EXPECT_TRUE(dispatcher.ended);
    EXPECT_TRUE(dispatcher.sawStopRequest);
    EXPECT_EQ(result.exitCode, CLIExitCode::timeout);
    const auto envelope = parsed(result);
    EXPECT_EQ(envelope["command"], "status.get");
    EXPECT_EQ(envelope["error"],
              nlohmann::json::parse(R"({"code":"command_timeout","message":"The command timed out.",
        "details":{"command":"status.get","timeoutSeconds":"0.05"}})"));
    // After dispatch, --pretty holds for failures too.
    EXPECT_NE(result.stdout.find("\n  \"command\""), std::string::npos);
}

/// Returns once `token` asks to stop: a command still at work when its timer fires.
void waitUntilStopped(std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate is always false, so only a stop request ends the wait, and one made before the
    // call ends it at once. With a token that cannot be stopped this would block for good, so use
    // it only in raced commands.
    stopped.wait(lock, token, [] { return false; });
}

// What an end after the timer means depends on the command and on how it ended. A change that
// succeeded keeps its own answer. A read that succeeded becomes the time-out, and so do the
// failures here, where one marked with afterChange also reports the change already made.
TEST(CLIRunnerTest, ACommandThatEndsAfterItsTimerSaysWhatItChanged) {
    const std::vector<std::string> change{
        "source", "disable", "--source-id", "00000000-0000-0000-0000-00000000000B", "--timeout", "0.01"};
    const std::vector<std::string> read{"status", "get", "--timeout", "0.01"};
    const CLIInvocationResult late{CLIExitCode::success, "{\"late\":true}\n", {}};
    const struct Case {
        const char* name;
        std::vector<std::string> words;
        std::function<CLIInvocationResult()> end;
        /// The answer expected; none: the time-out.
        std::optional<CLIInvocationResult> answer;
        /// The change the time-out says was made; empty: none.
        std::string changeMade;
    } cases[] = {
        // Made late, it stands: its own answer, so that nobody makes it again.
        {"a change that ends with its success", change, [&] { return late; }, late, ""},
        // Stopped by the timer before it changed anything, as commands that wait stop.
        {"a change that stops when asked", change, []() -> CLIInvocationResult { throw CancellationError(); },
         std::nullopt, ""},
        {"a change that fails on its own", change,
         []() -> CLIInvocationResult {
             throw CLIError::sourceNotFound(*UUID::fromString("00000000-0000-0000-0000-00000000000b"));
         },
         std::nullopt, ""},
        {"a change that fails after it made its change", change,
         []() -> CLIInvocationResult {
             throw CLIError("metadata_database_disk_full", "The disk is full.", CLIExitCode::failed)
                 .afterChange("Recovery folder disabled.");
         },
         std::nullopt, "Recovery folder disabled."},
        // A read changed nothing: it timed out.
        {"a read that ends with its success", read, [&] { return late; }, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDispatcher dispatcher;
        dispatcher.body = [&](std::stop_token token) {
            // Holds the command until its timer has fired, so end() is late however fast or slow
            // the machine is.
            waitUntilStopped(token);
            return c.end();
        };
        const auto result = run(dispatcher, c.words);
        EXPECT_TRUE(dispatcher.sawStopRequest);
        if (c.answer) {
            EXPECT_EQ(result, *c.answer);
            continue;
        }
        EXPECT_EQ(result.exitCode, CLIExitCode::timeout);
        const auto error = parsed(result)["error"];
        EXPECT_EQ(error["code"], "command_timeout");
        // The command id is made from the first two words, source and disable giving
        // source.disable, so the words of a case have to start with those and not with an option.
        nlohmann::json details{{"command", c.words[0] + "." + c.words[1]}, {"timeoutSeconds", "0.01"}};
        if (c.changeMade.empty()) {
            EXPECT_EQ(error["message"], "The command timed out.");
        } else {
            EXPECT_EQ(error["message"],
                      c.changeMade + " But then the command failed: The command timed out.");
            details["changeMade"] = c.changeMade;
        }
        EXPECT_EQ(error["details"], details);
    }
}

TEST(CLIRunnerTest, ACommandThatFailsFirstReportsItsOwnError) {
    FakeDispatcher dispatcher;
    dispatcher.body = [](std::stop_token) -> CLIInvocationResult {
        throw CLIError::sourceNotFound(*UUID::fromString("00000000-0000-0000-0000-00000000000b"));
    };
    // The 30 second timer does not fire here, so the command's own error stands. --timeout may
    // also come before the command words, and the id given in lower case is reported in upper
    // case.
    const auto result = run(dispatcher, {"--timeout", "30", "status", "get"});
    EXPECT_EQ(result.exitCode, CLIExitCode::notFound);
    EXPECT_EQ(parsed(result)["error"]["details"]["sourceId"], "00000000-0000-0000-0000-00000000000B");
}

TEST(CLIRunnerTest, ErrorsOfTheFrameworkBecomeCommandFailed) {
    FakeDispatcher dispatcher;
    dispatcher.body = [](std::stop_token) -> CLIInvocationResult {
        throw DomainError("Inkvault.MetadataStore", 11, "database disk image is malformed");
    };
    // Once without and once with a time-out, because the exception has to survive both ways of
    // running a command.
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"doctor", "run"}, {"doctor", "run", "--timeout", "20"}}) {
        const auto result = run(dispatcher, words);
        EXPECT_EQ(result.exitCode, CLIExitCode::failed);
        // The text is compared whole: keys in alphabetical order, one line feed at the end, and
        // neither the error's domain nor its number 11 in the output.
        EXPECT_EQ(
            result.stdout,
            "{\"command\":\"doctor.run\",\"error\":{\"code\":\"command_failed\",\"details\":{\"command\":"
            "\"doctor.run\"},\"message\":\"database disk image is malformed\"},\"ok\":false,"
            "\"schemaVersion\":1}\n");
    }
}

// The cases turn on the SQLite result code. 517 is 5 + 2 * 256, so its low byte is that of busy,
// while 275 is 19 + 256, a constraint. For a failed rollback the first error decides, the one that
// led to it: busy and then an I/O error is busy, an I/O error and then busy is command_failed.
TEST(CLIRunnerTest, AStoreKeptBusyAnswersBusyWithGuidanceToRetry) {
    const auto busy = [] { return std::make_exception_ptr(MetadataStoreError("database is locked", 5)); };
    const struct Case {
        const char* name;
        std::exception_ptr error;
        CLIExitCode exitCode;
        const char* code;
    } cases[] = {
        {"busy", busy(), CLIExitCode::busy, "database_busy"},
        {"locked", std::make_exception_ptr(MetadataStoreError("database table is locked", 6)),
         CLIExitCode::busy, "database_busy"},
        {"busy while another connection wrote a snapshot (SQLITE_BUSY_SNAPSHOT)",
         std::make_exception_ptr(MetadataStoreError("database is locked", 517)), CLIExitCode::busy,
         "database_busy"},
        {"busy, then a failed rollback",
         std::make_exception_ptr(TransactionRollbackFailure(
             busy(), std::make_exception_ptr(MetadataStoreError("disk I/O error", 10)))),
         CLIExitCode::busy, "database_busy"},
        {"a constraint", std::make_exception_ptr(MetadataStoreError("CHECK constraint failed", 275)),
         CLIExitCode::failed, "command_failed"},
        {"a failed rollback after another failure",
         std::make_exception_ptr(TransactionRollbackFailure(
             std::make_exception_ptr(MetadataStoreError("disk I/O error", 10)), busy())),
         CLIExitCode::failed, "command_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDispatcher dispatcher;
        dispatcher.body = [&](std::stop_token) -> CLIInvocationResult { std::rethrow_exception(c.error); };
        const auto result = run(dispatcher, {"source", "list"});
        EXPECT_EQ(result.exitCode, c.exitCode);
        const auto error = parsed(result)["error"];
        EXPECT_EQ(error["code"], c.code);
        EXPECT_EQ(error["details"]["command"], "source.list");
        if (c.exitCode == CLIExitCode::busy) {
            // The runner knows neither the database nor who holds it: "another process", and no
            // promise that the doctor could tell which.
            EXPECT_EQ(error["message"],
                      "Another process kept the metadata database busy, so the command did not finish. Run "
                      "it again.");
            EXPECT_EQ(error["agent"]["suggestedCommands"], nlohmann::json::array());
            EXPECT_EQ(error["agent"]["canRetry"], true);
            EXPECT_EQ(error["agent"]["retryAfterSeconds"], 5);
            // The message is replaced by fixed guidance, so the text of the error itself has to be
            // kept in the details.
            EXPECT_FALSE(error["details"]["error"].get<std::string>().empty());
        }
    }
}

TEST(CLIRunnerTest, FailuresBeforeDispatchNameTheCommandLineAndAreNeverPretty) {
    FakeDispatcher dispatcher;
    dispatcher.body = [](std::stop_token) { return okResult("ran"); };
    // The words did not parse, so there is no command to name: the envelope says cli, and --pretty
    // has no effect although it came first.
    const auto unknown = run(dispatcher, {"--pretty", "frobnicate"});
    EXPECT_EQ(unknown.exitCode, CLIExitCode::usage);
    EXPECT_EQ(unknown.stdout,
              "{\"command\":\"cli\",\"error\":{\"code\":\"unknown_command\",\"details\":{\"syntax\":"
              "\"frobnicate\"},"
              "\"message\":\"Unknown command.\"},\"ok\":false,\"schemaVersion\":1}\n");
    const auto refused = run(dispatcher, {"status", "get", "--force", "--pretty"});
    EXPECT_EQ(parsed(refused)["command"], "cli");
    // The first line feed is also the last character, so the JSON stands on a single line.
    EXPECT_EQ(refused.stdout.find('\n'), refused.stdout.size() - 1);
    // The override decides whether the process counts as running from the bundle.
    const auto unbundled = run(dispatcher, {"monitoring", "enable"}, false);
    EXPECT_EQ(unbundled.exitCode, CLIExitCode::failed);
    EXPECT_EQ(parsed(unbundled)["error"]["code"], "bundled_app_required");
    EXPECT_EQ(dispatcher.calls, 0);
}

TEST(CLIRunnerTest, StreamingCommandsAreNeverRaced) {
    FakeDispatcher dispatcher;
    dispatcher.body = [](std::stop_token) {
        std::this_thread::sleep_for(100ms);
        return okResult("lines");
    };
    // The body takes 100 ms against a limit of 10 ms, so a raced run would have ended in a
    // time-out. raced being false shows that the executor got a token that cannot be stopped.
    EXPECT_EQ(run(dispatcher, {"logs", "tail", "--timeout", "0.01"}).stdout, "lines");
    EXPECT_FALSE(dispatcher.raced);
    EXPECT_EQ(run(dispatcher, {"events", "watch", "--timeout", "0.01"}).stdout, "lines");
    EXPECT_FALSE(dispatcher.raced);
}

TEST(CLIRunnerTest, OnlyTheStreamsGetTheOutputForLinesAsTheyAreMade) {
    FakeDispatcher dispatcher;
    dispatcher.body = [](std::stop_token) { return okResult("text"); };
    const CLILineWriter output{[](std::string_view) {}, {}};
    for (const auto& words : std::vector<std::vector<std::string>>{{"logs", "tail"}, {"events", "watch"}}) {
        run(dispatcher, words, std::nullopt, output);
        EXPECT_TRUE(dispatcher.hadStreamOutput) << words[0];
    }
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"logs", "recent"}, {"status", "get", "--timeout", "30"}}) {
        // The same writer is offered here, so it is the runner that withholds it from commands
        // that are not streams, with or without a time-out.
        run(dispatcher, words, std::nullopt, output);
        EXPECT_FALSE(dispatcher.hadStreamOutput) << words[0];
    }
}

TEST(CLIRunnerTest, AStreamRefusesATimeOutWithoutEnd) {
    FakeDispatcher dispatcher;
    dispatcher.body = [](std::stop_token) { return okResult("lines"); };
    for (const char* command : {"logs", "events"}) {
        const std::string verb = std::string(command) == "logs" ? "tail" : "watch";
        // 1e400 is beyond the largest double, about 1.8e308, and is read as infinity, which is why
        // the reported value is inf for both.
        for (const char* timeout : {"inf", "1e400"}) {
            const auto result = run(dispatcher, {"--pretty", command, verb, "--timeout", timeout});
            EXPECT_EQ(result.exitCode, CLIExitCode::usage);
            const auto envelope = parsed(result);
            EXPECT_EQ(envelope["command"], "cli");
            // The envelope names cli because the refusal comes before dispatch, while the details
            // still tell which stream was meant: logs and tail give logs.tail.
            const std::string id = std::string(command) + (verb == "tail" ? ".tail" : ".watch");
            EXPECT_EQ(envelope["error"],
                      nlohmann::json(
                          {{"code", "invalid_argument"},
                           {"message", "--timeout must be a finite number of seconds for a stream."},
                           {"details", {{"argument", "--timeout"}, {"command", id}, {"value", "inf"}}}}));
        }
    }
    EXPECT_EQ(dispatcher.calls, 0);
    // A long but finite stream runs.
    EXPECT_EQ(run(dispatcher, {"logs", "tail", "--timeout", "1e308"}).stdout, "lines");
    // The count stood at 0 after the four refusals, so this 1 is the finite stream; 1e308 still
    // fits in a double.
    EXPECT_EQ(dispatcher.calls, 1);
}

TEST(CLIRunnerTest, TimeOutsAreWrittenAsTheShortestDecimalThatReadsBack) {
    // Plain decimals serve from 0.0001 up to below 1e16, and exponents outside: 0.00001 gives
    // 1e-05 and 1e16 gives 1e+16. A whole number in the plain range keeps a .0, as 30 gives 30.0.
    const std::vector<std::pair<double, std::string>> cases{
        {30, "30.0"},
        {2.5, "2.5"},
        {0.00001, "1e-05"},
        {0.0001, "0.0001"},
        {0.05, "0.05"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {1.5e-7, "1.5e-07"},
        {1e100, "1e+100"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(decimalText(value), text);
        // The equality is exact on purpose: text with too few digits reads back as a neighbouring
        // double, as 0.3 would for 0.1 + 0.2, whose text needs 17 digits.
        EXPECT_EQ(std::stod(text), value);
    }
}

}  // namespace
}  // namespace inkvault
