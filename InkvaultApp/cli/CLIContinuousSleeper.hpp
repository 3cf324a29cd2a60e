#pragma once

#include <chrono>
#include <stop_token>

#include "platform/Sleeper.hpp"

namespace inkvault {

/// Waits on the continuous clock (`CLOCK_BOOTTIME`, which counts on while the machine sleeps):
/// the command line's time-out and the pauses of its streams. A wait of any length, up to
/// `std::chrono::nanoseconds::max()` (for ever), ends at once on a stop request; it wakes at least
/// once a second, so a sleep of the machine delays the end by at most a second.
class ContinuousClockSleeper final : public Sleeper {
  public:
    bool sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) override;

    static ContinuousClockSleeper& shared();
};

/// A positive span as a wait: `nanoseconds::max()` (for ever) for an infinite value or one too
/// large for the clock's range; zero for anything that is not a positive number.
std::chrono::nanoseconds waitDuration(std::chrono::duration<double> span);

}  // namespace inkvault
