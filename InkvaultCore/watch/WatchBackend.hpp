#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InkvaultCore/model/HealthSeverity.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/watch/WatchPathRouter.hpp"
#include "platform/InotifyInstance.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Receives the identifiers of the recovery sources whose folders saw activity. Called as a task on
/// the backend's executor (never on the thread that reads the kernel's events), never while the
/// backend holds its lock; calls may overlap.
using WatchEventHandler = std::function<void(std::vector<UUID> sourceIDs)>;

/// How the watch coordinator installs folder watches and hears which sources changed.
class WatchBackend {
  public:
    virtual ~WatchBackend() = default;

    /// Watches exactly the given folders (the complete list, not a change), replacing what was
    /// watched before, and reports to `eventHandler` from now on. Never fails: a folder that cannot be
    /// watched is left out (problems worth knowing go to the backend's log).
    virtual void installWatchedDirectories(const std::vector<WatchedDirectory>& directories,
                                           WatchEventHandler eventHandler) = 0;

    /// Ends all watching and forgets the handler: once it returns, the handler is not running and is
    /// never called again. The backend may be installed again afterwards.
    virtual void stop() = 0;
};

/// Counts the handler calls in progress, so that a backend's `stop()` can wait for them even when
/// the thread that makes them was stopped from inside its own handler (it then finishes on its own).
class WatchHandlerCalls {
  public:
    /// Marks one call in progress on this thread until it goes out of scope.
    class Call {
      public:
        explicit Call(WatchHandlerCalls& calls);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

      private:
        WatchHandlerCalls& calls_;
        const WatchHandlerCalls* outer_;
    };

    /// Waits until no call is in progress, except one that runs on this very thread (a handler
    /// that stops its own backend).
    void waitUntilNoneRuns();

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    int running_ = 0;
    static thread_local const WatchHandlerCalls* current_;
};

/// An entry a backend writes to the runtime log.
struct WatchBackendLogEntry {
    std::string category;
    HealthSeverity severity = HealthSeverity::info;
    std::string message;
    std::map<std::string, std::string> details;

    bool operator==(const WatchBackendLogEntry&) const = default;
};

/// Where a backend's log entries go. The container wires it to
/// `RuntimeDiagnosticsLogger::append(category, severity, message, details)`. A backend built without
/// one writes its entries to the system log instead, so that no problem passes silently.
using WatchBackendLog = std::function<void(const WatchBackendLogEntry&)>;

/// A log that appends every entry to the runtime log (what the container gives its backends).
WatchBackendLog runtimeWatchBackendLog(std::shared_ptr<RuntimeDiagnosticsLogger> logger);

/// The runtime-log entry for a problem of the inotify layer (category "watch_backend"): an exhausted
/// watch limit (`inotify_add_watch` failing with ENOSPC, once per stream; error, details
/// "directory_path" and "max_user_watches"), no inotify instance (error, "error" and
/// "max_user_instances") or an event-queue overflow (warning, after which every source is reported
/// for a full pass). Problems are never silent.
WatchBackendLogEntry watchBackendLogEntry(const InotifyProblem& problem);

/// Hands problems of the inotify layer to `log`, or to the system log when `log` is empty.
InotifyProblemHandler watchBackendProblemHandler(WatchBackendLog log);

}  // namespace inkvault
