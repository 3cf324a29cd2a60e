#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/Executor.hpp"
#include "platform/Timer.hpp"

namespace inkvault {

/// The outcome of one attempt to see a file stop changing.
enum class StabilityObservation { stable, changing, missing };

constexpr auto enumCases(StabilityObservation) {
    using enum StabilityObservation;
    return std::to_array<EnumCase<StabilityObservation>>(
        {{stable, "stable"}, {changing, "changing"}, {missing, "missing"}});
}

/// Turns a burst of change reports for one file into at most one report that the file is stable.
/// Each `schedule` starts a task that waits the debounce interval, then samples the file's size and
/// modification time (without following a symbolic link) every observation interval until two
/// consecutive samples agree; while the file keeps changing it retries after another debounce
/// wait, up to `maxRetryCount` times, and then gives up. A new report for a path cancels the
/// pending task of that path. Every step is written to the runtime log when the scheduler has a
/// logger.
///
/// A task is a series of short steps run on the scheduler's executor (sampling, logging, the
/// handler call); the waits between them are left to a timer and hold no thread, so a bounded pool
/// serves any number of pending candidates.
///
/// Cancellation is cooperative: it ends every wait at once and is acted on after the debounce and
/// retry waits. An attempt under way still finishes (its samples follow back to back) and a
/// `stable` outcome still calls the handler, which receives the task's stop token.
///
/// The table of pending tasks is guarded by a mutex that is never held while logging, calling the
/// handler or posting.
class StabilizationScheduler {
  public:
    /// Called once a candidate is stable; runs on the scheduler's executor and may run concurrently
    /// for different paths. It reports its own failures: an exception escaping it is dropped.
    using StableHandler = std::function<void(
        const RecoverySource& source, const std::filesystem::path& candidateURL, std::stop_token stopToken)>;

    /// The durations must be finite and not negative (`std::invalid_argument` otherwise); they are
    /// kept as whole nanoseconds. `observationsPerAttempt` below 2 counts as 2, `maxRetryCount`
    /// below 0 as 0. Without a logger nothing is logged. Steps run on `executor` and wait on
    /// `timer`; both must outlive the scheduler.
    StabilizationScheduler(Seconds debounce, Seconds observationInterval, int observationsPerAttempt,
                           int maxRetryCount, RuntimeDiagnosticsLogger* diagnosticsLogger,
                           Executor& executor = ThreadPoolExecutor::shared(),
                           Timer& timer = SystemTimer::shared());
    /// Waits until every task has ended; cancels nothing (call `cancelAll()` first to end them
    /// early). The executor and the timer must go on serving the tasks meanwhile, so it must not
    /// run on the only thread of the executor.
    ~StabilizationScheduler();
    StabilizationScheduler(const StabilizationScheduler&) = delete;
    StabilizationScheduler& operator=(const StabilizationScheduler&) = delete;

    /// Starts stabilizing the candidate, replacing (and cancelling) the pending task of the same
    /// path. Returns at once.
    void schedule(const RecoverySource& source, const std::filesystem::path& candidateURL,
                  StableHandler onStable);

    /// Cancels every pending task and empties the table. Returns at once.
    void cancelAll();

    /// The paths that have a pending task, sorted.
    std::vector<std::string> pendingCandidatePaths() const;

    std::chrono::nanoseconds debounceNanoseconds() const { return debounceNanoseconds_; }
    std::chrono::nanoseconds observationIntervalNanoseconds() const { return observationIntervalNanoseconds_; }
    int observationsPerAttempt() const { return observationsPerAttempt_; }
    int maxRetryCount() const { return maxRetryCount_; }

  private:
    /// One candidate's stabilization: where it stands between its steps.
    struct Task;
    using Step = void (StabilizationScheduler::*)(const std::shared_ptr<Task>&);

    void start(const std::shared_ptr<Task>& task);
    /// After the debounce and each retry wait: ends a cancelled task, else begins an attempt.
    void checkPoint(const std::shared_ptr<Task>& task);
    /// One sample of an attempt, and what follows from it.
    void observe(const std::shared_ptr<Task>& task);
    /// After the wait that follows a sample: the next sample, or the end of a `changing` attempt.
    void afterObservationWait(const std::shared_ptr<Task>& task);
    void act(const std::shared_ptr<Task>& task, StabilityObservation outcome);
    /// Runs `step` on the executor once `wait` has passed, or at once on cancellation.
    void waitThen(const std::shared_ptr<Task>& task, std::chrono::nanoseconds wait, Step step);
    void log(std::string_view category, HealthSeverity severity, std::string_view message,
             RuntimeDiagnosticsLogger::Details details);
    /// The task's last step: takes its entry out of the table (unless a newer task replaced it)
    /// and counts it as ended.
    void finish(const std::shared_ptr<Task>& task);

    const std::chrono::nanoseconds debounceNanoseconds_;
    const std::chrono::nanoseconds observationIntervalNanoseconds_;
    const int observationsPerAttempt_;
    const int maxRetryCount_;
    RuntimeDiagnosticsLogger* const diagnosticsLogger_;
    Executor& executor_;
    Timer& timer_;

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::string, std::shared_ptr<Task>> tasks_;
    std::size_t unfinishedTaskCount_ = 0;  // started and not yet ended, in the table or not
};

}  // namespace inkvault
