#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>

namespace inkvault {

/// A first-in-first-out gate: one holder at a time, and waiting acquirers get the gate in the order
/// in which they arrived. Ownership passes directly from the releasing thread to the next waiter.
class TransactionGate {
  public:
    TransactionGate() = default;
    TransactionGate(const TransactionGate&) = delete;
    TransactionGate& operator=(const TransactionGate&) = delete;

    /// Acquires the gate, runs `operation`, releases the gate (whether the operation returned or
    /// threw) and returns or rethrows the operation's outcome.
    template <class Operation>
    std::invoke_result_t<Operation&> withLock(Operation&& operation) {
        acquire();
        struct Release {
            TransactionGate& gate;
            ~Release() { gate.release(); }
        } release{*this};
        return std::invoke(operation);
    }

    /// Waits until the caller holds the gate.
    void acquire();
    /// Waits until the caller holds the gate or `deadline` has passed; whether it holds the gate. A
    /// caller that gives up leaves its place in the line to the ones behind it.
    bool acquireUntil(std::chrono::steady_clock::time_point deadline);
    /// Gives the gate to the longest-waiting acquirer, or unlocks it when nobody waits.
    void release();

    bool isLocked() const;
    std::size_t waiterCount() const;

  private:
    struct Waiter {
        std::condition_variable resumed;
        bool granted = false;
    };

    mutable std::mutex mutex_;
    bool isLocked_ = false;
    std::deque<Waiter*> waiters_;
};

}  // namespace inkvault
