/*
 * Checks the command-line vocabulary as a contract: what CLI errors carry, how they read as JSON,
 * what the command table holds and how result records are written. Guidance is pushed through the
 * failure envelope and parsed back, so those expectations apply to the JSON a caller receives and
 * not just to C++ values. The table is first counted through its groups, because a lookup by case
 * stops the process when a row is absent; totals, phase borders and flags are compared after that.
 * Quoting of program paths is tried against a real shell.
 */
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIBrokerRouting.hpp"
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandMetadata.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "platform/Errors.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"

namespace inkvault {
namespace {

// Written in lower case on purpose of contrast: the details expected below hold the same UUID in
// upper case. The parse result is dereferenced during static initialisation, so the text has to
// stay a well-formed UUID.
const UUID someID = *UUID::fromString("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");

// Writes the error as a failure envelope, parses that text and picks out the guidance object. The
// parsed value is mutable, so an absent key reads as JSON null here and does not throw.
nlohmann::json agentJSON(const CLIError& error) {
    return nlohmann::json::parse(writeJSONEnvelope(CLIFailureEnvelope("x", error, "InkvaultApp"), false))["error"]["agent"];
}

// Table-driven: each row calls one factory and lists everything the resulting error should hold.
// The foreground-app factory has two rows because its PID is optional: without one the detail key
// is absent, with 812 it is present.
TEST(CLIErrorTest, FactoriesFillCodeMessageExitClassDetailsAndGuidance) {
    // The order of the fields matters twice: the rows are aggregate-initialised by position, and
    // the loop unpacks them by position.
    struct Case {
        CLIError error;
        const char* code;
        const char* message;
        CLIExitCode exitCode;
        // Compared as a whole, so a surplus key fails a row just as a missing one does. Values are
        // text, which is why the PID 812 is expected as "812".
        CLIError::Details details;
        // Only the presence of guidance is checked with this; its contents are the subject of the
        // next two tests.
        bool hasAgent;
    };
    const std::string id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    const std::vector<Case> cases{
        {CLIError::missingArgument("--source-id"),
         "missing_argument",
         "Missing required argument --source-id.",
         CLIExitCode::usage,
         {{"argument", "--source-id"}},
         false},
        {CLIError::sourceNotFound(someID),
         "source_not_found",
         "Source not found.",
         CLIExitCode::notFound,
         {{"sourceId", id}},
         false},
        {CLIError::snapshotHistoryMismatch(someID, someID),
         "snapshot_history_mismatch",
         "Snapshot does not belong to the requested history.",
         CLIExitCode::usage,
         {{"historyId", id}, {"snapshotId", id}},
         false},
        {CLIError::bundledAppRequired("source.add"),
         "bundled_app_required",
         "This command must run from the bundled app. Run it with the InkvaultApp executable inside "
         "InkvaultApp.app (Contents/MacOS/InkvaultApp).",
         CLIExitCode::failed,
         {{"command", "source.add"}},
         true},
        {CLIError::busyForegroundApp("history.delete", std::nullopt),
         "busy_foreground_app",
         "A foreground Quillstash app instance is already running.",
         CLIExitCode::busy,
         {{"command", "history.delete"}},
         true},
        {CLIError::busyForegroundApp("history.delete", 812),
         "busy_foreground_app",
         "A foreground Quillstash app instance is already running.",
         CLIExitCode::busy,
         {{"command", "history.delete"}, {"foregroundPID", "812"}},
         true},
        {CLIError::busyBroker("healthy_broker_lock", std::nullopt),
         "busy_broker",
         "A healthy broker already owns the broker lock.",
         CLIExitCode::busy,
         {{"reason", "healthy_broker_lock"}},
         true},
        {CLIError::pathRequired("--path", "source.add"),
         "path_required",
         "This command needs an explicit path unless --interactive is used.",
         CLIExitCode::usage,
         {{"command", "source.add"}, {"argument", "--path"}},
         true},
        {CLIError::recoveryOperationNotFound(someID),
         "recovery_operation_not_found",
         "No recovery operation was found for this snapshot.",
         CLIExitCode::notFound,
         {{"snapshotId", id}},
         false},
        {CLIError::commandFailed("status.get",
                                 std::make_exception_ptr(DomainError("Inkvault.Test", 3, "Disk gone."))),
         "command_failed",
         "Disk gone.",
         CLIExitCode::failed,
         {{"command", "status.get"}},
         false},
    };
    // The checks are EXPECT and not ASSERT, so one wrong field does not hide the others or the
    // rows after it.
    for (const auto& [error, code, message, exitCode, details, hasAgent] : cases) {
        // Names the row in a failure message. The two foreground-app rows share a code, so only
        // their details tell them apart.
        SCOPED_TRACE(code);
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(error.exitCode(), exitCode);
        EXPECT_EQ(error.details(), details);
        EXPECT_EQ(error.agent().has_value(), hasAgent);
        // A CLI error names neither its code nor its message when handled as any error.
        EXPECT_EQ(std::string(error.what()).find(error.code()), std::string::npos);
    }
}

// The boolean fields are written even when they are false, while the retry delay is written only
// when the error has one. Comparing the first object as a whole proves the second half: a stray
// retryAfterSeconds, even as null, would break the equality.
TEST(CLIErrorTest, GuidanceWritesItsFixedFieldsAndLeavesAbsentOnesOut) {
    const auto bundled = agentJSON(CLIError::bundledAppRequired("x"));
    EXPECT_EQ(bundled,
              nlohmann::json::parse(R"({"canAutomate":true,"canRetry":true,"requiresComputerUse":false,
        "requiresUserInput":false,
        "suggestedCommands":["InkvaultApp --inkvault-cli doctor run"]})"));
    // The two busy errors carry different delays, 5 seconds for the foreground app and 10 for the
    // broker, so a shared default would fail one of the two checks.
    const auto busy = agentJSON(CLIError::busyForegroundApp("x", 1));
    EXPECT_EQ(busy["retryAfterSeconds"], 5);
    EXPECT_EQ(busy["suggestedCommands"],
              nlohmann::json({"InkvaultApp --inkvault-cli app foreground-status"}));
    EXPECT_EQ(agentJSON(CLIError::busyBroker("x", 1))["retryAfterSeconds"], 10);
    EXPECT_FALSE(agentJSON(CLIError::pathRequired("a", "b")).contains("retryAfterSeconds"));
}

// An error stores suggestions as bare command words; the program is put in front only when the
// envelope is built. The same error can therefore be written for differently installed programs.
TEST(CLIErrorTest, TheFailureEnvelopeSpellsEachSuggestionWithTheProgramItIsGiven) {
    // The conversion to a vector throws when the list is absent, so missing guidance fails the
    // test and cannot pass for an empty list.
    const auto suggested = [](const CLIError& error, std::string_view program) {
        return nlohmann::json::parse(writeJSONEnvelope(CLIFailureEnvelope("x", error, program), false))
            ["error"]["agent"]["suggestedCommands"]
                .get<std::vector<std::string>>();
    };
    // The blank and the apostrophe both force quoting, and the apostrophe also needs an escape
    // inside the quotes.
    const std::string program = "/opt/Quill's Apps/InkvaultApp.app/Contents/MacOS/InkvaultApp";
    // A single quote cannot stand inside single quotes in a shell, so the quoting closes, adds an
    // escaped quote and opens again: Quill's becomes 'Quill'\''s'.
    const std::string quoted = "'/opt/Quill'\\''s Apps/InkvaultApp.app/Contents/MacOS/InkvaultApp'";
    EXPECT_EQ(suggested(CLIError::busyBroker("healthy_broker_lock", 1), program),
              (std::vector<std::string>{quoted + " --inkvault-cli admin broker-lock",
                                        quoted + " --inkvault-cli events list --limit 20"}));
    // This error comes from the broker routing and not from a CLIError factory, yet has to suggest
    // the same two commands in the same order.
    EXPECT_EQ(suggested(brokerUnresponsiveError(7), program),
              (std::vector<std::string>{quoted + " --inkvault-cli admin broker-lock",
                                        quoted + " --inkvault-cli events list --limit 20"}));
    // Another program in the same process: nothing of the first one stays behind.
    EXPECT_EQ(suggested(CLIError::pathRequired("--path", "source.add"), "/usr/bin/InkvaultApp"),
              (std::vector<std::string>{"/usr/bin/InkvaultApp --inkvault-cli help --pretty"}));
    // Looks at the error itself, before any envelope: neither the program nor --inkvault-cli is
    // part of the stored text.
    EXPECT_EQ(CLIError::bundledAppRequired("x").agent()->suggestedCommands,
              (std::vector<std::string>{"doctor run"}))
        << "an error holds the words alone";
}

// The quoting is judged by /bin/sh itself and not by comparison with an expected spelling, so
// another correct way of quoting would pass too, apart from the plain path.
TEST(CLIErrorTest, AProgramPathReadsBackFromTheShellAsOneWord) {
    // Each path after the first brings another hazard: a blank, an apostrophe, expansions with a
    // backslash and double quotes, operators and globs, line breaks and tabs, and a percent sign
    // with UTF-8 bytes outside ASCII.
    const std::vector<std::string> programs{
        "/usr/lib/quillstash/InkvaultApp.app/Contents/MacOS/InkvaultApp",
        "/opt/My Apps/InkvaultApp",
        "/opt/it's/InkvaultApp",
        "/opt/$HOME/`id`/\\\"x\"/InkvaultApp",
        "/opt/a;b|c&d*e?f~g#h(i)j<k>l/InkvaultApp",
        "/opt/new\nline\ttab/InkvaultApp",
        "/opt/100%/d\xC3\xA9j\xC3\xA0/InkvaultApp",
    };
    EXPECT_EQ(programCommandLine(programs[0]), programs[0]) << "a plain path stays as it is";
    // The path is an argument of printf and not its format, so a percent sign stays literal. A
    // path split at its blank would show up: printf reuses %s for each word, and "/opt/My Apps"
    // would come out as "/opt/MyApps".
    for (const auto& program : programs) {
        // The shell prints its first word after the program: the program itself, unchanged.
        const auto outcome =
            testing::runProcess("/bin/sh", {"-c", "printf %s " + programCommandLine(program)});
        EXPECT_EQ(outcome.status, 0) << program;
        EXPECT_EQ(outcome.standardOutput, program);
        EXPECT_EQ(cliCommandLine(program, "doctor run"),
                  programCommandLine(program) + " --inkvault-cli doctor run");
    }
}

// Status 1 is deliberately not in the list, so the sequence goes from 0 straight to 2. Scripts see
// these numbers, so both the values and their order are pinned.
TEST(CLIExitCodeTest, RawValuesAreTheProcessStatusesWithoutOne) {
    std::vector<std::int32_t> raw;
    for (const auto code : allCLIExitCodes) {
        raw.push_back(rawValue(code));
    }
    EXPECT_EQ(raw, (std::vector<std::int32_t>{0, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(cliExitCodeFromRawValue(7), CLIExitCode::busy);
    // The gap, a negative number, the first number past the end, and 256, which would turn into 0
    // and so into success if it were cut to eight bits.
    for (const int value : {1, -1, 8, 256}) {
        EXPECT_FALSE(cliExitCodeFromRawValue(value).has_value()) << value;
    }
}

/// The case name a command identifier stands for: its words joined in lower camel case
/// ("settings.launchAtLogin.enable" is settingsLaunchAtLoginEnable).
std::string caseNameOfIdentifier(std::string_view identifier) {
    std::string name;
    bool capital = false;
    // A dot is dropped and makes the next character a capital, so "logs.recent" gives logsRecent.
    // Capitals already in the identifier are kept.
    for (const char c : identifier) {
        if (c == '.') {
            capital = true;
        } else {
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF, which a plain char can hold.
            name += capital ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            capital = false;
        }
    }
    return name;
}

TEST(CLICatalogueTest, TheTableHoldsEveryCommandOnceWithItsInvariants) {
    // Every case has one row, looked for in the groups themselves (a case without a row would stop
    // the process in `commandRowOf`), and each row's identifier is its case's name in dotted form.
    std::vector<int> rowsOfCase(cliCommandCaseCount);
    // The groups are walked directly, with no lookup by case, so a missing row is counted as 0 and
    // the process goes on.
    for (const CLICommandGroup* group : commandGroups()) {
        for (const CLICommandRow& row : group->rows) {
            // The checked at() turns a case value beyond the case count into an exception in place
            // of a write past the vector.
            ++rowsOfCase.at(static_cast<std::size_t>(row.commandCase));
            EXPECT_EQ(caseNameOfIdentifier(row.metadata.command), cliCommandCaseName(row.commandCase))
                << "The row \"" << row.metadata.command << "\" belongs to the case its identifier names.";
        }
    }
    // The result is collected and asserted after the loop, so one run reports every case with a
    // wrong number of rows.
    bool everyCaseHasOneRow = true;
    for (const auto commandCase : allCLICommandCases()) {
        const int rows = rowsOfCase[static_cast<std::size_t>(commandCase)];
        EXPECT_EQ(rows, 1) << cliCommandCaseName(commandCase)
                           << " needs exactly one row: add it to its group's table (CLI<Group>Commands.cpp).";
        everyCaseHasOneRow = everyCaseHasOneRow && rows == 1;
    }
    // What follows looks rows up by case, which stops the process for a case without one: this test
    // ends here instead, and the other tests still run.
    ASSERT_TRUE(everyCaseHasOneRow) << "Add the missing rows named above; the counts below are checked then.";

    // The size has to be an ASSERT: the fixed positions 18, 19 and 49 are read below and need the
    // rows to exist.
    const auto& all = CLICommandMetadata::all();
    ASSERT_EQ(all.size(), 57u) << "A command was added or removed: the counts of this test (rows, rows by "
                                  "phase, identifiers, effects) and of the next one (safeWhileAppRunning) "
                                  "change with it.";
    EXPECT_EQ(CLICommandMetadata::phaseOneCommands().size(), 19u);
    EXPECT_EQ(CLICommandMetadata::phaseTwoCommands().size(), 30u);
    EXPECT_EQ(CLICommandMetadata::phaseThreeCommands().size(), 8u);
    // The boundaries of the phases in `help` order: a new row moves the ones after its place.
    const char* const moved =
        " is no longer at this place of `help`: a row added before it moves it; update the position "
        "(phase 1 is rows 0-18, phase 2 rows 19-48, phase 3 rows 49-56, each in group order).";
    EXPECT_EQ(all.front().command, "help") << "help" << moved;
    EXPECT_EQ(all.back().command, "maintenance.startup") << "maintenance.startup" << moved;
    // The positions follow from the counts: 19 rows of phase 1 fill 0 to 18, phase 2 starts at 19,
    // and 19 + 30 = 49 starts phase 3.
    EXPECT_EQ(all[18].command, "maintenance.stats") << "maintenance.stats (the last row of phase 1)" << moved;
    EXPECT_EQ(all[19].command, "monitoring.enable") << "monitoring.enable (the first row of phase 2)" << moved;
    EXPECT_EQ(all[49].command, "events.watch") << "events.watch (the first row of phase 3)" << moved;

    // A set drops duplicates, so its size equals the number of rows only when no identifier occurs
    // twice.
    std::set<std::string> identifiers;
    std::map<std::string, int> effects;
    for (const auto& row : all) {
        identifiers.insert(row.command);
        // Phase and effect form one key, such as "2 mutation"; a key seen for the first time
        // starts at 0 before it is counted.
        ++effects[std::to_string(row.phase) + " " + row.effect];
        EXPECT_EQ(row.exitCodes, (std::vector<std::int32_t>{0, 2, 3, 4, 5, 6, 7})) << row.command;
        // Holds in both directions: these two commands stream ndjson, and no other row may.
        EXPECT_EQ(row.stdout == CLIOutputMode::ndjson,
                  row.command == "events.watch" || row.command == "logs.tail");
        // Phase 1 is the harmless part of the table: its rows run beside the app, need no bundle,
        // lock or force, and open nothing.
        if (row.phase == 1) {
            EXPECT_TRUE(row.safeWhileAppRunning && !row.requiresBundledApp && !row.requiresBrokerLock &&
                        !row.requiresInternalCLI && !row.requiresForce && !row.mayOpenWord &&
                        !row.mayOpenFinder && !row.supportsNoOpen && !row.supportsInteractive)
                << row.command;
        }
    }
    EXPECT_EQ(identifiers.size(), 57u);
    // The counts add up per phase to the totals above: 19 for phase 1, 19 + 8 + 3 = 30 for phase 2
    // and 4 + 4 = 8 for phase 3. An effect spelled differently would appear as a key of its own
    // and fail the comparison.
    EXPECT_EQ(effects, (std::map<std::string, int>{{"1 read_only", 19},
                                                   {"2 mutation", 19},
                                                   {"2 read_only", 8},
                                                   {"2 broker_routed_mutation", 3},
                                                   {"3 read_only", 4},
                                                   {"3 admin_mutation", 4}}));
    // Every case finds its own row through its identifier.
    for (const auto commandCase : allCLICommandCases()) {
        EXPECT_EQ(metadataFor(commandCase).command, commandID(commandCase));
    }
}

// Real command lines are parsed and the identifier is read from the result. Hyphenated words turn
// into camel case, and options with their values leave no trace in the identifier.
TEST(CLICatalogueTest, IdentifiersAreTheCommandWordsInLowerCamelCase) {
    for (const auto& [words, identifier] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"app", "foreground-status"}, "app.foregroundStatus"},
             {{"settings", "launch-at-login", "enable"}, "settings.launchAtLogin.enable"},
             {{"logs", "recent", "--limit", "3"}, "logs.recent"},
             {{"snapshot", "preview", "--history-id", "00000000-0000-0000-0000-000000000001", "--snapshot-id",
               "00000000-0000-0000-0000-000000000002", "--mode", "changes"},
              "snapshot.preview"},
         }) {
        EXPECT_EQ(testing::invocationOf(words).command.commandID(), identifier);
    }
    // Searches by identifier and returns a copy. An unknown identifier throws with its own text,
    // so a renamed command fails by name.
    const auto row = [](const char* identifier) {
        for (const auto& candidate : CLICommandMetadata::all()) {
            if (candidate.command == identifier) {
                return candidate;
            }
        }
        throw std::logic_error(identifier);
    };
    EXPECT_TRUE(row("helper.openLoginItems").safeWhileAppRunning);
    EXPECT_FALSE(row("helper.openLoginItems").requiresBundledApp);
    EXPECT_EQ(row("snapshot.retryLatestOperation").effect, "mutation");
    EXPECT_FALSE(row("maintenance.startup").requiresBrokerLock);
    EXPECT_TRUE(row("word.open").mayOpenWord);
    EXPECT_EQ(row("snapshot.preview").syntax,
              "snapshot preview --history-id <uuid> --snapshot-id <uuid> --mode full|changes");
    // Of the 57 rows 37 are left as usable beside the app; 19 of those are phase 1, so 18 belong
    // to the later phases.
    EXPECT_EQ(std::count_if(CLICommandMetadata::all().begin(), CLICommandMetadata::all().end(),
                            [](const auto& candidate) { return !candidate.safeWhileAppRunning; }),
              20);
}

// An absent optional leaves no key, not even a null, so a record with nothing set is {}. A list is
// different: it writes "items" even when empty, so readers can loop over it without a check.
TEST(CLIRecordsTest, ResultRecordsLeaveAbsentFieldsOut) {
    EXPECT_EQ(writeJSONEnvelope(CLIWatchContext{}, false), "{}\n");
    // The delay is a floating-point number and keeps its decimal part in the text: 10.0 and not
    // 10.
    EXPECT_EQ(writeJSONEnvelope(CLIWatchContext{std::nullopt, std::nullopt, 10.0}, false),
              "{\"timeoutSeconds\":10.0}\n");
    EXPECT_NE(CLIWatchContext{}, (CLIWatchContext{20, std::nullopt, std::nullopt}));
    EXPECT_EQ(writeJSONEnvelope(CLIListResult<CLIPathResult>{}, false), "{\"items\":[]}\n");
}

// Raw values are matched byte for byte: no case folding, no trimming, and empty text is no
// default.
TEST(CLIRecordsTest, ThePreviewModeReadsOnlyItsExactRawValues) {
    EXPECT_EQ(fromRawValue<CLISnapshotPreviewMode>("changes"), CLISnapshotPreviewMode::changes);
    for (const char* text : {"CHANGES", " changes", "", "Full"}) {
        EXPECT_FALSE(fromRawValue<CLISnapshotPreviewMode>(text).has_value()) << text;
    }
    EXPECT_EQ(nlohmann::json(CLISnapshotPreviewMode::full).dump(), "\"full\"");
    EXPECT_FALSE(fromRawValue<CLIOutputMode>("JSON").has_value());
}

}  // namespace
}  // namespace inkvault
