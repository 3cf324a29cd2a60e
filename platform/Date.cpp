/*
 * Reads the system clock as fractional seconds and moves the manual clock atomically.
 */
#include "platform/Date.hpp"

#include <chrono>

namespace inkvault {

Date SystemClock::now() const {
    using namespace std::chrono;
    auto sinceEpoch = duration_cast<duration<double>>(system_clock::now().time_since_epoch());
    return Date(sinceEpoch.count());
}

const SystemClock& SystemClock::shared() {
    static const SystemClock clock;
    return clock;
}

void ManualClock::advance(Seconds span) {
    double current = seconds_.load();
    // A failed exchange reloads current, so the sum is recomputed and simultaneous advances all
    // count.
    while (!seconds_.compare_exchange_weak(current, current + span.count())) {
    }
}

}  // namespace inkvault
