/*
 * Exercises the rules that decide when a running process counts as hung, when its disk work has
 * stood still long enough to end it, and how long to wait before trying again. Time is plain data
 * here: moments are offsets from a fixed start, or a clock the test advances itself, so limits are
 * checked to the second without sleeping. The watches keep state between calls, so the readings of
 * a case form one ordered history and each case needs a fresh watch. Heartbeat staleness, I/O
 * movement, stalled work and relaunch pauses are tested separately, with the staging limits tied
 * to the general stall limit.
 */
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>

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

// Feeds one watch in order. Each answer depends on the readings before it, so rows cannot be
// reordered or dropped on their own; the index in the message tells which one failed.
void feed(HungHeartbeatWatch& watch, const std::vector<Reading>& readings, const std::string& name) {
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const auto& reading = readings[i];
        // A missing heartbeat has to stay missing. Replacing it by an offset of 0 would make it a
        // beat written at `start`, which is a stale one in most rows.
        const auto heartbeat =
            reading.heartbeat ? std::optional(start + *reading.heartbeat) : std::optional<Date>();
        EXPECT_EQ(watch.observe(reading.pid, heartbeat, reading.runs, start + reading.at), reading.hung)
            << name << ", reading " << i;
    }
}

// The confirmation runs from the first reading that saw the heartbeat stale, not from the moment
// it went stale. This way a single late look, such as the first one after the computer slept,
// cannot condemn a process.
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
        // A new watch for each case: several share pid 7 and a heartbeat at 0, so a kept sighting
        // would carry over.
        HungHeartbeatWatch watch(20s, 10s);
        feed(watch, readings, name);
    }
}

TEST(HungHeartbeatWatchTest, ResetForgetsTheSightingAndTheDefaultsAreTheRolesWindows) {
    // Only the window is given, so the confirmation is the default one.
    HungHeartbeatWatch watch(RuntimeHangPolicy::helperHangWindow);
    EXPECT_FALSE(watch.observe(9, start, true, start + 31));
    // Without the reset, the reading at 41 s would come 10 s after the first sighting at 31 s and
    // confirm the hang. With it, 41 s is a first sighting and 51 s confirms.
    watch.reset();
    EXPECT_FALSE(watch.observe(9, start, true, start + 41)) << "counted afresh after the reset";
    EXPECT_TRUE(watch.observe(9, start, true, start + 51));
    // The helper's 30 s window: a heartbeat 30 s old is fresh, whatever the watch saw before.
    EXPECT_FALSE(watch.observe(9, start + 21, true, start + 51));
}

// The callback lets the caller sample a suspect's I/O while the confirmation is still running, so
// that evidence is at hand when the hang is confirmed. It must stay silent for a fresh heartbeat,
// at the confirming reading itself and for a process that has ended.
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
        {15, true, false, false},   // fresh
        {21, true, false, true},    // stale, seen for the first time
        {30, true, false, true},    // 9 s of the confirmation
        {31, true, true, false},    // confirmed: the ender's own look takes over
        {35, false, false, false},  // its process ended
    };
    HungRuntimeWatch watch(20s, 10s);
    for (const Step& step : steps) {
        // Collecting the pids, rather than setting a flag, also catches a second call or a wrong
        // pid within one reading.
        std::vector<std::int64_t> watched;
        EXPECT_EQ(watch.observe(7, start, step.runs, start + step.at,
                                [&](std::int64_t pid) { watched.push_back(pid); }),
                  step.hung)
            << "at " << step.at;
        EXPECT_EQ(watched, step.watched ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{})
            << "at " << step.at;
    }
    // The heartbeat is still 35 s old at the last reading, but its process has ended, and that
    // clears the sighting.
    EXPECT_FALSE(watch.seesStaleHeartbeat());
}

// The limit is 20 s doubled once per ending: three endings give 20 × 8 = 160 s, and there the
// candidate is set aside and the growth stops. Seven endings would otherwise give 2560 s.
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
    // Ties the first row to the general policy; changing workStallLimit means working out the
    // whole table again.
    EXPECT_EQ(StagingInterruptionPolicy::stallLimit(0), RuntimeHangPolicy::workStallLimit);
}

