#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "InkvaultMonitor/StandInTimer.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

/// Waits, at most a minute, until `condition` holds; whether it does.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(StandInTimerTest, RunsTheTaskOnItsOwnThreadEveryIntervalWhileACoveredCallIsHeldUp) {
    std::atomic<int> runs = 0;
    std::atomic<bool> ranOnTheCaller = false;
    const auto caller = std::this_thread::get_id();
    StandInTimer timer(20ms, [&] {
        ranOnTheCaller = ranOnTheCaller || std::this_thread::get_id() == caller;
        ++runs;
    });
    // A call held up until the stand-in has run the task three times (a heartbeat waiting for the
    // store): the task goes on meanwhile.
    bool ranMeanwhile = false;
    timer.cover([&] { ranMeanwhile = eventually([&] { return runs >= 3; }); });
    EXPECT_TRUE(ranMeanwhile);
    EXPECT_FALSE(ranOnTheCaller);
    EXPECT_GE(timer.standInRuns(), 3);

    // The call is over: the stand-in sleeps again.
    const int after = runs;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs, after);
}

TEST(StandInTimerTest, LeavesTheTaskToItsOwnerWhileCoveredCallsReturnInTime) {
    std::atomic<int> runs = 0;
    StandInTimer timer(1h, [&] { ++runs; });
    for (int round = 0; round < 50; ++round) {
        timer.runTask();
        timer.cover([] {});
    }
    EXPECT_EQ(runs, 50);
    EXPECT_EQ(timer.standInRuns(), 0);
}

TEST(StandInTimerTest, NeverRunsTheTaskOnBothThreadsAtOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool overlapped = false;
    bool standInEntered = false;
    bool release = false;
    const auto caller = std::this_thread::get_id();
    StandInTimer timer(10ms, [&] {
        std::unique_lock lock(mutex);
        overlapped = overlapped || inside > 0;
        ++inside;
        if (std::this_thread::get_id() != caller && !standInEntered) {
            // The stand-in's first run stays in the task until the test lets it go.
            standInEntered = true;
            changed.notify_all();
            changed.wait_for(lock, 1min, [&] { return release; });
        }
        --inside;
    });
    // The covered call returns while the stand-in is inside the task; the owner's next run waits
    // for it.
    timer.cover([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 1min, [&] { return standInEntered; });
    });
    ASSERT_TRUE(standInEntered);
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        const std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    });
    timer.runTask();
    releaser.join();
    EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace inkvault
