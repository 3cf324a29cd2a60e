/*
 * Keeps tasks in one queue sorted by due time and runs them on the thread that serves it, either
 * against real time or against a clock that is moved by hand. Posting is a timer with zero delay,
 * so ready tasks and timers take the same path: added under the executor's mutex, taken out once
 * due, then run with the mutex released. An atomic state shared by queue entry and handle decides
 * between running and cancelling.
 */
#include "platform/MainExecutor.hpp"

#include <ctime>

namespace inkvault {

namespace {

// A task leaves pending once, for started or cancelled, and both of those are final.
enum TaskState : int { pending = 0, started = 1, cancelled = 2 };

}  // namespace

ContinuousClock::time_point ContinuousClock::now() noexcept {
    timespec value{};
    clock_gettime(CLOCK_BOOTTIME, &value);
    return time_point(std::chrono::seconds(value.tv_sec) + std::chrono::nanoseconds(value.tv_nsec));
}

void ScheduledTask::cancel() const {
    if (state_) {
        int expected = pending;
        // Succeeds only from pending, so a cancel that comes after the start changes nothing. The
        // entry stays queued until its due time.
        state_->compare_exchange_strong(expected, cancelled);
    }
}

bool ScheduledTask::isPending() const {
    return state_ && state_->load() == pending;
}

ScheduledTask ScheduledTaskState::add(ContinuousClock::time_point due, Executor::Task task) {
    auto state = std::make_shared<std::atomic<int>>(pending);
    // The sequence number breaks ties: two tasks due at the same instant run in the order they
    // were added.
    entries_.emplace(std::pair(due, nextSequence_++), Entry{std::move(task), state});
    return ScheduledTask(std::move(state));
}

std::optional<ScheduledTaskState::Entry> ScheduledTaskState::takeDue(ContinuousClock::time_point now) {
    if (entries_.empty() || entries_.begin()->first.first > now) {
        return std::nullopt;
    }
    auto node = entries_.extract(entries_.begin());
    return std::move(node.mapped());
}

std::optional<ContinuousClock::time_point> ScheduledTaskState::earliestDue() const {
    if (entries_.empty()) {
        return std::nullopt;
    }
    return entries_.begin()->first.first;
}

bool ScheduledTaskState::run(Entry& entry) {
    int expected = pending;
    // The same exchange as in cancel(), so exactly one side wins when both happen at once.
    if (!entry.state->compare_exchange_strong(expected, started)) {
        return false;
    }
    entry.task();
    return true;
}

RunLoopMainExecutor::RunLoopMainExecutor() : mainThread_(std::this_thread::get_id()) {}

void RunLoopMainExecutor::post(Task task) {
    postAfter(std::chrono::nanoseconds::zero(), std::move(task));
}

ScheduledTask RunLoopMainExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    // A negative delay counts as zero; otherwise -5 ms would sort the task ahead of ones posted up
    // to 5 ms earlier.
    const auto due = ContinuousClock::now() + std::max(delay, std::chrono::nanoseconds::zero());
    ScheduledTask handle;
    {
        std::lock_guard lock(mutex_);
        handle = queue_.add(due, std::move(task));
    }
    changed_.notify_one();
    return handle;
}

bool RunLoopMainExecutor::isMainThread() const {
    return std::this_thread::get_id() == mainThread_.load();
}

void RunLoopMainExecutor::run() {
    mainThread_.store(std::this_thread::get_id());
    std::unique_lock lock(mutex_);
    while (!stopRequested_) {
        if (auto entry = queue_.takeDue(ContinuousClock::now())) {
            // The mutex is not recursive, so a task that posts or calls stop() would deadlock if
            // it were still held.
            lock.unlock();
            ScheduledTaskState::run(*entry);
            entry.reset();  // the task's captures go before the lock is taken again
            lock.lock();
            continue;
        }
        if (const auto due = queue_.earliestDue()) {
            // A wake-up proves nothing by itself: the loop checks the stop flag and the queue
            // again, so a newly posted earlier timer shortens the wait.
            changed_.wait_for(lock, *due - ContinuousClock::now());
        } else {
            changed_.wait(lock);
        }
    }
    // Cleared on the way out so that run() can be called again. A stop() made before run() makes
    // that run() return without serving anything.
    stopRequested_ = false;
}

void RunLoopMainExecutor::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    changed_.notify_all();
}

std::size_t RunLoopMainExecutor::runPending() {
    std::size_t count = 0;
    for (;;) {
        std::optional<ScheduledTaskState::Entry> entry;
        {
            std::lock_guard lock(mutex_);
            entry = queue_.takeDue(ContinuousClock::now());
        }
        if (!entry) {
            return count;
        }
        // Cancelled entries are removed here too, but not counted.
        if (ScheduledTaskState::run(*entry)) {
            ++count;
        }
    }
}

ManualMainExecutor::ManualMainExecutor()
    : now_(ContinuousClock::time_point(std::chrono::hours(1))), mainThread_(std::this_thread::get_id()) {}

void ManualMainExecutor::post(Task task) {
    postAfter(std::chrono::nanoseconds::zero(), std::move(task));
}

ScheduledTask ManualMainExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    std::lock_guard lock(mutex_);
    return queue_.add(now_ + std::max(delay, std::chrono::nanoseconds::zero()), std::move(task));
}

ContinuousClock::time_point ManualMainExecutor::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualMainExecutor::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

std::size_t ManualMainExecutor::runUntilIdle() {
    std::size_t count = 0;
    for (;;) {
        std::optional<ScheduledTaskState::Entry> entry;
        {
            std::lock_guard lock(mutex_);
            entry = queue_.takeDue(now_);
        }
        if (!entry) {
            return count;
        }
        if (ScheduledTaskState::run(*entry)) {
            ++count;
        }
    }
}

std::size_t ManualMainExecutor::advance(std::chrono::nanoseconds duration) {
    // Work already due runs at the old time, before the end is fixed.
    std::size_t count = runUntilIdle();
    ContinuousClock::time_point end;
    {
        std::lock_guard lock(mutex_);
        end = now_ + duration;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            const auto due = queue_.earliestDue();
            if (!due || *due > end) {
                now_ = end;
                break;
            }
            // Time steps from one due time to the next. Advancing by 15 from 0 with timers at 10
            // and 20 runs the first at 10; if it posts one with delay 3, that runs at 13, then
            // time settles at 15 and the timer at 20 stays queued.
            now_ = std::max(now_, *due);
        }
        count += runUntilIdle();
    }
    return count + runUntilIdle();
}

std::size_t ManualMainExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace inkvault
