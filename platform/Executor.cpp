/*
 * Queues tasks in a deque under a mutex and runs them with that mutex released, so a running task
 * can post more work to the same executor. In the pool, post wakes workers that wait in work; in
 * the manual executor, the caller's runOne, runNewest or runUntilIdle takes tasks out through
 * runTaken.
 */
#include "platform/Executor.hpp"

#include <algorithm>
#include <utility>

namespace inkvault {

// A request for 0 threads is raised to 1, since without a worker the posted tasks would never run.
ThreadPoolExecutor::ThreadPoolExecutor(std::size_t threadCount)
    : threadCount_(std::max<std::size_t>(threadCount, 1)) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a worker cannot test the flag, miss the notification and
        // then sleep for good, which would block the join below.
        stopping_ = true;
    }
    available_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void ThreadPoolExecutor::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (workers_.empty()) {
            // The first task starts the workers: a process that never posts (a command-line read)
            // neither makes nor joins them.
            workers_.reserve(threadCount_);
            for (std::size_t index = 0; index < threadCount_; ++index) {
                workers_.emplace_back([this] { work(); });
            }
        }
    }
    available_.notify_one();
}

void ThreadPoolExecutor::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;  // stopping, and nothing is left to run
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

ThreadPoolExecutor& ThreadPoolExecutor::shared() {
    static ThreadPoolExecutor pool(4);
    return pool;
}

void ManualExecutor::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

bool ManualExecutor::runOne() {
    return runTaken(false);
}

bool ManualExecutor::runNewest() {
    return runTaken(true);
}

bool ManualExecutor::runTaken(bool newest) {
    Task task;
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) {
            return false;
        }
        if (newest) {
            task = std::move(tasks_.back());
            tasks_.pop_back();
        } else {
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
    }
    task();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    // Tasks posted by a running task count too: one task that posts two others gives 3.
    while (runOne()) {
        ++count;
    }
    return count;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace inkvault
