/*
 * Drives validateGlobalOptions through a table of command lines, each with a terminal flag, a
 * bundle flag and an environment, and compares what it throws with the row's expectation. Words
 * become a CLIInvocation through invocationOf, so a row reads like something typed. Rows that
 * break two rules at once pin the order of the checks, since the error that surfaces shows which
 * check ran first.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIGlobalOptionValidation.hpp"
#include "tests/cli/CLITestSupport.hpp"

namespace inkvault {
namespace {

// One row of the table. Rows are aggregates, so trailing fields may be left off and then take
// their defaults.
struct Case {
    std::vector<std::string> words;
    bool terminal;
    bool bundled;
    Environment environment;
    /// The code of the refusal, or nothing when the invocation passes.
    std::optional<std::string> code;
    // Left empty, the text is not compared; rows that only care which check fired stop at the
    // code.
    std::optional<std::string> message = std::nullopt;
    // Empty means unchecked, which differs from a present but empty Details: that one demands an
    // error carrying no details.
    std::optional<CLIError::Details> details = std::nullopt;
};

TEST(CLIGlobalOptionValidationTest, ChecksRunInTheirOrderAndStopAtTheFirstRefusal) {
    const std::string id = "00000000-0000-0000-0000-000000000001";
    const CLIError::Details none;
    // Both switches count only when their value is exactly "1": the rows with "true" and " 1" are
    // refused as if the variable were unset. Leaving the bundle flag false also shows which
    // commands need no bundle: source reveal, word open and admin staged-candidates get past that
    // check, while source remove fails it even with --force.
    const std::vector<Case> cases{
        {{"source", "add", "--interactive"},
         false,
         true,
         {},
         "interactive_requires_tty",
         "--interactive requires a TTY unless INKVAULT_ALLOW_NON_TTY_INTERACTIVE=1 is set.",
         CLIError::Details{{"command", "source.add"}}},
        {{"source", "add", "--interactive"},
         false,
         true,
         {{"INKVAULT_ALLOW_NON_TTY_INTERACTIVE", "1"}},
         std::nullopt},
        {{"source", "add", "--interactive"},
         false,
         true,
         {{"INKVAULT_ALLOW_NON_TTY_INTERACTIVE", "true"}},
         "interactive_requires_tty"},
        {{"source", "add", "--interactive"}, true, true, {}, std::nullopt},
        // The terminal check comes before the support check.
        {{"status", "get", "--interactive"}, false, true, {}, "interactive_requires_tty"},
        {{"status", "get", "--interactive"},
         true,
         true,
         {},
         "invalid_usage",
         "--interactive is not supported for this command.",
         none},
        // Only the first refusal is reported.
        {{"status", "get", "--interactive", "--force"},
         true,
         true,
         {},
         "invalid_usage",
         "--interactive is not supported for this command."},
        {{"source", "remove", "--source-id", id},
         false,
         true,
         {},
         "force_required",
         "This command requires --force.",
         CLIError::Details{{"command", "source.remove"}}},
        {{"source", "remove", "--source-id", id, "--force"}, false, true, {}, std::nullopt},
        {{"status", "get", "--force"},
         false,
         true,
         {},
         "invalid_usage",
         "--force is not supported for this command.",
         none},
        {{"source", "reveal", "--source-id", id, "--no-open"}, false, false, {}, std::nullopt},
        {{"word", "open", "--no-open"}, false, false, {}, std::nullopt},
        {{"status", "get", "--no-open"},
         false,
         true,
         {},
         "invalid_usage",
         "--no-open is not supported for this command.",
         none},
        {{"source", "remove", "--source-id", id, "--force"}, false, false, {}, "bundled_app_required"},
        {{"admin", "staged-candidates"},
         false,
         false,
         {},
         "internal_cli_required",
         "This command requires INKVAULT_INTERNAL_CLI=1.",
         CLIError::Details{{"command", "admin.stagedCandidates"}}},
        {{"admin", "staged-candidates"}, false, false, {{"INKVAULT_INTERNAL_CLI", "1"}}, std::nullopt},
        {{"admin", "staged-candidates"},
         false,
         false,
         {{"INKVAULT_INTERNAL_CLI", " 1"}},
         "internal_cli_required"},
        // The bundle check comes before the internal switch.
        {{"maintenance", "startup"}, false, false, {}, "bundled_app_required"},
        {{"maintenance", "startup"}, false, true, {{"INKVAULT_INTERNAL_CLI", "1"}}, std::nullopt},
    };
    for (const auto& testCase : cases) {
        std::string words;
        for (const auto& word : testCase.words) {
            words += word + " ";
        }
        // Names the row in a failure, for example "status get --force ". Rows that share words and
        // differ only in flags or environment get the same label.
        SCOPED_TRACE(words);
        const CLIInvocation invocation = testing::invocationOf(testCase.words);
        if (!testCase.code) {
            EXPECT_NO_THROW(
                validateGlobalOptions(invocation, testCase.environment, testCase.terminal, testCase.bundled));
            // Leaves before the code is dereferenced below, as a passing row holds none.
            continue;
        }
        try {
            validateGlobalOptions(invocation, testCase.environment, testCase.terminal, testCase.bundled);
            // Records a failure without leaving the test, so the remaining rows still run when a
            // refusal is missing.
            ADD_FAILURE() << "passed";
        } catch (const CLIError& error) {
            EXPECT_EQ(error.code(), *testCase.code);
            if (testCase.message) {
                EXPECT_EQ(error.message(), *testCase.message);
            }
            if (testCase.details) {
                EXPECT_EQ(error.details(), *testCase.details);
            }
            // The exit code follows from the refusal code rather than being a column:
            // internal_cli_required gives permissionRequired, bundled_app_required gives failed,
            // and the others in the table, such as force_required, give usage. A new row whose
            // code exits differently needs a branch here.
            const auto expectedExit = *testCase.code == "internal_cli_required"
                                          ? CLIExitCode::permissionRequired
                                      : *testCase.code == "bundled_app_required" ? CLIExitCode::failed
                                                                                 : CLIExitCode::usage;
            EXPECT_EQ(error.exitCode(), expectedExit);
        }
    }
}

}  // namespace
}  // namespace inkvault
