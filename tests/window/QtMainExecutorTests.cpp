/*
 * Checks the executor that runs posted tasks and timers on Qt's main thread: their order, their
 * thread, cancelling, fairness to other events, nested loops and destruction. The test body itself
 * occupies the main thread, so posted work waits until processEventsUntil, processEventsFor or a
 * nested loop serves events. The tasks write to the test's local variables by reference, which is
 * why the tests wait for the results before they compare them.
 */
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/window/QtMainExecutor.hpp"
#include "tests/window/WindowTestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::processEventsFor;
using testing::processEventsUntil;

TEST(QtMainExecutorTests, TasksFromManyThreadsRunOnceEachOnTheMainThreadInEachThreadsOrder) {
    QtMainExecutor executor;
    constexpr int threadCount = 4;
    constexpr int tasksPerThread = 200;
    std::vector<std::vector<int>> ranByThread(threadCount);  // touched on the main thread only
    // Atomic because a task that ran on a wrong thread would increment it there, possibly together
    // with others.
    std::atomic<int> offMainThread = 0;
    std::vector<std::thread> posters;
    for (int thread = 0; thread < threadCount; ++thread) {
        // The thread number is captured by value, since the loop variable changes while the
        // posters are running.
        posters.emplace_back([&, thread] {
            for (int index = 0; index < tasksPerThread; ++index) {
                executor.post([&, thread, index] {
                    if (!executor.isMainThread()) {
                        ++offMainThread;
                    }
                    ranByThread[thread].push_back(index);
                });
            }
        });
    }
    // The main thread serves no events during the joins, so post() must return without waiting for
    // its task; otherwise the test would stop here.
    for (auto& poster : posters) {
        poster.join();
    }
    ASSERT_TRUE(processEventsUntil([&] {
        std::size_t total = 0;
        for (const auto& ran : ranByThread) {
            total += ran.size();
        }
        // All 4 * 200 = 800 tasks have to run before the order is checked.
        return total == threadCount * tasksPerThread;
    }));
    processEventsFor(20ms);  // nothing runs twice
    EXPECT_EQ(offMainThread, 0);
    // Only the order within one thread is promised. How the four threads' tasks mix is left open.
    for (const auto& ran : ranByThread) {
        ASSERT_EQ(ran.size(), static_cast<std::size_t>(tasksPerThread));
        for (int index = 0; index < tasksPerThread; ++index) {
            EXPECT_EQ(ran[index], index);
        }
    }
}

TEST(QtMainExecutorTests, TimersRunInDueOrderNotBeforeTheirDelayAndNotAtAllWhenCancelled) {
    QtMainExecutor executor;
    std::vector<std::pair<int, ContinuousClock::time_point>> ran;
    // Taken before anything is posted, so the measured time cannot come out shorter than the
    // delay.
    const auto start = ContinuousClock::now();
    // Posted with the longest delay first, so running in posting order would give 60, 10, 0
    // instead of 0, 10, 60.
    executor.postAfter(60ms, [&] { ran.emplace_back(60, ContinuousClock::now()); });
    const ScheduledTask cancelled =
        executor.postAfter(30ms, [&] { ran.emplace_back(30, ContinuousClock::now()); });
    executor.postAfter(10ms, [&] { ran.emplace_back(10, ContinuousClock::now()); });
    executor.post([&] { ran.emplace_back(0, ContinuousClock::now()); });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isPending());

    ASSERT_TRUE(processEventsUntil([&] { return ran.size() == 3; }));
    processEventsFor(50ms);
    ASSERT_EQ(ran.size(), 3u);
    const std::vector<int> expectedOrder{0, 10, 60};
    for (std::size_t index = 0; index < ran.size(); ++index) {
        EXPECT_EQ(ran[index].first, expectedOrder[index]);
        // Only the lower bound is checked, because a busy machine may run a timer late.
        EXPECT_GE(ran[index].second - start, std::chrono::milliseconds(ran[index].first));
    }
}

TEST(QtMainExecutorTests, ATaskThatKeepsPostingDoesNotStarveTheEventLoop) {
    QtMainExecutor executor;
    bool qtEventServed = false;
    int turns = 0;
    // A std::function, because the task has to name itself in order to post itself again.
    std::function<void()> again = [&] {
        ++turns;
        if (!qtEventServed) {
            executor.post(again);
        }
    };
    executor.post(again);
    // If the executor emptied its queue in one go, the task would keep refilling it and this timer
    // would never be served.
    QTimer::singleShot(0, [&] { qtEventServed = true; });
    ASSERT_TRUE(processEventsUntil([&] { return qtEventServed; }, 5s));
    processEventsFor(10ms);
    EXPECT_GE(turns, 1);
}

TEST(QtMainExecutorTests, TasksAndTimersRunWhileATaskWaitsInANestedEventLoop) {
    // A modal dialog opened by a task runs a nested loop; the broker's timers must keep running.
    QtMainExecutor executor;
    bool modalEnded = false;
    bool timerRanInside = false;
    executor.post([&] {
        QEventLoop modal;
        // This timer is the only thing that ends the nested loop, and the task that posted it has
        // not returned yet.
        executor.postAfter(20ms, [&] {
            timerRanInside = true;
            modal.quit();
        });
        modal.exec();
        modalEnded = true;
    });
    ASSERT_TRUE(processEventsUntil([&] { return modalEnded; }));
    EXPECT_TRUE(timerRanInside);
}

TEST(QtMainExecutorTests, DestroyingTheExecutorDropsWhatIsQueuedWithoutRunningIt) {
    auto executor = std::make_unique<QtMainExecutor>();
    auto capture = std::make_shared<int>(0);
    bool ran = false;
    executor->post([&ran, capture] { ran = true; });
    executor->postAfter(1h, [&ran, capture] { ran = true; });
    // The test's own pointer and one capture in each queued task make three. Falling to 1 after
    // the reset proves that both tasks were destroyed, the one due in an hour included.
    EXPECT_EQ(capture.use_count(), 3);
    executor.reset();
    EXPECT_EQ(capture.use_count(), 1);
    // Serves events once more, so a wake-up left behind by the destroyed executor would show
    // itself here.
    processEventsFor(20ms);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace inkvault
