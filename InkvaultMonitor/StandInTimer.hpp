#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace inkvault {

/// Keeps a periodic task going while the thread that runs it is held up by a call that may wait
/// long. The owner's timer runs the task and then the call under `cover`, in one wake-up; when that
/// call has lasted `interval`, the stand-in's own thread runs the task, and again every `interval`
/// until the call returns. A call that returns in time costs the stand-in two wake-ups that do
/// nothing: it sleeps without a deadline while no call is covered.
///
/// The task may run on either thread, but never on both at once (the stand-in's run and the
/// owner's next one are serialized). The helper keeps its check of the broker on time this way
/// while its heartbeat waits out the store's busy timeout behind a broker frozen with the write lock.
class StandInTimer {
  public:
    StandInTimer(std::chrono::steady_clock::duration interval, std::function<void()> task);
    /// Stops the stand-in's thread, after the task it may be running.
    ~StandInTimer();
    StandInTimer(const StandInTimer&) = delete;
    StandInTimer& operator=(const StandInTimer&) = delete;

    /// Runs the task on the calling thread (waiting for a run of the stand-in's that is under way).
    void runTask();
    /// Runs `call` on the calling thread; the stand-in runs the task meanwhile whenever `interval`
    /// has passed since the call began or since the stand-in last ran it.
    void cover(const std::function<void()>& call);
    /// How often the stand-in has run the task.
    std::int64_t standInRuns() const;

  private:
    void standIn();

    const std::chrono::steady_clock::duration interval_;
    const std::function<void()> task_;
    /// Held while the task runs, on either thread.
    std::mutex taskMutex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by `mutex_`: the covered call under way (its number, 0 for none) and when the
    // stand-in runs the task next during it.
    std::uint64_t coveredCall_ = 0;
    std::uint64_t lastCall_ = 0;
    std::chrono::steady_clock::time_point due_;
    std::int64_t standInRuns_ = 0;
    bool stopping_ = false;
    // Last: started once the rest is set up, joined before it goes.
    std::thread thread_;
};

}  // namespace inkvault
