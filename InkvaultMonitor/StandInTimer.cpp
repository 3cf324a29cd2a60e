/*
 * Runs a task from a second thread while a covered call lasts too long. `cover` publishes the
 * call's number and deadline under `mutex_`, and `standIn` waits for that deadline or a change.
 * The task itself runs under `taskMutex_` alone, so a call can begin or end meanwhile.
 */
#include "InkvaultMonitor/StandInTimer.hpp"

#include <utility>

namespace inkvault {

StandInTimer::StandInTimer(std::chrono::steady_clock::duration interval, std::function<void()> task)
    : interval_(interval), task_(std::move(task)), thread_([this] { standIn(); }) {}

StandInTimer::~StandInTimer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

void StandInTimer::runTask() {
    const std::lock_guard running(taskMutex_);
    task_();
}

void StandInTimer::cover(const std::function<void()>& call) {
    {
        const std::lock_guard lock(mutex_);
        coveredCall_ = ++lastCall_;
        due_ = std::chrono::steady_clock::now() + interval_;
    }
    changed_.notify_one();
    // A destructor ends the cover even when `call` throws.
    struct Uncover {
        StandInTimer& timer;
        ~Uncover() {
            {
                const std::lock_guard lock(timer.mutex_);
                timer.coveredCall_ = 0;
            }
            timer.changed_.notify_one();
        }
    } uncover{*this};
    call();
}

std::int64_t StandInTimer::standInRuns() const {
    const std::lock_guard lock(mutex_);
    return standInRuns_;
}

void StandInTimer::standIn() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (coveredCall_ == 0) {
            changed_.wait(lock, [&] { return stopping_ || coveredCall_ != 0; });
            continue;
        }
        const std::uint64_t call = coveredCall_;
        const auto due = due_;
        // False only when the deadline passed during the same call. The number tells a new call
        // from the one waited for, even if the thread slept through the change.
        if (changed_.wait_until(lock, due, [&] { return stopping_ || coveredCall_ != call; })) {
            continue;
        }
        // The call has lasted the interval: the task is due, on this thread.
        ++standInRuns_;
        lock.unlock();
        runTask();
        lock.lock();
        // Counted from the task's end: with a 2 s interval, a run from 2 s to 2.5 s is followed by
        // one at 4.5 s. A newer call keeps its own deadline.
        if (coveredCall_ == call) {
            due_ = std::chrono::steady_clock::now() + interval_;
        }
    }
}

}  // namespace inkvault
