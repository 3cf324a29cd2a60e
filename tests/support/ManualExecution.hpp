#pragma once

#include <functional>

#include "platform/Executor.hpp"
#include "platform/Timer.hpp"

namespace inkvault::testing {

/// A manual executor and a manual timer driven together: work that waits between its steps runs on
/// the test's thread, one step after the other, and time passes only when the test lets it.
struct ManualExecution {
    ManualExecutor executor;
    ManualTimer timer;
    const ContinuousClock::time_point start = timer.now();

    /// Runs what is posted; then lets time pass to the next wait and runs what that posted; and so
    /// on until neither work nor a wait is left. `afterEachWait` runs each time time has moved,
    /// before the work it posted runs, so a test can change things between two steps.
    void runUntilIdle(const std::function<void()>& afterEachWait = {}) {
        for (;;) {
            executor.runUntilIdle();
            if (timer.pendingCount() == 0 || !timer.advanceToNextWait()) {
                return;
            }
            if (afterEachWait) {
                afterEachWait();
            }
        }
    }

    /// The time that has passed since the execution was made.
    std::chrono::nanoseconds elapsed() const { return timer.now() - start; }
};

}  // namespace inkvault::testing
