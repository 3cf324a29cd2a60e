#include "platform/Sleeper.hpp"

#include <condition_variable>
#include <mutex>

namespace inkvault {

bool SystemSleeper::sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) {
    if (duration > std::chrono::nanoseconds::zero()) {
        std::mutex mutex;
        std::condition_variable_any wakeUp;
        std::unique_lock lock(mutex);
        // Nothing notifies but the stop request, so the wait ends at the deadline or on the stop.
        wakeUp.wait_for(lock, stopToken, duration, [] { return false; });
    }
    return !stopToken.stop_requested();
}

SystemSleeper& SystemSleeper::shared() {
    static SystemSleeper sleeper;
    return sleeper;
}

}  // namespace inkvault
