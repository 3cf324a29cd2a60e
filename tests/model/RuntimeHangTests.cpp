#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/model/RuntimeHang.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

constexpr Date start(1'000'000);

/// One reading fed to the watch: seconds after `start`, the pid, the heartbeat's seconds after
/// `start`, whether the process runs; and whether the watch must answer "hung".
struct Reading {
    double at;
    std::optional<std::int64_t> pid;
    std::optional<double> heartbeat;
    bool runs;
    bool hung;
};

void feed(HungHeartbeatWatch& watch, const std::vector<Reading>& readings, const std::string& name) {
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const auto& reading = readings[i];
        const auto heartbeat =
            reading.heartbeat ? std::optional(start + *reading.heartbeat) : std::optional<Date>();
        EXPECT_EQ(watch.observe(reading.pid, heartbeat, reading.runs, start + reading.at), reading.hung)
            << name << ", reading " << i;
    }
}

TEST(HungHeartbeatWatchTest, AProcessIsHungOnlyWhenTheSameStaleHeartbeatWasSeenForTheConfirmation) {
    // Window 20 s, confirmation 10 s. A heartbeat written at 0 is stale from 20 s on.
    const std::vector<std::pair<std::string, std::vector<Reading>>> cases = {
        {"stopped process: stale at 21 s, hung 10 s later",
         {{5, 7, 0, true, false}, {21, 7, 0, true, false}, {30, 7, 0, true, false}, {31, 7, 0, true, true}}},
        {"a heartbeat exactly the window old is fresh",
         {{20, 7, 0, true, false}, {30, 7, 0, true, false}, {31, 7, 0, true, false}, {41, 7, 0, true, true}}},
        {"a new beat starts the count afresh (a computer that woke)",
         {{25, 7, 0, true, false},
          {30, 7, 26, true, false},
          {50, 7, 26, true, false},
          {60, 7, 26, true, true}}},
        {"another pid starts the count afresh (a replacement took over)",
         {{25, 7, 0, true, false}, {36, 8, 0, true, false}, {46, 8, 0, true, true}}},
        {"a process that ended is not hung, and its successor is counted afresh",
         {{25, 7, 0, true, false},
          {36, 7, 0, false, false},
          {40, 7, 0, true, false},
          {49, 7, 0, true, false}}},
        {"no pid, no heartbeat or a pid below 1: never hung",
         {{25, std::nullopt, 0, true, false},
          {50, 7, std::nullopt, true, false},
          {60, 0, 0, true, false},
          {80, 0, 0, true, false}}},
        {"a heartbeat far ahead of the clock (the clock was set back) is stale too",
         {{0, 7, 100, true, false}, {10, 7, 100, true, true}}},
        {"a clock set back below the first sighting starts the count afresh",
         {{30, 7, 0, true, false}, {25, 7, 0, true, false}, {34, 7, 0, true, false}, {35, 7, 0, true, true}}},
    };
    for (const auto& [name, readings] : cases) {
        HungHeartbeatWatch watch(20s, 10s);
        feed(watch, readings, name);
    }
}

TEST(HungHeartbeatWatchTest, ResetForgetsTheSightingAndTheDefaultsAreTheRolesWindows) {
    HungHeartbeatWatch watch(RuntimeHangPolicy::helperHangWindow);
    EXPECT_FALSE(watch.observe(9, start, true, start + 31));
    watch.reset();
    EXPECT_FALSE(watch.observe(9, start, true, start + 41)) << "counted afresh after the reset";
    EXPECT_TRUE(watch.observe(9, start, true, start + 51));
    // The helper's 30 s window: a heartbeat 30 s old is fresh, whatever the watch saw before.
    EXPECT_FALSE(watch.observe(9, start + 21, true, start + 51));
}

