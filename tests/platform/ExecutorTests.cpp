/*
 * Checks when and on which threads the two executors run posted work. Each pool lives in an inner
 * scope, and its destructor is what waits for the tasks, so the final counts are read only after
 * that scope ends. Whatever the tasks write to is declared outside it, because they may still run
 * while the pool is being destroyed.
 */
#include <atomic>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Executor.hpp"

namespace inkvault {
namespace {

TEST(ThreadPoolExecutorTests, RunsEveryPostedTaskOnItsWorkersBeforeItIsDestroyed) {
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
        ThreadPoolExecutor pool(3);
        for (int index = 0; index < 200; ++index) {
            pool.post([&] {
                ++ran;
                // The counter is atomic but the set is not, and several workers may insert at
                // once.
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            });
        }
    }
    EXPECT_EQ(ran.load(), 200);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    EXPECT_LE(threads.size(), 3u);
}

TEST(ThreadPoolExecutorTests, RunsTasksPostedByRunningTasksDuringShutdown) {
    std::atomic<int> ran{0};
    {
        ThreadPoolExecutor pool(1);
        pool.post([&] {
            ++ran;
            // The single worker is still busy with the outer task here, and the destructor may
            // already have begun, so the pool must accept this post and run it too.
            pool.post([&] { ++ran; });
        });
    }
    EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadPoolExecutorTests, StartsItsThreadsWithTheFirstTask) {
    const auto threadCount = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threadCount();
    std::atomic<int> ran{0};
    {
        ThreadPoolExecutor pool(3);
        EXPECT_EQ(threadCount(), before);  // a process that never posts makes none
        pool.post([&] { ++ran; });
        // (ThreadSanitizer's runtime adds a thread of its own with the first one a process starts.)
        EXPECT_GE(threadCount(), before + 3);
    }
    EXPECT_EQ(ran.load(), 1);
}

TEST(ManualExecutorTests, RunsNothingUntilAskedThenRunsInPostingOrderIncludingNestedPosts) {
    ManualExecutor executor;
    std::vector<int> order;
    executor.post([&] {
        order.push_back(1);
        executor.post([&] { order.push_back(3); });
    });
    executor.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(executor.pendingCount(), 2u);
    // Two tasks were pending, and the first posts a third behind the second, so the run counts
    // three.
    EXPECT_EQ(executor.runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(executor.runOne());

    executor.post([&] { order.push_back(4); });
    executor.post([&] { order.push_back(5); });
    // Taking the newest first runs 5 before 4.
    EXPECT_TRUE(executor.runNewest());
    EXPECT_TRUE(executor.runNewest());
    EXPECT_FALSE(executor.runNewest());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5, 4}));
}

}  // namespace
}  // namespace inkvault
