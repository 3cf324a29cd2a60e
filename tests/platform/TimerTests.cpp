#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Executor.hpp"
#include "platform/Timer.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

TEST(ManualTimerTests, PostsEachTaskAtItsDueTimeInDueThenAddingOrder) {
    ManualTimer timer;
    InlineExecutor executor;  // each task runs as it is posted, so it sees the time of posting
    std::vector<std::string> ran;
    const auto start = timer.now();
    const auto add = [&](std::chrono::nanoseconds delay, std::string name) {
        timer.postAfter(delay, {}, executor, [&, name] {
            ran.push_back(name + "@" + std::to_string((timer.now() - start).count()));
        });
    };
    add(2s, "b");
    add(1s, "a");
    add(2s, "c");
    add(0s, "now");
    add(-1s, "past");
    EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "past@0"}));
    EXPECT_EQ(timer.pendingCount(), 3u);

    timer.advance(1s - 1ns);
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_EQ(timer.advanceToNextWait(), 1ns);
    EXPECT_EQ(ran.back(), "a@1000000000");
    timer.advance(5s);
    EXPECT_EQ(ran,
              (std::vector<std::string>{"now@0", "past@0", "a@1000000000", "b@2000000000", "c@2000000000"}));
    EXPECT_EQ(timer.now() - start, 6s);
    EXPECT_EQ(timer.pendingCount(), 0u);
    EXPECT_EQ(timer.advanceToNextWait(), std::nullopt);
}

TEST(ManualTimerTests, AStopPostsTheTaskAtOnceAndOnlyOnce) {
    ManualTimer timer;
    ManualExecutor executor;
    std::stop_source stop;
    std::stop_source other;
    std::vector<std::string> ran;
    timer.postAfter(1h, stop.get_token(), executor, [&] { ran.push_back("stopped"); });
    timer.postAfter(2h, other.get_token(), executor, [&] { ran.push_back("other"); });
    stop.request_stop();
    EXPECT_EQ(timer.pendingCount(), 1u);
    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_EQ(ran, std::vector<std::string>{"stopped"});

    // The stopped wait's time passing posts nothing more; the next wait is the other one.
    EXPECT_EQ(timer.advanceToNextWait(), 2h);
    executor.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"stopped", "other"}));

    // A token whose stop was requested before the wait does not wait at all.
    timer.postAfter(1h, stop.get_token(), executor, [&] { ran.push_back("late"); });
    EXPECT_EQ(timer.pendingCount(), 0u);
    executor.runUntilIdle();
    EXPECT_EQ(ran.back(), "late");
}

TEST(SystemTimerTests, PostsWhenDueOrAtOnceOnAStopAndDropsWhatIsLeftWhenDestroyed) {
    ThreadPoolExecutor pool(2);
    std::promise<void> due;
    std::promise<void> stopped;
    std::atomic<int> dropped = 0;
    std::stop_source stop;
    {
        SystemTimer timer;
        timer.postAfter(1ms, {}, pool, [&] { due.set_value(); });
        timer.postAfter(24h, stop.get_token(), pool, [&] { stopped.set_value(); });
        timer.postAfter(24h, {}, pool, [&] { ++dropped; });
        EXPECT_EQ(due.get_future().wait_for(20s), std::future_status::ready);
        stop.request_stop();
        EXPECT_EQ(stopped.get_future().wait_for(20s), std::future_status::ready);
        EXPECT_EQ(timer.pendingCount(), 1u);
    }
    EXPECT_EQ(dropped.load(), 0);
}

TEST(SystemTimerTests, AtExitTheSharedTimerStopsBeforeTheSharedPoolGoesAndStillTakesItsLastTasksWaits) {
    const auto posted =
        std::filesystem::temp_directory_path() / ("inkvault-timer-at-exit-" + std::to_string(getpid()));
    std::filesystem::remove(posted);
    // In a child of its own, which makes the shared timer and pool (no test of this program makes
    // them) and ends through `exit`, as a program's `main` returns.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The timer first, as a service's default arguments may ask for the two.
        SystemTimer& timer = SystemTimer::shared();
        ThreadPoolExecutor& pool = ThreadPoolExecutor::shared();
        // A task under way keeps the pool going for a while at exit, and then waits on the timer
        // as a stabilization does; a wait comes due meanwhile.
        std::promise<void> running;
        pool.post([&running, &timer, &pool] {
            running.set_value();
            std::this_thread::sleep_for(3s);
            timer.postAfter(1ms, {}, pool, [] {});
        });
        running.get_future().wait();
        timer.postAfter(1s, {}, pool, [posted] { std::ofstream(posted) << "posted"; });
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(std::filesystem::exists(posted))
        << "a wait that came due at exit was posted into the pool while the pool was destroyed";
    std::filesystem::remove(posted);
}

TEST(SystemTimerTests, StartsItsThreadWithTheFirstWait) {
    const auto threadCount = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    InlineExecutor inline_;
    const auto before = threadCount();
    {
        SystemTimer timer;
        EXPECT_EQ(threadCount(), before);
        timer.postAfter(24h, {}, inline_, [] {});
        // (ThreadSanitizer's runtime adds a thread of its own with the first one a process starts.)
        EXPECT_GE(threadCount(), before + 1);
    }
}

TEST(SystemTimerTests, WaitsAddedAndStoppedFromManyThreadsRunExactlyOnce) {
    constexpr int threads = 8;
    constexpr int waitsPerThread = 200;
    std::atomic<int> ran = 0;
    {
        ThreadPoolExecutor pool(3);
        SystemTimer timer;
        std::vector<std::jthread> adders;
        for (int thread = 0; thread < threads; ++thread) {
            adders.emplace_back([&, thread] {
                for (int index = 0; index < waitsPerThread; ++index) {
                    std::stop_source stop;
                    timer.postAfter(std::chrono::microseconds((thread * 7 + index) % 500), stop.get_token(),
                                    pool, [&] { ++ran; });
                    if (index % 2 == 0) {
                        stop.request_stop();
                    }
                }
            });
        }
        adders.clear();
        while (timer.pendingCount() > 0) {
            std::this_thread::sleep_for(1ms);
        }
    }  // the pool runs what was posted before it goes
    EXPECT_EQ(ran.load(), threads * waitsPerThread);
}

}  // namespace
}  // namespace inkvault
