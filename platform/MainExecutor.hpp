#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/Executor.hpp"

namespace inkvault {

/// Continuous time: it counts on while the machine sleeps and is never set back (`CLOCK_BOOTTIME`).
/// Timers and measured durations use it; wall-clock dates come from a `Clock`.
struct ContinuousClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

/// A task scheduled on a `MainExecutor` that can still be called off. Copies share the task;
/// an empty handle refers to nothing.
class ScheduledTask {
  public:
    ScheduledTask() = default;

    /// The task will not run, unless it has already started. Any thread may call it.
    void cancel() const;
    /// Scheduled, and neither started nor cancelled.
    bool isPending() const;

  private:
    friend class ScheduledTaskState;
    explicit ScheduledTask(std::shared_ptr<std::atomic<int>> state) : state_(std::move(state)) {}
    std::shared_ptr<std::atomic<int>> state_;
};

/// The serial queue of a front end's main thread: the window's event loop, or a plain loop of our
/// own for the command line and the hidden broker. Everything posted runs on the main thread, one
/// task at a time, in posting order; timers run once their delay has passed. Any thread may post.
/// Blocking work never runs here: it runs on a background `Executor` and posts its result back.
class MainExecutor : public Executor {
  public:
    /// Runs the task on the main thread after `delay` (at once for zero or less), unless cancelled.
    virtual ScheduledTask postAfter(std::chrono::nanoseconds delay, Task task) = 0;
    /// The continuous time of this executor (a fake time in tests).
    virtual ContinuousClock::time_point now() const = 0;
    /// True on the thread that runs this executor's tasks.
    virtual bool isMainThread() const = 0;
};

/// Shared bookkeeping of the executors below: ready tasks and timers ordered by due time, then by
/// the order they were posted.
class ScheduledTaskState {
  public:
    struct Entry {
        Executor::Task task;
        std::shared_ptr<std::atomic<int>> state;
    };

    ScheduledTask add(ContinuousClock::time_point due, Executor::Task task);
    /// The earliest entry due at or before `now`, removed from the queue; empty when none is due.
    std::optional<Entry> takeDue(ContinuousClock::time_point now);
    std::optional<ContinuousClock::time_point> earliestDue() const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    /// Runs the entry unless it was cancelled. True when the task ran.
    static bool run(Entry& entry);

  private:
    std::multimap<std::pair<ContinuousClock::time_point, std::uint64_t>, Entry> entries_;
    std::uint64_t nextSequence_ = 0;
};

/// The plain main loop of the command line and the hidden broker: `run()` serves tasks and timers
/// on the calling thread until `stop()`.
class RunLoopMainExecutor final : public MainExecutor {
  public:
    /// The constructing thread is the main thread until `run()` is called on another one.
    RunLoopMainExecutor();

    void post(Task task) override;
    ScheduledTask postAfter(std::chrono::nanoseconds delay, Task task) override;
    ContinuousClock::time_point now() const override { return ContinuousClock::now(); }
    bool isMainThread() const override;

    /// Serves tasks and timers until `stop()` is called (by a task or another thread).
    void run();
    /// Makes `run()` return after the task it is running. Any thread may call it.
    void stop();
    /// Runs every task that is due now, and those they post that are due now, without waiting for
    /// later timers: what a process still has queued before it exits. Returns how many ran.
    std::size_t runPending();

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ScheduledTaskState queue_;
    bool stopRequested_ = false;
    std::atomic<std::thread::id> mainThread_;
};

/// A deterministic main executor for tests: nothing runs until the test says so, and time moves
/// only through `advance`. Everything runs on the calling thread.
class ManualMainExecutor final : public MainExecutor {
  public:
    ManualMainExecutor();

    void post(Task task) override;
    ScheduledTask postAfter(std::chrono::nanoseconds delay, Task task) override;
    ContinuousClock::time_point now() const override;
    bool isMainThread() const override;

    /// Runs every task due at the current time, and those they post that are due, until none is.
    std::size_t runUntilIdle();
    /// Moves time forward by `duration`, running each timer at its own due time (time stands at
    /// that moment while it runs) and everything due in between. Returns how many tasks ran.
    std::size_t advance(std::chrono::nanoseconds duration);
    /// Tasks and timers not yet run or dropped (cancelled ones count until they are dropped).
    std::size_t pendingCount() const;

  private:
    mutable std::mutex mutex_;
    ScheduledTaskState queue_;
    ContinuousClock::time_point now_;
    std::thread::id mainThread_;
};

}  // namespace inkvault
