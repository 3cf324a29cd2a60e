#include "InkvaultCore/capture/StabilizationScheduler.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

/// The span in whole nanoseconds, a fraction cut off. A span of 2^64 ns (about 584 years) or more is
/// refused; one beyond the longest wait a timer takes is waited as that longest wait.
std::chrono::nanoseconds wholeNanoseconds(Seconds duration, const char* name) {
    const double seconds = duration.count();
    const double nanoseconds = seconds * 1e9;
    if (!std::isfinite(seconds) || seconds < 0 ||
        nanoseconds >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        throw std::invalid_argument(std::string("StabilizationScheduler: invalid ") + name);
    }
    if (nanoseconds >= static_cast<double>(std::chrono::nanoseconds::max().count())) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanoseconds));
}

struct Sample {
    std::int64_t size;
    Date modificationDate;

    bool operator==(const Sample&) const = default;
};

/// No sample when the item is missing, unreadable or not a regular file (a symbolic link is not
/// followed).
std::optional<Sample> sample(const std::filesystem::path& path) {
    const auto status = itemStatus(path);
    if (!status || !status->isRegularFile()) {
        return std::nullopt;
    }
    return Sample{status->size, status->modificationDate};
}

/// A duration for the timer; a value beyond what it can hold is as good as for ever.
}  // namespace

struct StabilizationScheduler::Task {
    Task(RecoverySource taskSource, std::filesystem::path taskCandidateURL, StableHandler handler)
        : source(std::move(taskSource)),
          candidateURL(std::move(taskCandidateURL)),
          onStable(std::move(handler)) {}

    const RecoverySource source;
    const std::filesystem::path candidateURL;
    StableHandler onStable;  // dropped when the task ends
    std::stop_source stopSource;

    // Touched only by the task's own steps, which run one after the other.
    int attempt = 0;
    int samplesTaken = 0;
    std::optional<Sample> previous;

    RuntimeDiagnosticsLogger::Details details(const char* key, int value) const {
        return {{key, std::to_string(value)},
                {"candidate_path", candidateURL.string()},
                {"source_id", source.id.uuidString()}};
    }
    /// The details of an entry about the current attempt (counted from 1).
    RuntimeDiagnosticsLogger::Details attemptDetails() const { return details("attempt", attempt + 1); }
};

StabilizationScheduler::StabilizationScheduler(Seconds debounce, Seconds observationInterval,
                                               int observationsPerAttempt, int maxRetryCount,
                                               RuntimeDiagnosticsLogger* diagnosticsLogger,
                                               Executor& executor, Timer& timer)
    : debounceNanoseconds_(wholeNanoseconds(debounce, "debounce interval")),
      observationIntervalNanoseconds_(wholeNanoseconds(observationInterval, "observation interval")),
      observationsPerAttempt_(std::max(observationsPerAttempt, 2)),
      maxRetryCount_(std::max(maxRetryCount, 0)),
      diagnosticsLogger_(diagnosticsLogger),
      executor_(executor),
      timer_(timer) {}

StabilizationScheduler::~StabilizationScheduler() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return unfinishedTaskCount_ == 0; });
}

void StabilizationScheduler::schedule(const RecoverySource& source, const std::filesystem::path& candidateURL,
                                      StableHandler onStable) {
    auto task = std::make_shared<Task>(source, candidateURL, std::move(onStable));
    std::shared_ptr<Task> replaced;
    {
        std::lock_guard lock(mutex_);
        ++unfinishedTaskCount_;
        replaced = std::exchange(tasks_[candidateURL.string()], task);
    }
    if (replaced) {
        replaced->stopSource.request_stop();
    }
    executor_.post([this, task] { start(task); });
}

void StabilizationScheduler::cancelAll() {
    std::map<std::string, std::shared_ptr<Task>> cancelled;
    {
        std::lock_guard lock(mutex_);
        cancelled.swap(tasks_);
    }
    // Outside the lock: a stop posts the task's next step at once, and an executor may run it here.
    for (const auto& [key, task] : cancelled) {
        task->stopSource.request_stop();
    }
}

