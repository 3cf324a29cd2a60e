#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace inkvault {

/// Runs work that is handed to it, somewhere other than the caller's stack. Services that call back
/// or run work in the background take one, so a front end decides where callbacks land (its event
/// loop, a bounded pool) and tests run them deterministically.
class Executor {
  public:
    using Task = std::function<void()>;

    virtual ~Executor() = default;

    /// Schedules the task. It runs exactly once unless the executor is destroyed first.
    /// A task must not throw: an executor has no one to report the failure to.
    virtual void post(Task task) = 0;
};

/// A fixed number of worker threads taking tasks first in, first out. The destructor runs the tasks
/// already posted, then joins the workers; a task posted meanwhile (from a running task) also runs.
class ThreadPoolExecutor final : public Executor {
  public:
    explicit ThreadPoolExecutor(std::size_t threadCount);
    ~ThreadPoolExecutor() override;

    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

    void post(Task task) override;

    /// A process-wide pool for services built without an explicit executor (four threads, started
    /// with the first task).
    static ThreadPoolExecutor& shared();

  private:
    void work();

    const std::size_t threadCount_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

/// Runs each task at once, on the posting thread, before `post` returns. For callers that must keep
/// a report on the thread that makes it (a test that holds a watcher's thread in its handler).
class InlineExecutor final : public Executor {
  public:
    void post(Task task) override { task(); }
};

/// Keeps posted tasks until the test runs them on its own thread: nothing runs by itself.
class ManualExecutor final : public Executor {
  public:
    void post(Task task) override;

    /// Runs the tasks posted so far and those they post, until none is left. Returns how many ran.
    std::size_t runUntilIdle();
    /// Runs the oldest task, if any. True when one ran.
    bool runOne();
    /// Runs the most recently posted task, if any, so a test can make work finish out of order.
    bool runNewest();
    std::size_t pendingCount() const;

  private:
    bool runTaken(bool newest);

    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
};

}  // namespace inkvault
