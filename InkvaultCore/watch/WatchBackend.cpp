/*
 * Supports folder-watching backends in two ways: it counts handler calls in progress so that
 * stopping can wait for them, and it turns problems of the inotify layer into log entries. Each
 * Call raises the count when built and lowers it when destroyed, and waitUntilNoneRuns sleeps
 * until the count is zero. A problem passes through watchBackendProblemHandler to
 * watchBackendLogEntry and on to the given log, or to the system log when none is given.
 */
#include "InkvaultCore/watch/WatchBackend.hpp"

#include <fstream>
#include <system_error>

#include "platform/SystemLog.hpp"

namespace inkvault {
namespace {

// A file that cannot be opened or holds no word gives "unknown", so a problem is still logged when
// its limit cannot be read.
std::string kernelLimit(const char* file) {
    std::ifstream stream(file);
    std::string value;
    if (!(stream >> value)) {
        return "unknown";
    }
    return value;
}

}  // namespace

thread_local const WatchHandlerCalls* WatchHandlerCalls::current_ = nullptr;

// The thread's earlier mark is kept in outer_ and put back by the destructor, so calls may nest on
// one thread.
WatchHandlerCalls::Call::Call(WatchHandlerCalls& calls) : calls_(calls), outer_(current_) {
    std::lock_guard lock(calls_.mutex_);
    ++calls_.running_;
    current_ = &calls_;
}

WatchHandlerCalls::Call::~Call() {
    current_ = outer_;
    // Notified under the lock: a waiter may destroy the backend as soon as it can see the count.
    std::lock_guard lock(calls_.mutex_);
    --calls_.running_;
    calls_.ended_.notify_all();
}

void WatchHandlerCalls::waitUntilNoneRuns() {
    // This thread's own call is part of the count, so waiting for zero here would never end.
    if (current_ == this) {
        return;
    }
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return running_ == 0; });
}

WatchBackendLog runtimeWatchBackendLog(std::shared_ptr<RuntimeDiagnosticsLogger> logger) {
    // The returned function shares ownership of the logger and keeps it alive.
    return [logger = std::move(logger)](const WatchBackendLogEntry& entry) {
        logger->append(entry.category, entry.severity, entry.message, entry.details);
    };
}

WatchBackendLogEntry watchBackendLogEntry(const InotifyProblem& problem) {
    WatchBackendLogEntry entry;
    entry.category = "watch_backend";
    switch (problem.kind) {
        case InotifyProblem::Kind::watchLimitReached:
            entry.severity = HealthSeverity::error;
            entry.message =
                "Folder watching reached the system's limit of inotify watches; folders beyond the limit "
                "are not watched. Raise fs.inotify.max_user_watches.";
            entry.details = {{"directory_path", problem.path},
                             {"max_user_watches", kernelLimit("/proc/sys/fs/inotify/max_user_watches")}};
            break;
        case InotifyProblem::Kind::instanceUnavailable:
            entry.severity = HealthSeverity::error;
            entry.message =
                "Folder watching could not start because no inotify instance is available. Raise "
                "fs.inotify.max_user_instances or close other programs that watch files.";
            entry.details = {{"error", std::generic_category().message(problem.error)},
                             {"max_user_instances", kernelLimit("/proc/sys/fs/inotify/max_user_instances")}};
            break;
        case InotifyProblem::Kind::eventQueueOverflow:
            entry.severity = HealthSeverity::warning;
            entry.message =
                "Folder watching missed events because the event queue overflowed; every watched folder "
                "is read again.";
            break;
    }
    return entry;
}

InotifyProblemHandler watchBackendProblemHandler(WatchBackendLog log) {
    // Calling an empty std::function throws, so a stand-by log is set before the handler captures
    // it.
    if (!log) {
        log = [](const WatchBackendLogEntry& entry) {
            static const SystemLogger logger(std::string(diagnosticsLogSubsystem), "watch");
            logger.log(
                entry.severity == HealthSeverity::info ? SystemLogLevel::standard : SystemLogLevel::error,
                "[diag] watch: " + entry.message);
        };
    }
    return [log = std::move(log)](const InotifyProblem& problem) { log(watchBackendLogEntry(problem)); };
}

}  // namespace inkvault
