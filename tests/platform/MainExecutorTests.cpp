/*
 * Tests two executors for main-thread work: ManualMainExecutor, whose time moves when the test
 * advances it, and RunLoopMainExecutor, which runs a real loop until stopped. Both take work to
 * run at once or after a delay, and a delayed post returns a handle that can cancel it.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/MainExecutor.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainExecutorTests, RunsTimersAtTheirOwnTimeInDueThenPostingOrder) {
    ManualMainExecutor executor;
    const auto start = executor.now();
    std::vector<std::string> ran;
    auto seconds = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(executor.now() - start).count();
    };
    executor.postAfter(5s, [&] { ran.push_back("b@" + std::to_string(seconds())); });
    // Runs at 2 s and posts from there, so the nested task is due at 4 s, counted from the running
    // task's time and not from the end of the advance.
    executor.postAfter(2s, [&] {
        ran.push_back("a@" + std::to_string(seconds()));
        executor.postAfter(2s, [&] { ran.push_back("nested@" + std::to_string(seconds())); });
    });
    executor.postAfter(5s, [&] { ran.push_back("c@" + std::to_string(seconds())); });
    executor.post([&] { ran.push_back("now@" + std::to_string(seconds())); });

    // Steps through 0 s and 2 s, running one task at each, and ends at 3 s. The next call goes on
    // to 13 s and runs the tasks due at 4, 5 and 5 s; the two that tie keep their posting order.
    EXPECT_EQ(executor.advance(3s), 2u);
    EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "a@2"}));
    EXPECT_EQ(seconds(), 3);
    EXPECT_EQ(executor.advance(10s), 3u);
    EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "a@2", "nested@4", "b@5", "c@5"}));
    EXPECT_EQ(executor.pendingCount(), 0u);
}

TEST(ManualMainExecutorTests, CancelledTasksNeverRunAndAStartedTaskCannotBeCancelled) {
    ManualMainExecutor executor;
    int ran = 0;
    auto cancelled = executor.postAfter(1s, [&] { ++ran; });
    // Declared before the post so that the task can capture the handle it is about to be given.
    ScheduledTask self;
    self = executor.postAfter(2s, [&] {
        self.cancel();  // too late: it is running
        ++ran;
    });
    EXPECT_TRUE(cancelled.isPending());
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isPending());
    executor.advance(5s);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(self.isPending());
    EXPECT_FALSE(ScheduledTask().isPending());
}

TEST(RunLoopMainExecutorTests, RunsWorkPostedFromOtherThreadsOnTheLoopThreadUntilStopped) {
    RunLoopMainExecutor executor;
    std::atomic<int> ran{0};
    std::atomic<bool> allOnMainThread{true};
    std::thread poster([&] {
        for (int index = 0; index < 100; ++index) {
            executor.post([&] {
                allOnMainThread = allOnMainThread && executor.isMainThread();
                ++ran;
            });
        }
        // Posted after the hundred tasks and due later, so they have run when the loop stops.
        executor.postAfter(20ms, [&] { executor.stop(); });
    });
    executor.run();
    poster.join();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_TRUE(allOnMainThread.load());
}

TEST(RunLoopMainExecutorTests, RunPendingRunsWhatIsDueAndLeavesLaterTimers) {
    RunLoopMainExecutor executor;
    std::vector<int> ran;
    executor.post([&] {
        ran.push_back(1);
        executor.post([&] { ran.push_back(2); });
    });
    auto later = executor.postAfter(1h, [&] { ran.push_back(3); });
    // Work posted by a running task belongs to the same call, hence two; the timer an hour away
    // stays pending.
    EXPECT_EQ(executor.runPending(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(later.isPending());
}

}  // namespace
}  // namespace inkvault
