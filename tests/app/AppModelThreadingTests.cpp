/*
 * Runs the model with a real run loop on the test's thread and real worker threads, to check which
 * thread does which work and what happens when the model goes away in the middle of a read.
 * RealThreads builds the model, a hook on the fixture's services sees its store operations, and an
 * observer sees its field changes. Each test blocks in the loop's run() until an observer or a
 * second thread stops it, with Watchdog as the fallback. Afterwards the pool is joined and the
 * work still queued for the main loop is run while the captured locals are alive.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/AppModelFixture.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::AppModelFixture;

/// A gate that background work waits at until the test opens it.
class Gate {
  public:
    // The wait gives up the mutex, so open() can get in. Its result is ignored: after 20 seconds
    // the worker goes on as if the gate had been opened. The flags are never reset, so later
    // arrivals at an open gate pass straight through.
    void arriveAndWait() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 20s, [this] { return open_; });
    }
    // Returns false when nobody arrived within 20 seconds. An arrival before this call counts too,
    // because the flag is tested before the first wait.
    bool waitForArrival() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return arrived_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
};

/// Stops the main loop if the test has not finished by the deadline, so a failure cannot hang it.
class Watchdog {
  public:
    explicit Watchdog(RunLoopMainExecutor& loop)
        : thread_([this, &loop] {
              std::unique_lock lock(mutex_);
              // False here means the 20 seconds ran out with done_ still unset; a wake-up from the
              // destructor gives true and leaves the loop alone.
              if (!changed_.wait_for(lock, 20s, [this] { return done_; })) {
                  loop.stop();
              }
          }) {}
    // The lock must be released before join(), since the waiting thread needs the mutex to wake
    // and return.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    // Declared last so that the mutex, the condition variable and done_ exist before the thread
    // starts using them.
    std::thread thread_;
};

/// The model on a real main loop (the test's thread) with a real worker pool, over the fixture's
/// storage root and seams.
struct RealThreads {
    // Dereferences both pools, so call it before a test resets either of them.
    std::shared_ptr<AppModel> makeModel() {
        AppModelEnvironment environment{
            .mainExecutor = main,
            .backgroundExecutor = *pool,
            .hangCheckExecutor = *hangCheck,
            .clock = fixture.clock,
            .workspace = fixture.workspace,
            .powerEvents = fixture.powerEvents,
            .bundles = fixture.bundles,
            .processes = fixture.processes,
        };
        return AppModel::create(
            fixture.services, std::move(environment), AppLaunchMode::foregroundUI, true, true,
            [] { return false; }, [](ActivationPolicy) { return true; });
    }

    AppModelFixture fixture;
    RunLoopMainExecutor main;
    // Held by pointer so a test can end the workers early with reset(). Declared after the fixture
    // and the main loop, the pools are also destroyed before them.
    std::unique_ptr<ThreadPoolExecutor> pool = std::make_unique<ThreadPoolExecutor>(4);
    std::unique_ptr<ThreadPoolExecutor> hangCheck = std::make_unique<ThreadPoolExecutor>(1);
};

TEST(AppModelThreadingTests, RefreshReadsOnWorkerThreadsAndPublishesOnTheMainThread) {
    RealThreads threads;
    const auto history = threads.fixture.addHistory("Report");
    threads.fixture.addSnapshot(history, threads.fixture.now());
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> readsOnMain = 0;
    // Installed before the model is made, so the first refresh is counted as well. The counter is
    // atomic because the hook runs on whichever thread does the operation.
    threads.fixture.services->setBeforeOperation([&](const std::string&) {
        if (std::this_thread::get_id() == mainThread) {
            ++readsOnMain;
        }
    });
    auto model = threads.makeModel();
    bool publishedOffMain = false;
    const auto observation = model->observe([&](AppModelField field) {
        publishedOffMain = publishedOffMain || std::this_thread::get_id() != mainThread;
        if (field == AppModelField::initialRefreshCompleted) {
            threads.main.stop();
        }
    });
    {
        Watchdog watchdog(threads.main);
        threads.main.run();
    }
    EXPECT_TRUE(model->initialRefreshCompleted());
    EXPECT_EQ(model->selectedHistoryID(), history.id);
    EXPECT_EQ(readsOnMain.load(), 0) << "the main thread never waits on the store";
    EXPECT_FALSE(publishedOffMain);
    // The model goes first, then the pool finishes its queue and joins, then what the workers
    // posted to the main loop is run. All of it happens while the counters captured by reference
    // still exist.
    model.reset();
    threads.pool.reset();
    threads.main.runPending();
}

TEST(AppModelThreadingTests, ModelDestroyedWhileItsReadsAreUnderWayIsNeverTouchedAgain) {
    RealThreads threads;
    Gate gate;
    threads.fixture.services->setBeforeOperation([&](const std::string& operation) {
        if (operation == "listHistories") {
            gate.arriveAndWait();
        }
    });
    auto model = threads.makeModel();
    std::weak_ptr<AppModel> weakModel = model;
    std::atomic<int> writesAfterRelease = 0;
    std::atomic<bool> released = false;
    const auto observation = model->observe([&](AppModelField) {
        if (released) {
            ++writesAfterRelease;
        }
    });

    // The main thread is busy inside run(), so a second thread has to time the release against the
    // worker held at the gate.
    std::thread driver([&] {
        if (!gate.waitForArrival()) {
            ADD_FAILURE() << "the refresh never reached its reads";
            gate.open();
            threads.main.stop();
            return;
        }
        // The model goes on the main thread while a worker is inside the refresh's reads.
        threads.main.post([&] {
            // Set before the reset, so a field change published during destruction would be
            // counted too.
            released = true;
            model.reset();
        });
        // The gate stays shut until the last owner has let go, so the rest of the read runs
        // without a model.
        while (!weakModel.expired()) {
            std::this_thread::sleep_for(1ms);
        }
        gate.open();
        threads.pool.reset();  // runs the rest of the queued work and joins the workers
        // Posted once the workers are joined, so none of them can still post anything after the
        // stop.
        threads.main.post([&] { threads.main.stop(); });
    });
    {
        Watchdog watchdog(threads.main);
        threads.main.run();
    }
    driver.join();
    threads.main.runPending();

    EXPECT_TRUE(weakModel.expired());
    EXPECT_EQ(writesAfterRelease.load(), 0);
    EXPECT_EQ(threads.fixture.services->calls("listHistories"), 1) << "no further refresh started";
}

}  // namespace
}  // namespace inkvault
