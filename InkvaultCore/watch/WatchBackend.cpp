#include "InkvaultCore/watch/WatchBackend.hpp"

#include <fstream>
#include <system_error>

#include "platform/SystemLog.hpp"

namespace inkvault {
namespace {

std::string kernelLimit(const char* file) {
    std::ifstream stream(file);
    std::string value;
    if (!(stream >> value)) {
        return "unknown";
    }
    return value;
}

}  // namespace

WatchBackendLogEntry watchBackendLogEntry(const InotifyProblem& problem) {
    WatchBackendLogEntry entry;
    entry.category = "watch_backend";
    switch (problem.kind) {
        case InotifyProblem::Kind::watchLimitReached:
            entry.severity = HealthSeverity::error;
            entry.message =
                "Folder watching reached the system's limit of inotify watches; folders beyond the limit are "
                "not "
                "watched. Raise fs.inotify.max_user_watches.";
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
