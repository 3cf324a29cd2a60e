/*
 * Feeds lists of command-line words to the parser through `invocationOf` and compares the complete
 * outcome: the invocation it returns or the `CLIError` it throws. The first four tests are tables
 * of rows, each pairing words with an expected outcome, which `check` runs one by one; small
 * builders above it make the expected values, so that the tables stay readable. The rows rest on
 * one order of work: the global options and their values are taken out first, then the remaining
 * words are matched by count and name, then the command's own options are read. The last two tests
 * leave the tables: one pins down when two commands are equal, the other proves that each command
 * case can be reached from words.
 */
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLICommand.hpp"
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "platform/ISO8601.hpp"
#include "tests/cli/CLITestSupport.hpp"

namespace inkvault {
namespace {

using namespace CLIPayload;
using testing::invocationOf;

// The identifiers exist twice, as the text a row passes and as the value the parser must make of
// it. The text must stay a well-formed UUID, because the result of `fromString` is dereferenced
// unchecked, and it must stand before its UUID, since constants of one file are initialized in the
// order they are written.
const std::string id1 = "9f1c2b7e-0d4a-4c1e-8b2f-3a5d6e7f8091";
const UUID uuid1 = *UUID::fromString(id1);
// Ends in an upper-case `A`, so the rows that pass it also show that upper-case hexadecimal digits
// are accepted.
const std::string id2 = "00000000-0000-0000-0000-00000000000A";
const UUID uuid2 = *UUID::fromString(id2);

// The expected value of a row that parses. Leaving `options` out is an assertion too: the
// comparison then requires the global options to be at their defaults.
CLIInvocation invocation(CLICommand command, CLIGlobalOptions options = {}) {
    return CLIInvocation{std::move(command), options};
}

// For commands that carry no payload only: the `CLICommand` constructor throws
// `std::invalid_argument` for a case such as `sourceGet` that needs one.
CLICommand simple(CLICommandCase commandCase) {
    return CLICommand(commandCase);
}

// What differs from one refusal to the next. The exit status and the absence of agent guidance are
// the same for all of them, so `check` tests these itself.
struct Failure {
    std::string code;
    std::string message;
    std::map<std::string, std::string> details;
};

// One table row. The alternative held by `expected` decides whether the words must parse or must
// be refused.
struct Case {
    std::vector<std::string> words;
    std::variant<CLIInvocation, Failure> expected;
};

// Sets nothing but the time-out, so a row that uses it also requires the other global options to
// be at their defaults.
CLIGlobalOptions timeout(double seconds) {
    CLIGlobalOptions options;
    options.timeoutSeconds = Seconds(seconds);
    return options;
}

// The refused value stands in the details exactly as typed and not in the message: for `--timeout`
// with ` 1` the message is "Invalid value for --timeout." and the detail `value` keeps its leading
// space.
Failure invalid(const std::string& argument, const std::string& value) {
    return {"invalid_argument",
            "Invalid value for " + argument + ".",
            {{"argument", argument}, {"value", value}}};
}

// The same failure covers an option that is absent (`source get`) and one with no word after it
// (`logs recent --limit`); the details therefore hold no value.
Failure missing(const std::string& argument) {
    return {"missing_argument", "Missing required argument " + argument + ".", {{"argument", argument}}};
}

// The syntax appears both in the message and in the details. The refusals for `help status` and
// `logs` have empty details, which is why their rows spell out a `Failure` instead of calling
// this.
Failure expected(const std::string& syntax) {
    return {"invalid_usage", "Expected " + syntax + ".", {{"syntax", syntax}}};
}

// The message is fixed; the words as typed, joined by single spaces and including any command
// options among them, are found only in the details.
Failure unknown(const std::string& syntax) {
    return {"unknown_command", "Unknown command.", {{"syntax", syntax}}};
}

// Runs one row. Its checks do not stop the test, so one wrong row leaves the later ones to be
// tried. An exception that is not expected here, such as a `CLIError` from a row that should
// parse, leaves the function and ends the whole test.
void check(const Case& testCase) {
    std::string words;
    for (const auto& word : testCase.words) {
        // The brackets make empty words and stray spaces visible in a failure: `--timeout`, ` 1`,
        // `help` is shown as `[--timeout] [ 1] [help]`.
        words += "[" + word + "] ";
    }
    // All rows share the same assertions, so without the trace a failure would not say which row
    // it belongs to.
    SCOPED_TRACE(words);
    if (const auto* wanted = std::get_if<CLIInvocation>(&testCase.expected)) {
        EXPECT_EQ(invocationOf(testCase.words), *wanted);
        return;
    }
    const auto& failure = std::get<Failure>(testCase.expected);
    try {
        (void)invocationOf(testCase.words);
        // Reached only when nothing was thrown; without it a row whose words wrongly parse would
        // pass unnoticed.
        ADD_FAILURE() << "parsed, expected " << failure.code;
    } catch (const CLIError& error) {
        EXPECT_EQ(error.code(), failure.code);
        EXPECT_EQ(error.message(), failure.message);
        EXPECT_EQ(error.details(), failure.details);
        EXPECT_EQ(error.exitCode(), CLIExitCode::usage);
        EXPECT_FALSE(error.agent().has_value());
    }
}

// Global options may stand before, between or after the command words, and repeating a flag
// changes nothing. Because they are removed first, `source add --path --force` leaves `--path` as
// the last word, with no value to read.
TEST(CLIArgumentParserTest, GlobalOptionsAreTakenOutWhereverTheyStand) {
    CLIGlobalOptions pretty;
    pretty.pretty = true;
    CLIGlobalOptions all;
    // All four flags, but no time-out: the row that uses this must leave `timeoutSeconds` unset.
    all.interactive = all.pretty = all.noOpen = all.force = true;
    // The first row has no words at all and must parse to `help`, not fail.
    const std::vector<Case> cases{
        {{}, invocation(simple(CLICommandCase::help))},
        {{"--pretty", "status", "get"}, invocation(simple(CLICommandCase::statusGet), pretty)},
        {{"status", "--pretty", "get"}, invocation(simple(CLICommandCase::statusGet), pretty)},
        {{"status", "get", "--pretty", "--pretty"}, invocation(simple(CLICommandCase::statusGet), pretty)},
        {{"--force", "--no-open", "help", "--interactive", "--pretty"},
         invocation(simple(CLICommandCase::help), all)},
        {{"--timeout", "30", "source", "list"}, invocation(simple(CLICommandCase::sourceList), timeout(30))},
        // A later --timeout replaces an earlier one; its value may look like anything.
        {{"--timeout", "5", "help", "--timeout", "0.5"},
         invocation(simple(CLICommandCase::help), timeout(0.5))},
        // A flag meant as a value is the flag.
        {{"source", "add", "--path", "--force"}, missing("--path")},
        // Only the first --inkvault-cli is the launch argument; a second one is a command word.
        {{"--inkvault-cli", "status", "get"}, unknown("--inkvault-cli status get")},
    };
    for (const auto& testCase : cases) {
        check(testCase);
    }
}

// The whole word must be a number greater than zero. Hexadecimal floating point counts (`0x1p-2`
// is 1 × 2^-2 = 0.25), and so does infinity, whether written as `inf` or reached by overflow as
// with `1e400`. NaN, surrounding spaces and a trailing unit are refused.
TEST(CLIArgumentParserTest, TimeoutValuesFollowTheNumberRule) {
    // `--timeout` takes the next word whatever it is: in `--timeout status get` the word `status`
    // is consumed and reported as the bad value, and the command is not looked at.
    const std::vector<Case> cases{
        {{"--timeout", "1e1", "help"}, invocation(simple(CLICommandCase::help), timeout(10))},
        {{"--timeout", "0x1p-2", "help"}, invocation(simple(CLICommandCase::help), timeout(0.25))},
        {{"--timeout", "inf", "help"},
         invocation(simple(CLICommandCase::help), timeout(std::numeric_limits<double>::infinity()))},
        {{"--timeout", "1e400", "help"},
         invocation(simple(CLICommandCase::help), timeout(std::numeric_limits<double>::infinity()))},
        {{"--timeout", "0", "help"}, invalid("--timeout", "0")},
        {{"--timeout", "-1", "help"}, invalid("--timeout", "-1")},
        {{"--timeout", "nan", "help"}, invalid("--timeout", "nan")},
        {{"--timeout", " 1", "help"}, invalid("--timeout", " 1")},
        {{"--timeout", "1 ", "help"}, invalid("--timeout", "1 ")},
        {{"--timeout", "", "help"}, invalid("--timeout", "")},
        {{"--timeout", "1s", "help"}, invalid("--timeout", "1s")},
        {{"--timeout", "status", "get"}, invalid("--timeout", "status")},
        {{"help", "--timeout"}, missing("--timeout")},
        // A bad time-out is reported before the command words are looked at.
        {{"--timeout", "0", "no-such-group"}, invalid("--timeout", "0")},
    };
    for (const auto& testCase : cases) {
        check(testCase);
    }
}

// A wrong number of words is answered with the group's syntax, even when a name is wrong as well:
// `monitoring on now` gets the expected form although `on` is no command. With the right number, a
// wrong name is an unknown command, as in `status set`. Names are case-sensitive, and an
// unrecognized flag such as `--pretty-ish` counts as a word.
TEST(CLIArgumentParserTest, CommandWordsFollowTheCountRulesBeforeTheirNames) {
    const std::vector<Case> cases{
        {{"help", "status"}, Failure{"invalid_usage", "help does not take subcommands.", {}}},
        {{"logs"},
         Failure{"invalid_usage", "Expected logs path, logs recent --limit <n>, or logs tail.", {}}},
        {{"events"}, expected("events list --limit <n>")},
        {{"status"}, expected("status get")},
        {{"status", "set"}, unknown("status set")},
        {{"status", "get", "now"}, expected("status get")},
        {{"monitoring", "on", "now"}, expected("monitoring enable|disable|stop-and-quit")},
        {{"settings", "launch-at-login"}, expected("settings launch-at-login enable|disable")},
        {{"settings", "login", "enable"}, unknown("settings login enable")},
        {{"source", "list", "--pretty-ish"}, expected("source list")},
        {{"source", "rename", "--source-id", id1}, unknown("source rename --source-id " + id1)},
        {{"Status", "get"}, unknown("Status get")},
        {{"maintenance", "startup"}, invocation(simple(CLICommandCase::maintenanceStartup))},
        {{"admin", "process-cleanups", "now"}, expected("admin process-cleanups")},
        {{"settings", "launch-at-login", "disable"},
         invocation(simple(CLICommandCase::settingsLaunchAtLoginDisable))},
        {{"app", "foreground-status"}, invocation(simple(CLICommandCase::appForegroundStatus))},
    };
    for (const auto& testCase : cases) {
        check(testCase);
    }
}

// For a command's own options the first occurrence wins, the reverse of `--timeout`, where the
// last one does. Stray words after these commands are ignored, and `--limit=5` is such a word, so
// the default of 20 stays.
TEST(CLIArgumentParserTest, OptionsAreReadByTheirRulesAndTheFirstOccurrenceCounts) {
    // Also the expected value for `12:00:00+02:00`, which is the same instant as `10:00:00Z`. A
    // time without a zone is refused.
    const Date since = *parseISO8601("2024-05-01T10:00:00Z");
    const Date sinceFraction = *parseISO8601("2024-05-01T10:00:00.250Z");
    // Limits are whole numbers from 1 to 2^63 - 1: a plus sign and leading zeros are accepted
    // (`007` is 7), while `1e2`, which would do as a time-out, is refused. The status words belong
    // to their command: `queued` is valid for `protected-actions` and refused for
    // `staged-candidates`.
    const std::vector<Case> cases{
        {{"logs", "recent"}, invocation(CLICommand(CLICommandCase::logsRecent, Limit{20}))},
        {{"logs", "recent", "--limit", "20"}, invocation(CLICommand(CLICommandCase::logsRecent, Limit{20}))},
        {{"logs", "recent", "stray"}, invocation(CLICommand(CLICommandCase::logsRecent, Limit{20}))},
        {{"logs", "recent", "--limit", "+5"}, invocation(CLICommand(CLICommandCase::logsRecent, Limit{5}))},
        {{"logs", "recent", "--limit", "007"}, invocation(CLICommand(CLICommandCase::logsRecent, Limit{7}))},
        {{"logs", "recent", "--limit", "9223372036854775807"},
         invocation(CLICommand(CLICommandCase::logsRecent, Limit{std::numeric_limits<std::int64_t>::max()}))},
        {{"logs", "recent", "--limit", "9223372036854775808"}, invalid("--limit", "9223372036854775808")},
        {{"logs", "recent", "--limit", "0"}, invalid("--limit", "0")},
        {{"logs", "recent", "--limit", "-3"}, invalid("--limit", "-3")},
        {{"logs", "recent", "--limit", "1e2"}, invalid("--limit", "1e2")},
        {{"logs", "recent", "--limit", " 5"}, invalid("--limit", " 5")},
        {{"logs", "recent", "--limit"}, missing("--limit")},
        {{"logs", "recent", "--limit=5"}, invocation(CLICommand(CLICommandCase::logsRecent, Limit{20}))},
        {{"logs", "tail"}, invocation(CLICommand(CLICommandCase::logsTail, Stream{}))},
        {{"events", "watch", "--since", "2024-05-01T10:00:00Z", "--limit", "3"},
         invocation(CLICommand(CLICommandCase::eventsWatch, Stream{3, since}))},
        {{"logs", "tail", "--since", "2024-05-01T10:00:00.250Z"},
         invocation(CLICommand(CLICommandCase::logsTail, Stream{std::nullopt, sinceFraction}))},
        {{"logs", "tail", "--since", "2024-05-01T12:00:00+02:00"},
         invocation(CLICommand(CLICommandCase::logsTail, Stream{std::nullopt, since}))},
        {{"logs", "tail", "--since", "2024-05-01T10:00:00"}, invalid("--since", "2024-05-01T10:00:00")},
        {{"logs", "tail", "--since", "yesterday"}, invalid("--since", "yesterday")},
        {{"source", "get", "--source-id", id1, "--source-id", id2},
         invocation(CLICommand(CLICommandCase::sourceGet, Source{uuid1}))},
        {{"source", "get", "--source-id", id2, "extra"},
         invocation(CLICommand(CLICommandCase::sourceGet, Source{uuid2}))},
        {{"source", "get", "--source-id", "9f1c2b7e0d4a4c1e8b2f3a5d6e7f8091"},
         invalid("--source-id", "9f1c2b7e0d4a4c1e8b2f3a5d6e7f8091")},
        {{"source", "get"}, missing("--source-id")},
        {{"source", "replace", "--path", "/tmp"}, missing("--source-id")},
        {{"source", "add"}, invocation(CLICommand(CLICommandCase::sourceAdd, OptionalPath{}))},
        // A path option names a file or folder: an empty value is a usage error naming it.
        {{"source", "add", "--path", ""}, invalid("--path", "")},
        {{"source", "replace", "--source-id", id1, "--path", ""}, invalid("--path", "")},
        {{"source", "reauthorize", "--source-id", id1, "--path", ""}, invalid("--path", "")},
        {{"snapshot", "restore-copy", "--snapshot-id", id1, "--destination", ""},
         invalid("--destination", "")},
        {{"source", "add", "--path", " "},
         invocation(CLICommand(CLICommandCase::sourceAdd, OptionalPath{CLIText{" "}}))},
        {{"snapshot", "preview", "--history-id", id1, "--snapshot-id", id2},
         invocation(CLICommand(CLICommandCase::snapshotPreview,
                               CLIPayload::SnapshotPreview{uuid1, uuid2, CLISnapshotPreviewMode::full}))},
        {{"snapshot", "preview", "--snapshot-id", id2, "--history-id", id1, "--mode", "changes"},
         invocation(CLICommand(CLICommandCase::snapshotPreview,
                               CLIPayload::SnapshotPreview{uuid1, uuid2, CLISnapshotPreviewMode::changes}))},
        {{"snapshot", "preview", "--history-id", id1, "--snapshot-id", id2, "--mode", "Full"},
         invalid("--mode", "Full")},
        {{"snapshot", "restore-copy", "--snapshot-id", id1, "--destination", "~/Restored"},
         invocation(CLICommand(CLICommandCase::snapshotRestoreCopy,
                               SnapshotRestoreCopy{uuid1, CLIText{"~/Restored"}}))},
        {{"admin", "staged-candidates"},
         invocation(CLICommand(CLICommandCase::adminStagedCandidates, StagedCandidates{}))},
        {{"admin", "staged-candidates", "--status", "queued"}, invalid("--status", "queued")},
        {{"admin", "protected-actions", "--status", "queued", "--limit", "2"},
         invocation(CLICommand(CLICommandCase::adminProtectedActions,
                               ProtectedActions{ProtectedActionStatus::queued, 2}))},
    };
    for (const auto& testCase : cases) {
        check(testCase);
    }
}

// The tables above rely on `==`, so this shows that it sees a difference in the payload alone and
// in the global options alone.
TEST(CLIArgumentParserTest, ValuesAreEqualOnlyWithTheSamePayloadAndOptions) {
    const auto noPath = CLICommand(CLICommandCase::sourceAdd, OptionalPath{});
    // An empty path differs from no path. It has to be built by hand here, since the parser
    // refuses `--path` with an empty value.
    const auto emptyPath = CLICommand(CLICommandCase::sourceAdd, OptionalPath{CLIText{""}});
    EXPECT_NE(noPath, emptyPath);
    // A precomposed and a decomposed accent are the same text.
    EXPECT_EQ(CLICommand(CLICommandCase::sourceAdd, OptionalPath{CLIText{"/Caf\xC3\xA9"}}),
              CLICommand(CLICommandCase::sourceAdd, OptionalPath{CLIText{"/Cafe\xCC\x81"}}));
    EXPECT_NE(CLICommand(CLICommandCase::snapshotPreview,
                         CLIPayload::SnapshotPreview{uuid1, uuid2, CLISnapshotPreviewMode::full}),
              CLICommand(CLICommandCase::snapshotPreview,
                         CLIPayload::SnapshotPreview{uuid1, uuid2, CLISnapshotPreviewMode::changes}));
    EXPECT_NE(invocationOf({"help"}), invocationOf({"help", "--pretty"}));
    // The constructor holds case and payload together in both directions: a case that needs a
    // payload cannot be made without one, and `help` cannot be given one.
    EXPECT_THROW(CLICommand(CLICommandCase::sourceGet), std::invalid_argument);
    EXPECT_THROW(CLICommand(CLICommandCase::help, Limit{3}), std::invalid_argument);
}

// Guards the parser and `CLICommandCase` against drifting apart: the position of a form in the
// list must equal the numeric value of the case it parses to, so a new command needs its form
// inserted at the matching place.
TEST(CLIArgumentParserTest, EveryCaseHasAFormThatParsesBackToIt) {
    // One argument vector per case, in case order: the parser reaches every case.
    const std::vector<std::vector<std::string>> forms{
        {"logs", "recent"},
        {"logs", "tail"},
        {"events", "list"},
        {"events", "watch"},
        {"source", "get", "--source-id", id1},
        {"source", "add"},
        {"source", "replace", "--source-id", id1},
        {"source", "reauthorize", "--source-id", id1},
        {"source", "enable", "--source-id", id1},
        {"source", "disable", "--source-id", id1},
        {"source", "remove", "--source-id", id1},
        {"source", "scan", "--source-id", id1},
        {"source", "reveal", "--source-id", id1},
        {"history", "get", "--history-id", id1},
        {"history", "delete", "--history-id", id1},
        {"snapshot", "list", "--history-id", id1},
        {"snapshot", "preview", "--history-id", id1, "--snapshot-id", id1},
        {"snapshot", "operations", "--snapshot-id", id1},
        {"snapshot", "restore-copy", "--snapshot-id", id1},
        {"snapshot", "recover-through-word", "--snapshot-id", id1},
        {"snapshot", "retry-latest-operation", "--snapshot-id", id1},
        {"snapshot", "reveal-latest-artifact", "--snapshot-id", id1},
        {"snapshot", "open-recovery-folder", "--snapshot-id", id1},
        {"admin", "staged-candidates"},
        {"admin", "protected-actions"},
        {"admin", "broker-scan-source", "--source-id", id1},
        {"help"},
        {"status", "get"},
        {"doctor", "run"},
        {"paths", "get"},
        {"logs", "path"},
        {"app", "foreground-status"},
        {"helper", "status"},
        {"helper", "register"},
        {"helper", "unregister"},
        {"helper", "open-login-items"},
        {"monitoring", "enable"},
        {"monitoring", "disable"},
        {"monitoring", "stop-and-quit"},
        {"settings", "launch-at-login", "enable"},
        {"settings", "launch-at-login", "disable"},
        {"source", "recommended"},
        {"source", "list"},
        {"source", "create-default"},
        {"source", "reveal-recommended"},
        {"word", "open"},
        {"history", "list"},
        {"cleanup", "status"},
        {"cleanup", "run"},
        {"admin", "service-state"},
        {"admin", "broker-lock"},
        {"admin", "process-protected-actions"},
        {"admin", "process-cleanups"},
        {"maintenance", "stats"},
        {"maintenance", "run"},
        {"maintenance", "scan-blob-store"},
        {"maintenance", "startup"},
    };
    // Used only to print a form in a failure message.
    const auto text = [](const std::vector<std::string>& words) {
        std::string joined;
        for (const auto& word : words) {
            joined += (joined.empty() ? "" : " ") + word;
        }
        return joined;
    };
    // A wrong count does not end the test, so that the checks below can still tell which case is
    // affected.
    EXPECT_EQ(forms.size(), cliCommandCaseCount) << "One form per case of CLICommandCase: a new command adds "
                                                    "its words to this list, at its case's place.";
    // One counter per case, starting at zero and indexed by the case's numeric value.
    std::vector<std::size_t> formsOfCase(cliCommandCaseCount);
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const CLICommandCase parsed = invocationOf(forms[i]).command.commandCase();
        ++formsOfCase[static_cast<std::size_t>(parsed)];
        // Forms beyond the number of cases have no case to be compared with; they are still parsed
        // and counted, so a duplicate shows up in the loop below.
        if (i < cliCommandCaseCount) {
            EXPECT_EQ(parsed, static_cast<CLICommandCase>(i))
                << "\"" << text(forms[i]) << "\" parses to " << cliCommandCaseName(parsed) << ", but form "
                << i << " is the form of " << cliCommandCaseName(static_cast<CLICommandCase>(i))
                << ": the forms stand in the order of CLICommandCase.";
        }
    }
    // Names the actual gap. If the form `events list` at index 2 were dropped, each later form
    // would move up one place and fail the position check above, but only the count of that one
    // case would be 0 here.
    for (const auto commandCase : allCLICommandCases()) {
        EXPECT_EQ(formsOfCase[static_cast<std::size_t>(commandCase)], 1u)
            << "No form (or more than one) parses to " << cliCommandCaseName(commandCase)
            << ": add its words to this list, at its place in the order of CLICommandCase.";
    }
}

}  // namespace
}  // namespace inkvault
