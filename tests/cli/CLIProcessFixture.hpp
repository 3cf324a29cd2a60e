#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InkvaultApp/cli/CLIEnvelopes.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// The bundle's executable run as the command line, in processes of its own, over a temporary
/// folder: home, XDG folders and storage root inside it, the helper left unmanaged and the switches
/// of internal commands, interactive runs without a terminal and the workspace's helper launch off.
class CLIProcessFixture {
  protected:
    /// Runs `InkvaultApp --inkvault-cli <words>` with `environment`, then `extra`, laid over this
    /// process's environment (an empty value unsets a variable).
    ProcessOutcome run(std::vector<std::string> words,
                       const std::map<std::string, std::string>& extra = {}) const {
        auto variables = environment;
        for (const auto& [name, value] : extra) {
            variables[name] = value;
        }
        words.insert(words.begin(), "--inkvault-cli");
        return runProcess(appExecutable(), words, variables);
    }

    /// Exit status 0, nothing on standard error, and standard output exactly the success envelope of
    /// `result` (with the duration the run reported).
    template <class Result>
    static void expectSuccess(const ProcessOutcome& outcome, std::string_view command, const Result& result) {
        EXPECT_EQ(outcome.status, 0) << outcome.standardOutput;
        EXPECT_EQ(outcome.standardError, "");
        const auto durationMs = nlohmann::json::parse(outcome.standardOutput, nullptr, false)
                                    .value("durationMs", std::int64_t{-1});
        EXPECT_EQ(outcome.standardOutput,
                  writeJSONEnvelope(
                      CLISuccessEnvelope<Result>{true, 1, std::string(command), durationMs, result}, false));
    }

    /// The error's exit status, nothing on standard error, and standard output exactly its failure
    /// envelope, its guidance naming the bundle's executable.
    static void expectFailure(const ProcessOutcome& outcome, std::string_view command,
                              const CLIError& error) {
        EXPECT_EQ(outcome.status, rawValue(error.exitCode())) << outcome.standardOutput;
        EXPECT_EQ(outcome.standardError, "");
        EXPECT_EQ(outcome.standardOutput,
                  writeJSONEnvelope(CLIFailureEnvelope(std::string(command), error,
                                                     std::filesystem::canonical(appExecutable()).string()),
                                  false));
    }

    TemporaryDirectory folder;
    std::filesystem::path root = folder / "root";
    std::map<std::string, std::string> environment{
        {"HOME", (folder / "home").string()},
        {"XDG_DATA_HOME", (folder / "data").string()},
        {"XDG_CONFIG_HOME", (folder / "config").string()},
        {"XDG_DATA_DIRS", (folder / "system-data").string()},
        {"INKVAULT_STORAGE_ROOT", root.string()},
        {"INKVAULT_USE_MANAGED_HELPER", "0"},
        {"INKVAULT_ALLOW_WORKSPACE_HELPER_LAUNCH", ""},
        {"INKVAULT_INTERNAL_CLI", ""},
        {"INKVAULT_ALLOW_NON_TTY_INTERACTIVE", ""},
    };
};

}  // namespace inkvault::testing