std::vector<std::string> StabilizationScheduler::pendingCandidatePaths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [key, task] : tasks_) {
        paths.push_back(key);
    }
    return paths;
}

void StabilizationScheduler::start(const std::shared_ptr<Task>& task) {
    log("candidate_scheduled", HealthSeverity::info, "Scheduled candidate for stabilization.",
        {{"candidate_path", task->candidateURL.string()},
         {"source_id", task->source.id.uuidString()},
         {"source_path", task->source.displayPath}});
    waitThen(task, debounceNanoseconds_, &StabilizationScheduler::checkPoint);
}

void StabilizationScheduler::checkPoint(const std::shared_ptr<Task>& task) {
    if (task->stopSource.stop_requested()) {
        finish(task);
        return;
    }
    task->samplesTaken = 0;
    task->previous.reset();
    observe(task);
}

void StabilizationScheduler::observe(const std::shared_ptr<Task>& task) {
    const auto current = sample(task->candidateURL);
    if (!current) {
        act(task, StabilityObservation::missing);
        return;
    }
    if (task->previous == current) {
        act(task, StabilityObservation::stable);
        return;
    }
    task->previous = current;
    ++task->samplesTaken;
    waitThen(task, observationIntervalNanoseconds_, &StabilizationScheduler::afterObservationWait);
}

void StabilizationScheduler::afterObservationWait(const std::shared_ptr<Task>& task) {
    if (task->samplesTaken >= observationsPerAttempt_) {
        act(task, StabilityObservation::changing);
    } else {
        observe(task);
    }
}

void StabilizationScheduler::act(const std::shared_ptr<Task>& task, StabilityObservation outcome) {
    switch (outcome) {
        case StabilityObservation::stable:
            log("candidate_stable", HealthSeverity::info, "Candidate stabilized and will be processed.",
                task->attemptDetails());
            try {
                task->onStable(task->source, task->candidateURL, task->stopSource.get_token());
            } catch (...) {
                // The handler reports its own failures; nothing here could add to that.
            }
            finish(task);
            return;
        case StabilityObservation::missing:
            log("candidate_missing", HealthSeverity::warning,
                "Candidate disappeared before stabilization completed.", task->attemptDetails());
            finish(task);
            return;
        case StabilityObservation::changing:
            log("candidate_unstable", HealthSeverity::info,
                "Candidate is still changing; retrying stabilization.", task->attemptDetails());
            if (task->attempt == maxRetryCount_) {
                log("candidate_gave_up", HealthSeverity::warning,
                    "Candidate never stabilized within the retry window.",
                    task->details("attempts", maxRetryCount_ + 1));
                finish(task);
                return;
            }
            ++task->attempt;
            waitThen(task, debounceNanoseconds_, &StabilizationScheduler::checkPoint);
            return;
    }
}

void StabilizationScheduler::waitThen(const std::shared_ptr<Task>& task, std::chrono::nanoseconds wait,
                                      Step step) {
    timer_.postAfter(wait, task->stopSource.get_token(), executor_,
                     [this, task, step] { (this->*step)(task); });
}

void StabilizationScheduler::log(std::string_view category, HealthSeverity severity, std::string_view message,
                                 RuntimeDiagnosticsLogger::Details details) {
    if (diagnosticsLogger_ != nullptr) {
        diagnosticsLogger_->append(category, severity, message, details);
    }
}

void StabilizationScheduler::finish(const std::shared_ptr<Task>& task) {
    task->onStable = nullptr;  // what the handler holds goes before the destructor can return
    std::lock_guard lock(mutex_);
    // A newer task for the same path keeps its entry.
    if (const auto found = tasks_.find(task->candidateURL.string());
        found != tasks_.end() && found->second == task) {
        tasks_.erase(found);
    }
    --unfinishedTaskCount_;
    // Under the lock: once the count reads zero the destructor may return and take `ended_` with it.
    ended_.notify_all();
}

}  // namespace inkvault
