/*
 * Tests coroutine tasks that run on the main executor, hand work to a background executor and
 * resume on the main one with its outcome. With manual executors, the tests decide when each side
 * runs and can look at the state in between; one test repeats the path with real threads. A task
 * is tied to an owner: once the owner is gone, or an executor drops the pending work, the task
 * ends without resuming and its frames are destroyed. Cancelling its handle instead wakes a sleep
 * or ends a wait for notifications.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/Executor.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainTask.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

/// Background work that does nothing (a capture-free lambda is unchanged by being moved from).
auto nothing = [] {};
using ::testing::ElementsAre;

/// Counts its own destruction, so a test sees when a task frame holding it goes away.
struct FrameGuard {
    // Keeps a reference to the test's counter, which therefore has to outlive the task frame.
    explicit FrameGuard(int& destroyed) : destroyed_(destroyed) {}
    ~FrameGuard() { ++destroyed_; }
    int& destroyed_;
};

// Both sides are driven by hand on the test's thread, so nothing runs between two steps of a test.
struct Executors {
    ManualMainExecutor main;
    ManualExecutor background;
    // The only strong reference the tests hold; resetting it is how a test makes the owner go
    // away.
    std::shared_ptr<int> owner = std::make_shared<int>(0);

    TaskHandle spawn(MainTask<> task) { return spawnMainTask(main, background, owner, std::move(task)); }
    // Both sides run in every round, because work on one can queue work on the other. It ends
    // after a round in which neither ran anything.
    void settle() {
        while (main.runUntilIdle() + background.runUntilIdle() > 0) {
        }
    }
};

MainTask<int> twice(int value) {
    auto doubled = [value] { return value * 2; };
    auto outcome = co_await onBackground(doubled);
    co_return outcome.value();
}

// Throws after a suspension, so the exception has to travel from a resumed frame to the task
// awaiting it.
MainTask<> failing() {
    co_await onBackground(nothing);
    throw std::runtime_error("nested failure");
}

TEST(MainTaskTests, BackgroundWorkResumesOnTheMainExecutorWithItsValueOrError) {
    Executors executors;
    std::vector<std::string> steps;
    // State goes in as parameters and not as captures: parameters live in the coroutine frame,
    // while the lambda object is gone before the task first runs.
    executors.spawn([](std::vector<std::string>& out) -> MainTask<> {
        out.push_back("started");
        out.push_back("value " + std::to_string(co_await twice(21)));
        auto throwing = []() -> int { throw std::runtime_error("disk gone"); };
        auto failure = co_await onBackground(throwing);
        out.push_back("error " + failure.errorDescription());
        try {
            co_await failing();
        } catch (const std::runtime_error& error) {
            out.push_back(std::string("caught ") + error.what());
        }
    }(steps));

    EXPECT_THAT(steps, ::testing::IsEmpty()) << "a task starts only when the main executor runs";
    executors.main.runUntilIdle();
    EXPECT_THAT(steps, ElementsAre("started"));
    // The task has stopped inside twice(21), with its work queued but not yet run; doubling gives
    // the 42 expected below.
    EXPECT_EQ(executors.background.pendingCount(), 1u);
    executors.background.runUntilIdle();
    EXPECT_THAT(steps, ElementsAre("started")) << "the continuation waits for the main executor";
    executors.settle();
    EXPECT_THAT(steps, ElementsAre("started", "value 42", "error disk gone", "caught nested failure"));
}

TEST(MainTaskTests, RealThreadsRunTheWorkOffTheMainThreadAndResumeOnIt) {
    RunLoopMainExecutor main;
    ThreadPoolExecutor background(2);
    auto owner = std::make_shared<int>(0);
    const auto mainThread = std::this_thread::get_id();
    std::thread::id workThread;
    std::thread::id resumedThread;
    // The task stops the loop as its last step, so run() returns only after both thread IDs are
    // written, and reading them afterwards is free of a race.
    spawnMainTask(main, background, owner,
                  [](auto& work, auto& resumed, RunLoopMainExecutor& loop) -> MainTask<> {
                      auto threadID = [] { return std::this_thread::get_id(); };
                      auto outcome = co_await onBackground(threadID);
                      work = outcome.value();
                      resumed = std::this_thread::get_id();
                      loop.stop();
                  }(workThread, resumedThread, main));
    main.run();
    EXPECT_NE(workThread, mainThread);
    EXPECT_EQ(resumedThread, mainThread);
}

// The task is suspended two frames deep when its owner goes, with a guard in each frame to show
// that both are destroyed.
TEST(MainTaskTests, TaskWhoseOwnerIsGoneEndsWithoutResumingAndFreesItsFrames) {
    Executors executors;
    int destroyed = 0;
    bool resumed = false;
    executors.spawn([](int& frames, bool& after) -> MainTask<> {
        FrameGuard outer(frames);
        co_await [](int& innerFrames, bool& innerAfter) -> MainTask<> {
            FrameGuard inner(innerFrames);
            co_await onBackground(nothing);
            innerAfter = true;
        }(frames, after);
        after = true;
    }(destroyed, resumed));
    executors.main.runUntilIdle();
    EXPECT_EQ(executors.background.pendingCount(), 1u);

    // The background work is already queued. It may still run, but the resumption finds no owner,
    // so neither flag assignment is reached.
    executors.owner.reset();
    executors.settle();
    EXPECT_FALSE(resumed);
    EXPECT_EQ(destroyed, 2) << "both the awaited task's frame and the root frame are destroyed";
}

TEST(MainTaskTests, WorkDroppedByAnExecutorEndsTheTask) {
    int destroyed = 0;
    ManualMainExecutor main;
    auto owner = std::make_shared<int>(0);
    {
        // Destroyed at the end of the block with the work still queued. Nothing can resume the
        // task after that, so its frame must go at the same time.
        ManualExecutor background;
        spawnMainTask(main, background, owner, [](int& frames) -> MainTask<> {
            FrameGuard guard(frames);
            co_await onBackground(nothing);
        }(destroyed));
        main.runUntilIdle();
        EXPECT_EQ(background.pendingCount(), 1u);
    }
    EXPECT_EQ(destroyed, 1);

    // A sleeping task whose timer goes with its executor ends too.
    {
        ManualMainExecutor sleepingMain;
        ManualExecutor background;
        // Shares the counter with the first part, so the second destroyed frame brings it to 2.
        spawnMainTask(sleepingMain, background, owner, [](int& frames) -> MainTask<> {
            FrameGuard guard(frames);
            co_await sleepFor(1h);
        }(destroyed));
        sleepingMain.runUntilIdle();
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(MainTaskTests, SleepWaitsForTheMainExecutorsTimeAndAStopRequestEndsItEarly) {
    Executors executors;
    std::vector<std::chrono::nanoseconds> wokeAt;
    const auto start = executors.main.now();
    const auto sleeper = [](Executors& on, std::vector<std::chrono::nanoseconds>& out,
                            ContinuousClock::time_point origin) -> MainTask<> {
        co_await sleepFor(4s);
        out.push_back(on.main.now() - origin);
        co_await sleepFor(10s);
        out.push_back(on.main.now() - origin);
    };
    const auto handle = executors.spawn(sleeper(executors, wokeAt, start));
    // One millisecond short of the first sleep; the next step completes the 4 s exactly.
    executors.main.advance(3999ms);
    EXPECT_TRUE(wokeAt.empty());
    executors.main.advance(1ms);
    EXPECT_THAT(wokeAt, ElementsAre(4s));

    executors.main.advance(2s);
    // Time stands at 6 s, while the second sleep would last until 14 s. The stop request makes it
    // return normally, so the task still records the time.
    handle.cancel();
    executors.main.runUntilIdle();
    EXPECT_THAT(wokeAt, ElementsAre(4s, 6s)) << "cancelled, the sleep ends at once";
}

TEST(MainTaskTests, NotificationQueueHandsOverValuesInOrderAndEndsOnStop) {
    Executors executors;
    auto queue = std::make_shared<NotificationQueue<int>>();
    std::vector<int> received;
    bool ended = false;
    // Pushed before the task exists: the queue keeps the value until someone asks for it.
    queue->push(1);
    const auto handle = executors.spawn(
        [](std::shared_ptr<NotificationQueue<int>> values, std::vector<int>& out, bool& done) -> MainTask<> {
            for (;;) {
                // An empty result means the wait was stopped, not that the queue is empty for now;
                // with no value at hand the task stays suspended.
                const auto value = co_await values->next();
                if (!value) {
                    break;
                }
                out.push_back(*value);
            }
            done = true;
        }(queue, received, ended));
    executors.settle();
    EXPECT_THAT(received, ElementsAre(1));

    // Values may come from another thread. The join puts both in the queue before anything is
    // settled, so their order is certain.
    std::thread([&] {
        queue->push(2);
        queue->push(3);
    }).join();
    executors.settle();
    EXPECT_THAT(received, ElementsAre(1, 2, 3));
    EXPECT_FALSE(ended);

    // Nothing is queued at this point, so the stop request has to wake a task that is already
    // waiting.
    handle.cancel();
    executors.settle();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace inkvault
