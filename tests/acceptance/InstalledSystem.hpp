#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// One run of the command line: how it ended, its JSON document and what it wrote to standard error.
struct CommandRun {
    int status = -1;
    nlohmann::json document;
    std::string standardError;

    /// The `result` of a successful run; fails the test (and gives null) otherwise.
    const nlohmann::json& result() const;
    /// The error code of a failed run ("" when the run did not fail with a JSON error).
    std::string errorCode() const;
};

/// The bundle as a person installs it, over folders of its own: a temporary home, XDG folders,
/// storage root and recovery folder, no display. Every process the system starts (helper, hidden
/// broker) comes back to this test when its parent ends, so the test sees each one end and how,
/// and knows when none is left.
class InstalledSystem : public ::testing::Test {
  protected:
    InstalledSystem();
    ~InstalledSystem() override;

    /// Runs `InkvaultApp --inkvault-cli <words>` in the system's environment (with `environment`
    /// laid over it) and `standardInput` on its standard input.
    CommandRun cli(const std::vector<std::string>& words,
                   const std::optional<std::string>& standardInput = {},
                   const std::map<std::string, std::string>& environment = {});
    /// The variables every program of the system runs with, laid over the test's own: the
    /// temporary home, XDG folders and storage root, and nothing of the machine's desktop (an empty
    /// value unsets a variable).
    std::map<std::string, std::string> systemEnvironment() const;
    /// `cli`, expecting success with an empty standard error; the run's result.
    nlohmann::json succeed(const std::vector<std::string>& words);

    /// Whether a status's service state shows the helper and the hidden broker both running.
    static bool bothRun(const nlohmann::json& serviceState);
    /// Reads the service state through `status` until the helper and the hidden broker both run:
    /// whether they did; `state` keeps the state last read.
    static bool waitForBothToRun(const std::function<nlohmann::json()>& status, nlohmann::json& state);
    /// The same through this system's `status get`.
    bool waitForBothToRun(nlohmann::json& state);

    /// Polls `condition` every quarter second until it holds or `timeout` has passed.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

    /// Reaps the ended processes that came back to the test (their exit statuses, by pid, minus the
    /// signal for a killed one) and answers whether any process of the system is left; waits up to
    /// `timeout` for the last one to end.
    bool noProcessLeft(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// Whether the process has ended (reaping it when it came back to the test).
    bool hasEnded(pid_t pid);
    /// How each reaped process ended.
    const std::map<pid_t, int>& endedProcesses() const { return ended_; }

    /// Every row of every table of the metadata database.
    std::vector<std::string> databaseRows() const;
    /// Every file and folder below the temporary folder except the runtime log and the database's
    /// own files, each with its size.
    std::vector<std::string> fileTree() const;

    TemporaryDirectory folder;
    std::filesystem::path home = folder / "home";
    std::filesystem::path storageRoot = folder / "root";
    std::filesystem::path recoveryFolder = folder / "Recovery";
    std::filesystem::path bundle;
    std::filesystem::path appExecutable;

  private:
    void reapEnded();

    std::map<pid_t, int> ended_;
};

}  // namespace inkvault::testing
