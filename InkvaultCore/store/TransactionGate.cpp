#include "InkvaultCore/store/TransactionGate.hpp"

#include <algorithm>

namespace inkvault {

void TransactionGate::acquire() {
    std::unique_lock lock(mutex_);
    if (!isLocked_) {
        isLocked_ = true;
        return;
    }
    Waiter waiter;
    waiters_.push_back(&waiter);
    waiter.resumed.wait(lock, [&] { return waiter.granted; });
}

bool TransactionGate::acquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!isLocked_) {
        isLocked_ = true;
        return true;
    }
    Waiter waiter;
    waiters_.push_back(&waiter);
    if (waiter.resumed.wait_until(lock, deadline, [&] { return waiter.granted; })) {
        return true;
    }
    // Not granted (a grant takes the waiter out of the line under this lock): it leaves the line.
    std::erase(waiters_, &waiter);
    return false;
}

void TransactionGate::release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        isLocked_ = false;
        return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    // Notified under the lock: the waiter's condition variable lives on its stack and must not be
    // destroyed before this call returns.
    next->resumed.notify_one();
}

bool TransactionGate::isLocked() const {
    std::lock_guard lock(mutex_);
    return isLocked_;
}

std::size_t TransactionGate::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace inkvault
