/*
 * Checks endProcess on real idle programs: the outcome it returns, how often it asks the caller's
 * check, and which signal the program ends by.
 */
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ProcessEnding.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/ProgramProcess.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::ProgramProcess;

/// The idle program, started with its environment variables set as given.
ProgramProcess startIdle(std::optional<std::string> ignoresTerm) {
    // Needed just while the program starts, since a child takes its own copy of the environment
    // then.
    const testing::ScopedEnvironmentVariable variable("INKVAULT_IDLE_PROCESS_IGNORES_TERM", ignoresTerm);
    return ProgramProcess(testing::idleProcessExecutable());
}

/// Waits until the process is stopped (state "T" in /proc/<pid>/stat).
bool isStopped(pid_t pid) {
    return testing::eventually([&] {
        const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
        // The program's name stands in parentheses and may itself hold blanks or a parenthesis, so
        // the state is looked for after the last one: in "42 (idle) T 1" that is at 8 and the
        // state at 10.
        return stat.substr(stat.rfind(')') + 2, 1) == "T";
    });
}

TEST(ProcessEndingTest, AStoppedProcessIsEndedBySigtermAndOneThatIgnoresItIsKilled) {
    struct Case {
        std::optional<std::string> ignoresTerm;
        ProcessEndingOutcome outcome;
        int exitStatus;  // 128 + the signal that ended it
    };
    // With SIGTERM as 15 and SIGKILL as 9, the statuses are 143 and 137.
    for (const Case& row : {Case{std::nullopt, ProcessEndingOutcome::terminated, 128 + SIGTERM},
                            Case{"1", ProcessEndingOutcome::killed, 128 + SIGKILL}}) {
        auto process = startIdle(row.ignoresTerm);
        if (row.ignoresTerm) {
            // A SIGTERM sent before the program ignores it would end it, and once stopped it could
            // no longer get that far.
            ASSERT_TRUE(
                testing::eventually([&] { return testing::ignoresTerminationSignal(process.pid()); }));
        }
        // A stopped process acts on SIGTERM only after it is continued, while SIGKILL ends it at
        // once.
        process.signal(SIGSTOP);
        ASSERT_TRUE(isStopped(process.pid()));
        int checks = 0;
        const auto outcome = endProcess(
            process.pid(),
            [&] {
                ++checks;
                return true;
            },
            [&] { return process.isRunning(); }, 1s);
        EXPECT_EQ(outcome, row.outcome) << row.ignoresTerm.value_or("-");
        EXPECT_EQ(checks, 1) << "asked once, right before the first signal";
        EXPECT_EQ(process.waitForExit(5s), row.exitStatus);
    }
}

TEST(ProcessEndingTest, NothingIsSentWhenTheLastCheckSaysNo) {
    auto process = startIdle(std::nullopt);
    EXPECT_EQ(endProcess(
                  process.pid(), [] { return false; }, [&] { return process.isRunning(); }, 1s),
              ProcessEndingOutcome::notSignalled);
    // To kill(), pid 0 means the caller's own process group, so this must be refused even though
    // the check agrees.
    EXPECT_EQ(endProcess(
                  0, [] { return true; }, [] { return true; }, 1s),
              ProcessEndingOutcome::notSignalled);
    // Gives a signal sent by mistake time to take effect.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(process.isRunning());
}

}  // namespace
}  // namespace inkvault
