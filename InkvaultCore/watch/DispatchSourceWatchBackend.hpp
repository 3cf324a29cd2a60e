#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "InkvaultCore/watch/WatchBackend.hpp"
#include "platform/Executor.hpp"
#include "platform/InotifyDirectoryWatcher.hpp"

namespace inkvault {

/// One watch per folder, firing when an entry of the folder is added, removed or renamed and when
/// the folder itself changes its attributes, is renamed or removed (not on writes into existing
/// files). The handler hears the folder's source alone, as a task on the backend's executor; a
/// report whose watch was cancelled before its task runs is dropped. A folder that is removed stays
/// registered but silent, as its watch follows the folder that was there. Install and stop wait for
/// a handler call in progress, so the handler must not wait for an install or stop of the same
/// backend that runs on another thread (it may call them itself).
class DispatchSourceWatchBackend final : public WatchBackend {
  public:
    struct Options {
        WatchBackendLog log;
        /// Seam for tests; empty means `inotify_add_watch`.
        InotifyAddWatchFunction addWatch;
        /// Where the handler is called; none means `ThreadPoolExecutor::shared()`. It must outlive
        /// the backend.
        Executor* executor = nullptr;
    };

    /// Problems go to the system log.
    DispatchSourceWatchBackend();
    explicit DispatchSourceWatchBackend(Options options);
    /// Stops every watch (owners call `stop()` first; this only makes sure).
    ~DispatchSourceWatchBackend() override;

    /// Keeps the watch of a folder that is listed again under the same source and location, replaces
    /// the watch of a source whose location changed, and cancels those of sources no longer listed.
    /// Each source appears at most once in the list.
    void installWatchedDirectories(const std::vector<WatchedDirectory>& directories,
                                   WatchEventHandler eventHandler) override;
    void stop() override;

    /// The sources whose folders are watched, in identifier order.
    std::vector<UUID> watchedSourceIDs() const;

    /// Makes the watcher act as on an event-queue overflow (every folder fires), for tests.
    void injectEventQueueOverflow();

  private:
    struct DirectoryWatch {
        std::filesystem::path directoryURL;
        /// Names this watch in its reports, unlike any watch before or after it.
        std::uint64_t reportKey;
        std::optional<InotifyDirectoryWatcher::WatchID> watchID;  // set once the watch is in place
    };

    /// The watches in place, shared with the reports posted to the executor, which may run after
    /// the watch was cancelled or the backend is gone (and are then dropped).
    struct Reports {
        mutable std::mutex mutex;  // never held while the handler runs or a watch is cancelled
        std::map<UUID, DirectoryWatch> watches;
        std::uint64_t lastReportKey = 0;
        WatchHandlerCalls handlerCalls;

        /// Calls `handler` for the source unless the watch that made the report is gone.
        void deliver(const UUID& sourceID, std::uint64_t reportKey, const WatchEventHandler& handler);
    };

    /// Takes the source's watch out of the map; its watcher watch, if any, is cancelled by the
    /// caller, outside `Reports::mutex`.
    std::optional<InotifyDirectoryWatcher::WatchID> removeWatch(const UUID& sourceID);

    Options options_;
    Executor& executor_;
    std::mutex operationMutex_;  // install and stop run one at a time; guards the two fields below
    WatchEventHandler eventHandler_;
    std::unique_ptr<InotifyDirectoryWatcher> watcher_;  // the "watch queue": one thread for every watch
    const std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

}  // namespace inkvault
