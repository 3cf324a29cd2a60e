#include "InkvaultCore/capture/StabilizationScheduler.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/SafeFileIO.hpp"

namespace inkvault {
namespace {

std::uint64_t wholeNanoseconds(double seconds, const char* name) {
    const double nanoseconds = seconds * 1e9;
    if (!std::isfinite(seconds) || seconds < 0 ||
        nanoseconds >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        throw std::invalid_argument(std::string("StabilizationScheduler: invalid ") + name);
    }
    return static_cast<std::uint64_t>(nanoseconds);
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

}  // namespace

StabilizationScheduler::StabilizationScheduler(double debounceSeconds, double observationIntervalSeconds,
                                               int observationsPerAttempt, int maxRetryCount,
                                               RuntimeDiagnosticsLogger* diagnosticsLogger, Sleeper& sleeper)
    : debounceNanoseconds_(wholeNanoseconds(debounceSeconds, "debounce interval")),
      observationIntervalNanoseconds_(wholeNanoseconds(observationIntervalSeconds, "observation interval")),
      observationsPerAttempt_(std::max(observationsPerAttempt, 2)),
      maxRetryCount_(std::max(maxRetryCount, 0)),
      diagnosticsLogger_(diagnosticsLogger),
      sleeper_(sleeper) {}

StabilizationScheduler::~StabilizationScheduler() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers = std::move(workers_);
        workers_.clear();
    }
    for (auto& worker : workers) {
        worker.thread.join();
    }
}

void StabilizationScheduler::schedule(const RecoverySource& source, const std::filesystem::path& candidateURL,
                                      StableHandler onStable) {
    const std::string key = candidateURL.string();
    std::optional<std::stop_source> replaced;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        finished = takeFinishedWorkers();
        auto task = std::make_shared<Task>(Task{nextTaskID_++, std::stop_source()});
        workers_.reserve(workers_.size() + 1);  // so that storing the started thread cannot fail
        // The thread cannot finish before the mutex is released, so its worker entry is in place.
        std::thread thread([this, task, source, candidateURL, onStable = std::move(onStable)] {
            run(task, source, candidateURL, onStable);
        });
        workers_.push_back(Worker{task->id, std::move(thread)});
        if (auto found = tasks_.find(key); found != tasks_.end()) {
            replaced = found->second->stopSource;
            found->second = task;
        } else {
            tasks_.emplace(key, task);
        }
    }
    if (replaced) {
        replaced->request_stop();
    }
    for (auto& thread : finished) {
        thread.join();
    }
}

void StabilizationScheduler::cancelAll() {
    std::vector<std::shared_ptr<Task>> cancelled;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        finished = takeFinishedWorkers();
        for (auto& [key, task] : tasks_) {
            cancelled.push_back(task);
        }
        tasks_.clear();
    }
    for (const auto& task : cancelled) {
        task->stopSource.request_stop();
    }
    for (auto& thread : finished) {
        thread.join();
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

void StabilizationScheduler::run(const std::shared_ptr<Task>& task, const RecoverySource& source,
                                 const std::filesystem::path& candidateURL, const StableHandler& onStable) {
    const std::stop_token stopToken = task->stopSource.get_token();
    const std::string candidatePath = candidateURL.string();
    const std::string sourceID = source.id.uuidString();
    const auto attemptDetails = [&](int attempt) {
        return RuntimeDiagnosticsLogger::Details{{"attempt", std::to_string(attempt + 1)},
                                                 {"candidate_path", candidatePath},
                                                 {"source_id", sourceID}};
    };

    log("candidate_scheduled", HealthSeverity::info, "Scheduled candidate for stabilization.",
        {{"candidate_path", candidatePath}, {"source_id", sourceID}, {"source_path", source.displayPath}});
    wait(debounceNanoseconds_, stopToken);
    for (int attempt = 0; !stopToken.stop_requested();) {
        const StabilityObservation outcome = observeStability(candidateURL, observationsPerAttempt_,
                                                              observationIntervalNanoseconds_, stopToken);
        if (outcome == StabilityObservation::stable) {
            log("candidate_stable", HealthSeverity::info, "Candidate stabilized and will be processed.",
                attemptDetails(attempt));
            try {
                onStable(source, candidateURL, stopToken);
            } catch (...) {
                // The handler reports its own failures; nothing here could add to that.
            }
            break;
        }
        if (outcome == StabilityObservation::missing) {
            log("candidate_missing", HealthSeverity::warning,
                "Candidate disappeared before stabilization completed.", attemptDetails(attempt));
            break;
        }
        log("candidate_unstable", HealthSeverity::info,
            "Candidate is still changing; retrying stabilization.", attemptDetails(attempt));
        if (attempt == maxRetryCount_) {
            log("candidate_gave_up", HealthSeverity::warning,
                "Candidate never stabilized within the retry window.",
                {{"attempts", std::to_string(maxRetryCount_ + 1)},
                 {"candidate_path", candidatePath},
                 {"source_id", sourceID}});
            break;
        }
        ++attempt;
        wait(debounceNanoseconds_, stopToken);
    }
    finish(candidatePath, task->id);
}

StabilityObservation StabilizationScheduler::observeStability(const std::filesystem::path& candidateURL,
                                                              int samples, std::uint64_t intervalNanoseconds,
                                                              std::stop_token stopToken) {
    std::optional<Sample> previous;
    for (int taken = 1;; ++taken) {
        const auto current = sample(candidateURL);
        if (!current) {
            return StabilityObservation::missing;
        }
        if (previous == current) {
            return StabilityObservation::stable;
        }
        previous = current;
        wait(intervalNanoseconds, stopToken);
        if (taken >= samples) {
            return StabilityObservation::changing;
        }
    }
}

void StabilizationScheduler::wait(std::uint64_t nanoseconds, std::stop_token stopToken) {
    constexpr auto longest =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
    sleeper_.sleep(
        std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(std::min(nanoseconds, longest))),
        std::move(stopToken));
}

void StabilizationScheduler::log(std::string_view category, HealthSeverity severity, std::string_view message,
                                 RuntimeDiagnosticsLogger::Details details) {
    if (diagnosticsLogger_ != nullptr) {
        diagnosticsLogger_->append(category, severity, message, details);
    }
}

void StabilizationScheduler::finish(const std::string& key, std::uint64_t taskID) {
    std::lock_guard lock(mutex_);
    // A newer task for the same path keeps its entry.
    if (auto found = tasks_.find(key); found != tasks_.end() && found->second->id == taskID) {
        tasks_.erase(found);
    }
    for (auto& worker : workers_) {
        if (worker.taskID == taskID) {
            worker.finished = true;
        }
    }
}

std::vector<std::thread> StabilizationScheduler::takeFinishedWorkers() {
    std::vector<std::thread> finished;
    std::erase_if(workers_, [&](Worker& worker) {
        if (!worker.finished) {
            return false;
        }
        finished.push_back(std::move(worker.thread));
        return true;
    });
    return finished;
}

}  // namespace inkvault
