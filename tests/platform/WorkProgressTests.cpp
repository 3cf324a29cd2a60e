#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

/// A monotonic clock the test moves.
struct FakeSteadyClock {
    WorkProgress::TimePoint now{};
    WorkProgress::Now reader() {
        return [this] { return now; };
    }
};

TEST(WorkProgressTest, TheLongestStallIsTheWorkLongestWithoutProgressAndWaitsDoNotCount) {
    FakeSteadyClock clock;
    WorkProgress progress(clock.reader());
    EXPECT_EQ(progress.longestStall(), std::nullopt) << "nothing under way";
    {
        auto pass = progress.begin("pass");
        clock.now += 5s;
        {
            auto copy = progress.begin("copy");  // the thread's current work from here
            clock.now += 20s;
            EXPECT_EQ(progress.longestStall(), (WorkProgress::Stall{"pass", 25s}));
            pass.advance();
            EXPECT_EQ(progress.longestStall(), (WorkProgress::Stall{"copy", 20s}));
            clock.now += 1s;
            noteWorkProgress();  // a chunk of the copy: the inner scope moves on, not the pass
            clock.now += 3s;
            EXPECT_EQ(progress.longestStall(), (WorkProgress::Stall{"pass", 4s}));
            {
                const WorkProgress::Wait waiting;  // the copy waits for another process's lock
                clock.now += 100s;
                EXPECT_EQ(progress.longestStall(), (WorkProgress::Stall{"pass", 104s}));
                pass.advance();
                EXPECT_EQ(progress.longestStall(), (WorkProgress::Stall{"pass", 0s})) << "the copy waits";
                clock.now += 2s;
            }
            EXPECT_EQ(progress.longestStall(), (WorkProgress::Stall{"pass", 2s}))
                << "the end of the wait counts as progress of the copy";
        }
        noteWorkProgress();  // the pass is the thread's current work again
        EXPECT_EQ(progress.longestStall(), (WorkProgress::Stall{"pass", 0s}));
    }
    EXPECT_EQ(progress.longestStall(), std::nullopt);
    noteWorkProgress();  // no work on this thread: nothing happens
}

TEST(WorkProgressTest, AThreadBlockedInsideItsWorkStallsWhileAnotherThreadsWorkMovesOn) {
    FakeSteadyClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    bool blocked = false;
    bool release = false;
    WorkProgress progress(clock.reader());
    std::thread worker([&] {
        auto ingest = progress.begin("ingest");
        std::unique_lock lock(mutex);
        blocked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });  // held inside one call
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return blocked; });
    }
    auto other = progress.begin("heartbeat step");
    for (int step = 0; step < 4; ++step) {
        clock.now += 10s;
        noteWorkProgress();  // this thread's work moves on, the worker's does not
    }
    EXPECT_EQ(progress.longestStall(), (WorkProgress::Stall{"ingest", 40s}));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    worker.join();
    EXPECT_EQ(progress.longestStall(), (WorkProgress::Stall{"heartbeat step", 0s}));
}

}  // namespace
}  // namespace inkvault
