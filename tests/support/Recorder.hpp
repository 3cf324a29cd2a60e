#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace inkvault::testing {

/// How long a test waits for something that another thread should deliver. Generous, since a
/// loaded machine may be slow; a test that passes never waits this long.
inline constexpr std::chrono::seconds deliveryTimeout{10};

/// Keeps the values that callbacks deliver from other threads and waits for them with a deadline,
/// so tests poll for what they expect instead of sleeping.
template <class T>
class Recorder {
  public:
    void record(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();  // under the lock: a waiter may destroy the recorder once it sees the value
    }

    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

    /// Waits until `predicate` holds for the values recorded so far; false when the time ran out.
    bool waitUntil(const std::function<bool(const std::vector<T>&)>& predicate,
                   std::chrono::milliseconds timeout = deliveryTimeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return predicate(values_); });
    }

    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = deliveryTimeout) const {
        return waitUntil([count](const std::vector<T>& values) { return values.size() >= count; }, timeout);
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> values_;
};

}  // namespace inkvault::testing