TEST(HungRuntimeWatchTest, TheIOIsWatchedAtEachReadingThatSeesTheHeartbeatStaleUntilTheHangIsConfirmed) {
    // Window 20 s, confirmation 10 s; a heartbeat written at 0. Each reading: seconds after `start`,
    // whether the process runs; whether it is hung, and whether its I/O was watched at that reading.
    struct Step {
        double at;
        bool runs;
        bool hung;
        bool watched;
    };
    const Step steps[] = {
        {15, true, false, false},  // fresh
        {21, true, false, true},   // stale, seen for the first time
        {30, true, false, true},   // 9 s of the confirmation
        {31, true, true, false},   // confirmed: the ender's own look takes over
        {35, false, false, false}, // its process ended
    };
    HungRuntimeWatch watch(20s, 10s);
    for (const Step& step : steps) {
        std::vector<std::int64_t> watched;
        EXPECT_EQ(watch.observe(7, start, step.runs, start + step.at,
                                [&](std::int64_t pid) { watched.push_back(pid); }),
                  step.hung)
            << "at " << step.at;
        EXPECT_EQ(watched, step.watched ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{})
            << "at " << step.at;
    }
    EXPECT_FALSE(watch.seesStaleHeartbeat());
}

TEST(StagingInterruptionPolicyTest, EachEndingDoublesTheCopysStallLimitUntilTheCandidateIsSetAside) {
    struct Row {
        int endings;
        std::chrono::seconds stallLimit;
        bool setAside;
    };
    for (const Row& row : {Row{0, 20s, false}, Row{1, 40s, false}, Row{2, 80s, false}, Row{3, 160s, true},
                           Row{7, 160s, true}}) {
        EXPECT_EQ(StagingInterruptionPolicy::stallLimit(row.endings), row.stallLimit) << row.endings;
        EXPECT_EQ(StagingInterruptionPolicy::isSetAside(row.endings), row.setAside) << row.endings;
    }
    EXPECT_EQ(StagingInterruptionPolicy::stallLimit(0), RuntimeHangPolicy::workStallLimit);
}

TEST(ProcessIOWatchTest, AProcessMayBeEndedOnlyOnceItsIOStoodStillForTheWholeWindow) {
    const ProcessIOCounters idle{10, 20, 0, 0};
    const ProcessIOCounters read{4096, 20, 4096, 0};
    /// One sample: seconds after `start`, the process's counters, whether it waits in the kernel,
    /// the device's sectors written; and the verdict.
    struct Sample {
        double at;
        std::optional<ProcessIOCounters> process;
        bool waitsInKernel;
        std::optional<std::uint64_t> device;
        ProcessIOWatch::Verdict verdict;
    };
    using enum ProcessIOWatch::Verdict;
    struct Case {
        const char* name;
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        {"a stopped process: nothing moves",
         {{0, idle, false, 100, watching}, {5, idle, false, 100, watching}, {10, idle, false, 100, still}}},
        {"the device writes while the process is not in the kernel: another process's writes",
         {{0, idle, false, 100, watching}, {5, idle, false, 900, watching}, {10, idle, false, 1700, still}}},
        {"a sync on a slow disk: in the kernel while the device writes",
         {{0, idle, true, 100, watching},
          {5, idle, true, 900, moving},
          {15, idle, true, 1700, moving},
          {20, idle, true, 1700, watching},
          {30, idle, true, 1700, still}}},
        {"a read that never returns: in the kernel, nothing written",
         {{0, idle, true, 100, watching}, {10, idle, true, 100, still}}},
        {"its own counters move",
         {{0, idle, false, 100, watching},
          {10, read, false, 100, moving},
          {15, read, false, 100, watching},
          {20, read, false, 100, still}}},
        {"counters that cannot be read tell nothing",
         {{0, std::nullopt, false, std::nullopt, watching},
          {5, idle, true, std::nullopt, watching},
          {10, std::nullopt, true, 100, still}}},
        {"a clock set back starts the count afresh",
         {{30, idle, false, 100, watching},
          {20, idle, false, 100, watching},
          {29, idle, false, 100, watching},
          {30, idle, false, 100, still}}},
    };
    for (const auto& [name, samples] : cases) {
        ProcessIOWatch watch(10s);
        for (const auto& sample : samples) {
            EXPECT_EQ(watch.observe(7, ProcessIOSample{sample.process, sample.waitsInKernel, sample.device},
                                    start + sample.at),
                      sample.verdict)
                << name << ", at " << sample.at;
        }
        watch.forget(7);
        EXPECT_EQ(watch.observe(7, ProcessIOSample{idle, false, 100}, start + 100), watching)
            << name << ": forgotten, it is watched afresh";
    }
}

