#include "InkvaultApp/cli/CLIContinuousSleeper.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/MainExecutor.hpp"

namespace inkvault {

namespace {

/// The steady clock stands still while the machine sleeps; waking up at least this often keeps the
/// end of a wait close to the continuous clock's.
constexpr std::chrono::nanoseconds longestSlice = std::chrono::seconds(1);

}  // namespace

bool ContinuousClockSleeper::sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    const auto start = ContinuousClock::now();
    for (;;) {
        if (stopToken.stop_requested()) {
            return false;
        }
        const auto elapsed = ContinuousClock::now() - start;
        if (elapsed >= duration) {
            return true;
        }
        // Nothing notifies but the stop request.
        wakeUp.wait_for(lock, stopToken, std::min(duration - elapsed, longestSlice), [] { return false; });
    }
}

ContinuousClockSleeper& ContinuousClockSleeper::shared() {
    static ContinuousClockSleeper sleeper;
    return sleeper;
}

std::chrono::nanoseconds waitDuration(std::chrono::duration<double> span) {
    const double seconds = span.count();
    if (!(seconds > 0)) {
        return std::chrono::nanoseconds::zero();
    }
    // 2^63 ns is about 292 years; anything from there on waits for ever.
    constexpr double limit = 9.2e9;
    if (!(seconds < limit)) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace inkvault
