/*
 * Tests two judgments about a broker's process: what it can still do, and whether the one that
 * watches still beats. The tests run tables of rows; a row puts at most one process, under pid 42,
 * into a fake process list, hands that list to the judging function with a recorded time or a
 * beat, and compares the answer. The dates are fixed numbers, not clock readings, so the ages are
 * the same on every run.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "InkvaultCore/model/RuntimeHang.hpp"
#include "InkvaultCore/service/BrokerJudgment.hpp"

namespace inkvault {
namespace {

/// Liveness that shows the processes listed, as the table would: each with its start time and
/// whether its main thread has ended or SIGKILL is pending for it.
struct ListedProcesses final : ProcessLivenessProbe {
    // The tables fill this by position, so the order of the fields matters: start time, main
    // thread ended, SIGKILL pending. With the start time alone it is a process that simply runs.
    struct Listed {
        Date startedAt;
        bool mainThreadEnded = false;
        bool killPending = false;
    };
    std::map<std::int64_t, Listed> processes;

    // Goes by the pid alone, so a later process that took over the pid counts as alive here,
    // unlike in the recorded lookups below.
    bool isAlive(std::int64_t pid) const override { return processes.contains(pid); }
    bool isRecordedProcessAlive(std::int64_t pid, std::optional<Date> recordedAt) const override {
        return recordedProcess(pid, recordedAt).has_value();
    }
    std::optional<RunningProcess> recordedProcess(std::int64_t pid,
                                                  std::optional<Date> recordedAt) const override {
        const auto listed = processes.find(pid);
        // A start after the recorded time means the pid now belongs to another process. With a
        // record at 1'000'000, a start at 1'000'005 gives nothing and one at 999'940 gives the
        // process; an equal start still matches. Without a recorded time the pid decides.
        if (listed == processes.end() || (recordedAt && listed->second.startedAt > *recordedAt)) {
            return std::nullopt;
        }
        RunningProcess process;
        process.pid = static_cast<pid_t>(pid);
        process.launchDate = listed->second.startedAt;
        process.mainThreadEnded = listed->second.mainThreadEnded;
        process.killPending = listed->second.killPending;
        return process;
    }
};

TEST(BrokerJudgmentTest, ABrokersProcessIsJudgedByWhatItCanStillDo) {
    using State = BrokerProcessState;
    struct Case {
        const char* name;
        std::optional<ListedProcesses::Listed> process;
        State state;
        // Expected to be true for a process that runs or is held without a pending SIGKILL, and
        // false once it has ended or cannot run again.
        bool keepsAnotherOut;
    };
    const Date recordedAt(1'000'000);
    const Case cases[] = {
        {"no process", std::nullopt, State::ended, false},
        {"a later process under its pid", ListedProcesses::Listed{recordedAt + 5}, State::ended, false},
        {"it runs", ListedProcesses::Listed{recordedAt - 60}, State::runs, true},
        {"its main thread ended, no SIGKILL pending", ListedProcesses::Listed{recordedAt - 60, true, false},
         State::heldByKernel, true},
        {"SIGKILL pending while a thread waits in the kernel",
         ListedProcesses::Listed{recordedAt - 60, false, true}, State::cannotRunAgain, false},
        {"SIGKILL pending once its main thread ended", ListedProcesses::Listed{recordedAt - 60, true, true},
         State::cannotRunAgain, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ListedProcesses liveness;
        if (row.process) {
            liveness.processes.emplace(42, *row.process);
        }
        const State state = brokerProcessState(liveness, 42, recordedAt);
        EXPECT_EQ(state, row.state);
        EXPECT_EQ(keepsAnotherBrokerOut(state), row.keepsAnotherOut);
    }
}

// A pending SIGKILL outranks even a fresh beat. Otherwise the beat decides, but only if it names
// pid 42: the row with pid 7 is 600 s old and the broker still counts as watching.
TEST(BrokerJudgmentTest, TheBrokerThatWatchesIsJudgedByItsBeatUnlessItCanNeverRunAgain) {
    using Verdict = WatchingBroker::Verdict;
    const Date now(2'000'000);
    const auto window = RuntimeHangPolicy::brokerHangWindow;
    struct Case {
        const char* name;
        /// The lock file's beat: by whom and how long ago; none: never beaten.
        std::optional<std::pair<std::int64_t, Seconds>> beat;
        /// When the holder started, before now; none: no process.
        std::optional<Seconds> startedBefore;
        bool killPending;
        std::optional<Verdict> verdict;
        // Set only in the rows that stand still. It keeps its sign, so a beat ahead of now gives a
        // negative time.
        std::optional<Seconds> stillFor;
    };
    const Case cases[] = {
        {"a fresh beat", std::pair{42, Seconds(3)}, Seconds(600), false, Verdict::watches, std::nullopt},
        {"a beat at the window's edge", std::pair{42, Seconds(window)}, Seconds(600), false, Verdict::watches,
         std::nullopt},
        {"a beat older than the window", std::pair{42, Seconds(window) + Seconds(7)}, Seconds(600), false,
         Verdict::standsStill, Seconds(window) + Seconds(7)},
        {"a beat further ahead than the window", std::pair{42, -Seconds(window) - Seconds(1)}, Seconds(600),
         false, Verdict::standsStill, -Seconds(window) - Seconds(1)},
        {"a lock file that names another process", std::pair{7, Seconds(600)}, Seconds(600), false,
         Verdict::watches, std::nullopt},
        {"never beaten", std::nullopt, Seconds(600), false, Verdict::watches, std::nullopt},
        {"SIGKILL pending, its beat standing still", std::pair{42, Seconds(300)}, Seconds(600), true,
         Verdict::cannotRunAgain, std::nullopt},
        {"SIGKILL pending, its beat fresh", std::pair{42, Seconds(1)}, Seconds(600), true,
         Verdict::cannotRunAgain, std::nullopt},
        {"its process ended", std::pair{42, Seconds(300)}, std::nullopt, false, std::nullopt, std::nullopt},
        {"a process that started after the beat", std::pair{42, Seconds(300)}, Seconds(60), false,
         std::nullopt, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ListedProcesses liveness;
        if (row.startedBefore) {
            // A start 600 s before now lies before a beat 300 s old, so the process can have made
            // it. In the last row the start is 60 s before now, after the beat, so no watching
            // broker is expected.
            liveness.processes.emplace(
                42, ListedProcesses::Listed{now - *row.startedBefore, false, row.killPending});
        }
        std::optional<ExclusiveFileLock::Beat> beat;
        if (row.beat) {
            // A negative age puts the beat after now: minus the window minus 1 s becomes now plus
            // the window plus 1 s.
            beat = ExclusiveFileLock::Beat{row.beat->first, now - row.beat->second};
        }
        const auto watching = WatchingBroker::of(42, beat, liveness);
        // Must stop the test on a mismatch, because both values are dereferenced below.
        ASSERT_EQ(watching.has_value(), row.verdict.has_value());
        if (!watching) {
            continue;
        }
        EXPECT_EQ(watching->verdict(now), *row.verdict);
        const auto still = watching->stillFor(now);
        ASSERT_EQ(still.has_value(), row.stillFor.has_value());
        if (still) {
            // The age comes from date arithmetic in floating point, so it is compared with a
            // tolerance.
            EXPECT_NEAR(still->count(), row.stillFor->count(), 1e-6);
        }
    }
}

}  // namespace
}  // namespace inkvault
