#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace inkvault {

/// SIGTERM and SIGINT as requests to stop. The constructor blocks both in the calling thread, and
/// so in every thread started from it afterwards (threads inherit the signal mask), and waits for
/// them on a thread of its own, which calls `onSignal` with the signal's number for each one that
/// arrives. Build it on the main thread before any other thread starts, or a thread that still
/// takes the signals may be killed by them. The destructor ends the waiting thread; the signals
/// stay blocked.
class TerminationSignals {
  public:
    explicit TerminationSignals(std::function<void(int signalNumber)> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

  private:
    std::function<void(int)> onSignal_;
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

}  // namespace inkvault