// The pause is 5 minutes doubled per try. Five tries give 160 minutes; six would give 320 and are
// held at 240. The row with 40 tries guards the arithmetic, as 2 to the power of 40 does not fit
// in 32 bits.
TEST(StagingInterruptionPolicyTest, ASetAsideCandidatesPauseDoublesWithEachTryUpToAFewHours) {
    struct Row {
        int tries;
        std::chrono::seconds delay;
    };
    for (const Row& row :
         {Row{0, 5min}, Row{1, 10min}, Row{2, 20min}, Row{5, 160min}, Row{6, 240min}, Row{40, 240min}}) {
        EXPECT_EQ(StagingInterruptionPolicy::retryDelay(row.tries), row.delay) << row.tries;
    }
}

/// Counters of `/proc/<pid>/io`: `rchar`, `wchar`, `read_bytes`, `write_bytes`.
constexpr ProcessIOCounters counters(std::uint64_t rchar, std::uint64_t wchar, std::uint64_t read,
                                     std::uint64_t written) {
    return {rchar, wchar, read, written};
}

/// A thread in state "S" (`inKernel` false) or "D", in the kernel's wait inside `systemCall` (a read
/// unless told) at its shared page wait, where a read and a sync alike wait for the disk.
ThreadIOActivity thread(std::int64_t id, std::optional<ProcessIOCounters> io, bool inKernel,
                        long systemCall = SYS_pread64) {
    // A thread that is not waiting in the kernel carries neither a wait location nor a system
    // call.
    if (!inKernel) {
        return {id, io, false, std::nullopt, std::nullopt};
    }
    // The wait location is the same for a read and a sync, so only the system call can tell the
    // two apart.
    return {id, io, true, "folio_wait_bit", systemCall};
}

/// A device that has written `sectors` and was busy for `busy` so far.
DeviceIOCounters device(std::uint64_t sectors, std::chrono::milliseconds busy) {
    return {sectors, busy};
}

