#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/Date.hpp"
#include "platform/Sleeper.hpp"

namespace inkvault::testing {

/// A sleeper whose waits take no real time. While it is held, every wait blocks until `release()`
/// or until its stop is requested; once released, waits return at once. A wait that was not
/// cancelled advances the clock (when one is given) by its duration and then runs the hook, on the
/// waiting thread, so a test can change a file between two samples.
class FakeSleeper final : public Sleeper {
  public:
    explicit FakeSleeper(ManualClock* clock = nullptr) : clock_(clock) {}

    bool sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) override {
        std::function<void()> hook;
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, stopToken, [&] { return !held_; });
            --waiting_;
            if (stopToken.stop_requested()) {
                return false;
            }
            completed_.push_back(duration);
            hook = hook_;
        }
        if (clock_ != nullptr) {
            clock_->advance(duration);
        }
        if (hook) {
            hook();
        }
        return true;
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

    /// Runs after every completed wait.
    void setHook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    /// Blocks until `count` waits are blocked at once.
    void waitUntilWaiting(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }

    /// The durations of the waits that ran to their end, in order.
    std::vector<std::chrono::nanoseconds> completed() const {
        std::lock_guard lock(mutex_);
        return completed_;
    }

    std::chrono::nanoseconds totalCompleted() const {
        std::chrono::nanoseconds total{0};
        for (const auto duration : completed()) {
            total += duration;
        }
        return total;
    }

  private:
    ManualClock* clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool held_ = false;
    std::size_t waiting_ = 0;
    std::function<void()> hook_;
    std::vector<std::chrono::nanoseconds> completed_;
};

}  // namespace inkvault::testing
