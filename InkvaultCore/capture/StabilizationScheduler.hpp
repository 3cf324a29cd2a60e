#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "InkvaultCore/model/EnumTable.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "platform/Sleeper.hpp"

namespace inkvault {

/// The outcome of one attempt to see a file stop changing.
enum class StabilityObservation { stable, changing, missing };

constexpr auto enumCases(StabilityObservation) {
    using enum StabilityObservation;
    return std::to_array<EnumCase<StabilityObservation>>(
        {{stable, "stable"}, {changing, "changing"}, {missing, "missing"}});
}

/// Turns a burst of change reports for one file into at most one report that the file is stable.
/// Each `schedule` starts a task (a thread of its own) that waits the debounce interval, then
/// samples the file's size and modification time (without following a symbolic link) every
/// observation interval until two consecutive samples agree; while the file keeps changing it
/// retries after another debounce wait, up to `maxRetryCount` times, and then gives up. A new
/// report for a path cancels the pending task of that path. Every step is written to the runtime
/// log when the scheduler has a logger.
///
/// Cancellation is cooperative: it ends every wait at once and is acted on after the debounce and
/// retry waits. An attempt under way still finishes (its samples follow back to back) and a
/// `stable` outcome still calls the handler, which receives the task's stop token.
///
/// The table of pending tasks is guarded by a mutex that is never held while sleeping, logging or
/// calling the handler.
class StabilizationScheduler {
  public:
    /// Called once a candidate is stable; runs on the task's thread and may run concurrently for
    /// different paths. It reports its own failures: an exception escaping it is dropped.
    using StableHandler = std::function<void(
        const RecoverySource& source, const std::filesystem::path& candidateURL, std::stop_token stopToken)>;

    /// The durations must be finite and not negative (`std::invalid_argument` otherwise); they are
    /// kept as whole nanoseconds. `observationsPerAttempt` below 2 counts as 2, `maxRetryCount`
    /// below 0 as 0. Without a logger nothing is logged.
    StabilizationScheduler(double debounceSeconds, double observationIntervalSeconds,
                           int observationsPerAttempt, int maxRetryCount,
                           RuntimeDiagnosticsLogger* diagnosticsLogger,
                           Sleeper& sleeper = SystemSleeper::shared());
    /// Waits for the tasks that are still running; cancels nothing (call `cancelAll()` first to
    /// end them early).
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

    std::uint64_t debounceNanoseconds() const { return debounceNanoseconds_; }
    std::uint64_t observationIntervalNanoseconds() const { return observationIntervalNanoseconds_; }
    int observationsPerAttempt() const { return observationsPerAttempt_; }
    int maxRetryCount() const { return maxRetryCount_; }

  private:
    struct Task {
        std::uint64_t id;
        std::stop_source stopSource;
    };
    struct Worker {
        std::uint64_t taskID;
        std::thread thread;
        bool finished = false;
    };

    void run(const std::shared_ptr<Task>& task, const RecoverySource& source,
             const std::filesystem::path& candidateURL, const StableHandler& onStable);
    StabilityObservation observeStability(const std::filesystem::path& candidateURL, int samples,
                                          std::uint64_t intervalNanoseconds, std::stop_token stopToken);
    void wait(std::uint64_t nanoseconds, std::stop_token stopToken);
    void log(std::string_view category, HealthSeverity severity, std::string_view message,
             RuntimeDiagnosticsLogger::Details details);
    void finish(const std::string& key, std::uint64_t taskID);
    /// Takes the workers whose threads have ended out of the list (under the mutex).
    std::vector<std::thread> takeFinishedWorkers();

    const std::uint64_t debounceNanoseconds_;
    const std::uint64_t observationIntervalNanoseconds_;
    const int observationsPerAttempt_;
    const int maxRetryCount_;
    RuntimeDiagnosticsLogger* const diagnosticsLogger_;
    Sleeper& sleeper_;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Task>> tasks_;
    std::vector<Worker> workers_;
    std::uint64_t nextTaskID_ = 1;
};

}  // namespace inkvault
