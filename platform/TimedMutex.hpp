#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace inkvault {

/// A mutex whose lock can give up at a deadline (TimedLockable), built on a plain mutex and a
/// condition variable. `std::timed_mutex` waits with `pthread_mutex_clocklock`, which the thread
/// sanitizer of the toolchain we build with does not see, so it takes each timed lock's unlock
/// for an unlock of a mutex nobody holds.
class TimedMutex {
  public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock() {
        std::unique_lock guard(mutex_);
        unlocked_.wait(guard, [this] { return !locked_; });
        locked_ = true;
    }

    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (locked_) {
            return false;
        }
        locked_ = true;
        return true;
    }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock guard(mutex_);
        if (!unlocked_.wait_until(guard, deadline, [this] { return !locked_; })) {
            return false;
        }
        locked_ = true;
        return true;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& duration) {
        return try_lock_until(std::chrono::steady_clock::now() + duration);
    }

    void unlock() {
        {
            std::lock_guard guard(mutex_);
            locked_ = false;
        }
        unlocked_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable unlocked_;
    bool locked_ = false;
};

}  // namespace inkvault