TEST(StalledWorkGateTest, TheGateClosesOnceAWorksOwnStallLimitPassesAndTellsEachChangeOnce) {
    WorkProgress::TimePoint now{};
    WorkProgress progress([&] { return now; });
    StalledWorkGate gate;
    EXPECT_EQ(gate.look(progress), std::nullopt);
    EXPECT_TRUE(gate.allowsHeartbeat());
    {
        const auto copy = progress.begin("staging copy");
        now += RuntimeHangPolicy::workStallLimit + 1s;
        const auto closed = gate.look(progress);
        ASSERT_TRUE(closed.has_value());
        ASSERT_TRUE(closed->stall.has_value());
        EXPECT_EQ(closed->stall->work, "staging copy");
        EXPECT_FALSE(gate.allowsHeartbeat());
        EXPECT_EQ(gate.look(progress), std::nullopt) << "told once";
        EXPECT_EQ(StalledWorkGate::details(*closed->stall),
                  (std::map<std::string, std::string>{{"seconds_without_progress", "21"},
                                                      {"work", "staging copy"}}));
    }
    const auto reopened = gate.look(progress);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_FALSE(reopened->stall.has_value()) << "the stalled work is over";
    EXPECT_TRUE(gate.allowsHeartbeat());

    // The copy of a candidate whose earlier copies were cut short gets a longer limit.
    const auto copy = progress.begin("staging a twice-interrupted candidate");
    allowCurrentWorkToStall(StagingInterruptionPolicy::stallLimit(2));
    now += 79s;
    EXPECT_EQ(gate.look(progress), std::nullopt) << "within its own limit";
    EXPECT_TRUE(gate.allowsHeartbeat());
    now += 2s;
    const auto late = gate.look(progress);
    ASSERT_TRUE(late.has_value() && late->stall.has_value());
    EXPECT_EQ(late->stall->work, "staging a twice-interrupted candidate");
}

TEST(HelperRelaunchBackoffTest, OnlyEarlyDeathsInARowHoldTheNextLaunchBack) {
    struct Step {
        double launchedAt;
        double diedAt;
        int shortLives;
        std::chrono::seconds delay;
    };
    // Each helper is launched, found down, and (when allowed) launched again.
    const std::vector<Step> steps = {
        {0, 30, 1, 0s},    // the first early death: relaunched at once
        {30, 35, 2, 10s},  // the second in a row waits 10 s
        {45, 50, 3, 20s},  // then the pause doubles
        {70, 75, 4, 40s},
        {115, 300, 0, 0s},  // a helper that lived 185 s worked: at once again, the count starts afresh
        {300, 310, 1, 0s},
    };
    HelperRelaunchBackoff backoff;
    EXPECT_TRUE(backoff.mayLaunch(start)) << "never launched";
    for (const auto& step : steps) {
        backoff.launched(start + step.launchedAt);
        backoff.foundDown(start + step.diedAt);
        backoff.foundDown(start + step.diedAt + 3);  // seen down again: the same death
        EXPECT_EQ(backoff.consecutiveShortLives(), step.shortLives) << step.launchedAt;
        EXPECT_EQ(backoff.delay(), step.delay) << step.launchedAt;
        const double wait = static_cast<double>(step.delay.count());
        EXPECT_TRUE(backoff.mayLaunch(start + step.diedAt + wait)) << step.launchedAt;
        if (wait > 0) {
            EXPECT_FALSE(backoff.mayLaunch(start + step.diedAt + wait - 0.5)) << step.launchedAt;
        }
    }
}

TEST(HelperRelaunchBackoffTest, ThePauseStopsGrowingAtItsMaximum) {
    HelperRelaunchBackoff backoff;
    for (int death = 0; death < 40; ++death) {
        backoff.launched(start + death * 1000.0);
        backoff.foundDown(start + death * 1000.0 + 1);
    }
    EXPECT_EQ(backoff.consecutiveShortLives(), 40);
    EXPECT_EQ(backoff.delay(), HelperRelaunchBackoff::maximumDelay);
    EXPECT_FALSE(backoff.mayLaunch(start + 39'001 + 299));
    EXPECT_TRUE(backoff.mayLaunch(start + 39'001 + 300));
}

}  // namespace
}  // namespace inkvault
