#pragma once

#include <chrono>
#include <stop_token>

namespace inkvault {

/// Timed waits that end early when the waiting task is cancelled. Services take one so tests can
/// run their waits without real time passing.
class Sleeper {
  public:
    virtual ~Sleeper() = default;

    /// Waits for the duration, or less once a stop is requested through the token. True when the
    /// whole duration passed, false when the wait ended because of the stop request.
    virtual bool sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) = 0;
};

/// Waits on the steady clock.
class SystemSleeper final : public Sleeper {
  public:
    bool sleep(std::chrono::nanoseconds duration, std::stop_token stopToken) override;

    /// A process-wide instance for services built without an explicit sleeper.
    static SystemSleeper& shared();
};

}  // namespace inkvault
