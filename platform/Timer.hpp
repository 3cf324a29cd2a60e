#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Executor.hpp"
#include "platform/MainExecutor.hpp"

namespace inkvault {

/// Posts tasks to an executor once a delay has passed, so that a wait holds no thread while it
/// lasts: work that waits between its steps runs each step as a task and hands the gap to a timer.
/// A stop requested through a wait's token ends the wait at once: its task is posted then, and
/// tells the two apart by asking its own copy of the token.
///
/// The bookkeeping lives here; an implementation supplies the time and wakes up for due waits.
class Timer {
  public:
    virtual ~Timer() = default;
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /// Posts `task` to `executor` once `delay` has passed, or at once when the delay is zero or
    /// less or a stop is (or already was) requested through `stopToken`. The task is posted exactly
    /// once, unless the timer is destroyed first: then it is dropped without running. Any thread may
    /// call it; the executor must outlive the wait.
    void postAfter(std::chrono::nanoseconds delay, std::stop_token stopToken, Executor& executor,
                   Executor::Task task);

    /// The continuous time the delays are measured on.
    virtual ContinuousClock::time_point now() const = 0;

    /// Waits whose task has not been posted yet.
    std::size_t pendingCount() const { return pending_.load(); }

  protected:
    /// A wait was added; an implementation that sleeps until the earliest one looks again.
    virtual void waitAdded() {}
    /// Posts the tasks of the waits due at or before `time`, earliest first.
    void postDue(ContinuousClock::time_point time);
    /// When the earliest wait whose task is still to be posted is due.
    std::optional<ContinuousClock::time_point> earliestDue();

  private:
    struct Wait;
    using Waits = std::multimap<std::pair<ContinuousClock::time_point, std::uint64_t>, std::shared_ptr<Wait>>;

    std::atomic<std::size_t> pending_ = 0;
    std::mutex mutex_;
    std::uint64_t nextSequence_ = 0;
    // By due time, then in the order they were added. A wait that a stop posted early stays until
    // it is met at the front; waits leave the map under the lock but are released outside it.
    // Last, so that the waits (whose stop callbacks count on `pending_`) go first.
    Waits waits_;
};

/// Waits on continuous time (`CLOCK_BOOTTIME`) on one thread of its own, which only posts; the
/// thread starts with the first wait.
class SystemTimer final : public Timer {
  public:
    SystemTimer();
    /// Ends the thread; waits not yet due are dropped.
    ~SystemTimer() override;

    ContinuousClock::time_point now() const override { return ContinuousClock::now(); }

    /// A process-wide timer for services built without an explicit one. Its thread ends at exit
    /// before `ThreadPoolExecutor::shared()` is destroyed, so no wait is posted into that pool once
    /// the pool is going; the timer itself is never destroyed, so a task the pool still runs then
    /// may wait on it (such a wait is dropped).
    static SystemTimer& shared();

  private:
    /// Ends the thread, for good; waits not yet posted stay unposted.
    void stop();
    void waitAdded() override;
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool added_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

/// A timer for tests: time moves only when the test says so, and due tasks are posted on the test's
/// thread (to a `ManualExecutor`, nothing runs until the test runs it too).
class ManualTimer final : public Timer {
  public:
    ManualTimer();

    ContinuousClock::time_point now() const override;

    /// Moves time forward by `duration`, posting each wait's task at the wait's own due time (time
    /// stands there while it is posted).
    void advance(std::chrono::nanoseconds duration);
    /// Moves time to the earliest pending wait and posts the tasks due then. Returns how far time
    /// moved; nothing, and time stays, when no wait is pending.
    std::optional<std::chrono::nanoseconds> advanceToNextWait();

  private:
    mutable std::mutex timeMutex_;
    ContinuousClock::time_point now_;
};

}  // namespace inkvault