// `moved` has two ways to judge. If threads wait in the kernel, their own disk counters decide,
// matched by thread id with the earlier sample; the device's activity counts only for a thread
// that syncs or is throttled over dirty pages. If no thread waits there, the process's disk
// counters decide. rchar and wchar alone are not evidence, because they also grow through pipes
// and /proc.
TEST(ProcessIOWatchTest, TheStalledWorkIsJudgedByWhatReachesTheDiskOfTheThreadsWaitingInTheKernel) {
    // Pid 7: the main thread 7, a worker 8 and the copying thread 9; before each case they have read
    // and written this much, and the device has written 1000 sectors in 60 s of work. Each case is
    // sampled 5 s later.
    const auto idle = counters(100, 200, 0, 0);
    const auto copied = counters(100, 200, 4096, 134'217'728);
    const auto stillDevice = device(1000, 60s);
    const ProcessIOSample before{counters(200, 400, 4096, 134'217'728),
                                 {thread(7, idle, false), thread(8, idle, false), thread(9, copied, false)},
                                 stillDevice};
    // The copying thread waits in the kernel: in a read of its source, or syncing what it wrote.
    const std::vector<ThreadIOActivity> copyWaits{thread(7, idle, false), thread(8, idle, false),
                                                  thread(9, copied, true)};
    // Differs from copyWaits only in the system call, which is what makes the same device activity
    // count for one and not for the other.
    const std::vector<ThreadIOActivity> syncWaits{thread(7, idle, false), thread(8, idle, false),
                                                  thread(9, copied, true, SYS_fdatasync)};
    struct Case {
        const char* name;
        ProcessIOSample after;
        bool moved;
    };
    // Device figures are read against the 1000 sectors and 60 s before. device(9192, 65s) means
    // 8192 more sectors and 5 s of work within 5 s, busy throughout. device(1024, 60'012ms) means
    // 24 sectors and 12 ms of work, too little to explain a waiting sync. Both signs are needed: a
    // device that is busy but writes nothing does not count. Thread 10 shows 65536 bytes written,
    // but without an earlier sample there is nothing to compare them with.
    const Case cases[] = {
        {"only rchar moves: an idle thread reads a pipe or /proc, the copying thread waits in the kernel",
         {counters(1'000'200, 400, 4096, 134'217'728),
          {thread(7, counters(1'000'100, 200, 0, 0), false), thread(8, idle, false), thread(9, copied, true)},
          stillDevice},
         false},
        {"only rchar and wchar move, and no thread waits in the kernel",
         {counters(9000, 9000, 4096, 134'217'728),
          {thread(7, counters(8900, 8800, 0, 0), false), thread(8, idle, false), thread(9, copied, false)},
          stillDevice},
         false},
        {"every counter still for a thread in the kernel: a stuck copy",
         {before.process, copyWaits, stillDevice},
         false},
        {"every counter still for a thread syncing: a stuck sync",
         {before.process, syncWaits, stillDevice},
         false},
        {"a thread syncing its files while the device writes, busy all along: a sync on a slow disk",
         {before.process, syncWaits, device(9192, 65s)},
         true},
        {"a thread throttled while its dirty pages are written, while the device writes",
         {before.process,
          {thread(7, idle, false), thread(8, idle, false),
           ThreadIOActivity{9, copied, true, "balance_dirty_pages", SYS_write}},
          device(9192, 65s)},
         true},
        {"a thread stuck in a read while the device writes, busy all along: another program keeps the "
         "disk busy",
         {before.process, copyWaits, device(9192, 65s)},
         false},
        {"a thread syncing while the device writes now and then, idle the rest of the time: another "
         "process's heartbeat or journal, not this work",
         {before.process, syncWaits, device(1024, 60'012ms)},
         false},
        {"a thread syncing while the device is busy but writes nothing: a dead device",
         {before.process, syncWaits, device(1000, 65s)},
         false},
        {"the main thread sleeps while the copying thread in the kernel writes on: judged by that thread",
         {counters(200, 400, 4096, 138'412'032),
          {thread(7, idle, false), thread(8, idle, false),
           thread(9, counters(100, 200, 4096, 138'412'032), true)},
          stillDevice},
         true},
        {"another thread's disk I/O moves while the copying thread in the kernel stands still",
         {counters(200, 400, 8192, 134'221'824),
          {thread(7, idle, false), thread(8, counters(100, 200, 4096, 4096), false), thread(9, copied, true)},
          stillDevice},
         false},
        {"a thread in the kernel seen for the first time: only the device tells",
         {before.process,
          {thread(7, idle, false), thread(8, idle, false), thread(9, copied, false),
           thread(10, counters(0, 0, 0, 65536), true)},
          stillDevice},
         false},
        {"a thread in the kernel whose counters cannot be read: only the device tells",
         {before.process,
          {thread(7, idle, false), thread(8, idle, false), thread(9, std::nullopt, true)},
          stillDevice},
         false},
        {"no thread in the kernel: the process's disk reads move",
         {counters(200, 400, 8192, 134'217'728),
          {thread(7, idle, false), thread(8, idle, false),
           thread(9, counters(100, 200, 8192, 134'217'728), false)},
          stillDevice},
         true},
        {"no thread in the kernel: the process's disk writes move",
         {counters(200, 400, 4096, 134'221'824),
          {thread(7, idle, false), thread(8, idle, false)},
          stillDevice},
         true},
        {"no thread in the kernel while the device works: another process's writes",
         {before.process, before.threads, device(9192, 65s)},
         false},
        {"the process's counters cannot be read",
         {std::nullopt, {thread(7, idle, false)}, stillDevice},
         false},
        {"a thread syncing while the device cannot be read",
         {before.process, syncWaits, std::nullopt},
         false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(ProcessIOWatch::moved(before, row.after, 5s), row.moved) << row.name;
    }
    // The same sample counts as movement at +5 s in the table above. With a negative interval
    // there is no share of busy time to work out, so the device is left out of the verdict.
    EXPECT_FALSE(ProcessIOWatch::moved(before, {before.process, syncWaits, device(9192, 65s)}, -5s))
        << "a clock set back tells nothing of the device";
}

// The verdict is `moving` when a sample shows progress, `watching` while the time since the last
// progress or the first sample is under 10 s, and `still` from 10 s on. Only `still` allows the
// process to be ended.
TEST(ProcessIOWatchTest, AProcessMayBeEndedOnlyOnceItsWorksIOStoodStillForTheWholeWindow) {
    const auto idle = counters(10, 20, 0, 0);
    /// A sample of pid 7 whose main thread sleeps and whose copying thread 9 is in the kernel
    /// (syncing what it wrote, unless it waits in a read) or not, with these counters, the process's
    /// own, and the device's.
    const auto sample = [&](std::uint64_t rchar, std::uint64_t written, bool inKernel,
                            std::optional<DeviceIOCounters> device, long systemCall = SYS_fsync) {
        return ProcessIOSample{
            counters(rchar, 20, 0, written),
            {thread(7, idle, false), thread(9, counters(rchar, 20, 0, written), inKernel, systemCall)},
            device};
    };
    // The device at rest, and the baseline for the others: device(900, 5s) is 800 sectors and 5 s
    // of work more.
    const auto quiet = device(100, 0s);
    /// One sample: seconds after `start`, what was sampled; and the verdict.
    struct Sample {
        double at;
        ProcessIOSample sample;
        ProcessIOWatch::Verdict verdict;
    };
    using enum ProcessIOWatch::Verdict;
    struct Case {
        const char* name;
        std::vector<Sample> samples;
    };
    // In the slow sync the last movement is at 15 s, so 20 s is still `watching` and 30 s is
    // `still`. The stuck read sees a device just as busy and gets no credit for it. Samples that
    // cannot be read neither count as movement nor restart the count, so the window still ends at
    // 10 s. After the clock goes back from 30 s to 20 s, the count runs from 20 s: 29 s is 9 s
    // into it and 30 s completes it.
    const Case cases[] = {
        {"a stopped process: nothing moves",
         {{0, sample(10, 0, false, quiet), watching},
          {5, sample(10, 0, false, quiet), watching},
          {10, sample(10, 0, false, quiet), still}}},
        {"a stuck copy: only rchar moves while the copying thread waits in the kernel",
         {{0, sample(10, 4096, true, quiet), watching},
          {5, sample(5000, 4096, true, quiet), watching},
          {10, sample(9000, 4096, true, quiet), still}}},
        {"a sync on a slow disk: in the kernel while the device works",
         {{0, sample(10, 4096, true, quiet), watching},
          {5, sample(10, 4096, true, device(900, 5s)), moving},
          {15, sample(10, 4096, true, device(1700, 15s)), moving},
          {20, sample(10, 4096, true, device(1700, 15s)), watching},
          {30, sample(10, 4096, true, device(1700, 15s)), still}}},
        {"a read stuck in the kernel while another program keeps the disk busy all along",
         {{0, sample(10, 4096, true, quiet, SYS_read), watching},
          {5, sample(10, 4096, true, device(900, 5s), SYS_read), watching},
          {10, sample(10, 4096, true, device(1700, 10s), SYS_read), still}}},
        {"a copy on a slow disk: its writes move",
         {{0, sample(10, 4096, true, quiet), watching},
          {5, sample(10, 8192, false, quiet), moving},
          {10, sample(10, 12288, true, quiet), moving},
          {19, sample(10, 12288, true, quiet), watching}}},
        {"counters that cannot be read tell nothing",
         {{0, ProcessIOSample{std::nullopt, {}, std::nullopt}, watching},
          {5, sample(10, 0, true, std::nullopt), watching},
          {10, ProcessIOSample{std::nullopt, {}, quiet}, still}}},
        {"a clock set back starts the count afresh",
         {{30, sample(10, 0, false, quiet), watching},
          {20, sample(10, 0, false, quiet), watching},
          {29, sample(10, 0, false, quiet), watching},
          {30, sample(10, 0, false, quiet), still}}},
    };
    for (const auto& [name, samples] : cases) {
        ProcessIOWatch watch(10s);
        for (const auto& [at, observed, verdict] : samples) {
            EXPECT_EQ(watch.observe(7, observed, start + at), verdict) << name << ", at " << at;
        }
        // Pids are reused, so a finished watch must not leave history for the next process with
        // that number. The sample at 100 s comes at least 70 s after the last one, far beyond the
        // window, yet it has to be treated as a first look.
        watch.forget(7);
        EXPECT_EQ(watch.observe(7, sample(10, 0, false, quiet), start + 100), watching)
            << name << ": forgotten, it is watched afresh";
    }
}

// `look` reports only changes: a value when the gate closes or opens again, nullopt while it stays
// as it was. allowsHeartbeat gives the current state. Withholding the heartbeat is how stalled
// work inside a live process becomes visible to a heartbeat watch.
TEST(StalledWorkGateTest, TheGateClosesOnceAWorksOwnStallLimitPassesAndTellsEachChangeOnce) {
    WorkProgress::TimePoint now{};
    // The clock is read through a reference to `now`, so advancing that variable moves time for
    // the work already begun.
    WorkProgress progress([&] { return now; });
    StalledWorkGate gate;
    EXPECT_EQ(gate.look(progress), std::nullopt);
    EXPECT_TRUE(gate.allowsHeartbeat());
    {
        // The work lasts as long as this handle. The end of the block destroys it, and the next
        // look then finds the stall over.
        const auto copy = progress.begin("staging copy");
        // One second past the 20 s limit, which gives the "21" in the details below.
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
    // The call names no work and applies to the current one, so it has to follow `begin`. Two
    // interruptions give 80 s: 79 s is within the limit, and 81 s after the next step is past it.
    allowCurrentWorkToStall(StagingInterruptionPolicy::stallLimit(2));
    now += 79s;
    EXPECT_EQ(gate.look(progress), std::nullopt) << "within its own limit";
    EXPECT_TRUE(gate.allowsHeartbeat());
    now += 2s;
    const auto late = gate.look(progress);
    ASSERT_TRUE(late.has_value() && late->stall.has_value());
    EXPECT_EQ(late->stall->work, "staging a twice-interrupted candidate");
}

// Only deaths soon after a launch add to the count. The first costs no pause, the second 10 s, and
// each further one doubles it; a single long life sets the count back to 0.
TEST(RelaunchBackoffTest, OnlyEarlyDeathsInARowHoldTheNextLaunchBack) {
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
    RelaunchBackoff backoff{RelaunchBackoff::helperShortLife};
    EXPECT_TRUE(backoff.mayLaunch(start)) << "never launched";
    for (const auto& step : steps) {
        backoff.launched(start + step.launchedAt);
        backoff.foundDown(start + step.diedAt);
        // A caller that polls will see the same helper down repeatedly. The repeat must neither
        // count as another death nor move the start of the pause, which is measured from the first
        // sighting at diedAt.
        backoff.foundDown(start + step.diedAt + 3);  // seen down again: the same death
        EXPECT_EQ(backoff.consecutiveShortLives(), step.shortLives) << step.launchedAt;
        EXPECT_EQ(backoff.delay(), step.delay) << step.launchedAt;
        const double wait = static_cast<double>(step.delay.count());
        EXPECT_TRUE(backoff.mayLaunch(start + step.diedAt + wait)) << step.launchedAt;
        // Without a pause there is no earlier moment at which a launch would have to be refused.
        if (wait > 0) {
            EXPECT_FALSE(backoff.mayLaunch(start + step.diedAt + wait - 0.5)) << step.launchedAt;
        }
    }
}

// Launches are 1000 s apart, but each helper lives just 1 s, so the count keeps growing: time
// between deaths does not reset it. The seventh death would already ask for 320 s, above the
// maximum.
TEST(RelaunchBackoffTest, ThePauseStopsGrowingAtItsMaximum) {
    RelaunchBackoff backoff{RelaunchBackoff::helperShortLife};
    for (int death = 0; death < 40; ++death) {
        backoff.launched(start + death * 1000.0);
        backoff.foundDown(start + death * 1000.0 + 1);
    }
    EXPECT_EQ(backoff.consecutiveShortLives(), 40);
    EXPECT_EQ(backoff.delay(), RelaunchBackoff::maximumDelay);
    // The last launch is at 39 × 1000 s and its death 1 s later, at 39'001. The 300 s pause runs
    // from there, so 299 s is refused and 300 s allowed.
    EXPECT_FALSE(backoff.mayLaunch(start + 39'001 + 299));
    EXPECT_TRUE(backoff.mayLaunch(start + 39'001 + 300));
}

}  // namespace
}  // namespace inkvault
