#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "InkvaultCore/watch/WatchBackend.hpp"
#include "platform/InotifyDirectoryWatcher.hpp"

namespace inkvault {

/// One watch per folder, firing when an entry of the folder is added, removed or renamed and when
/// the folder itself changes its attributes, is renamed or removed (not on writes into existing
/// files). The handler hears the folder's source alone, on the watcher's thread. A folder that is
/// removed stays registered but silent, as its watch follows the folder that was there. Install and
/// stop wait for a callback being delivered, so the handler must not wait for an install or stop of
/// the same backend that runs on another thread (it may call them itself).
class DispatchSourceWatchBackend final : public WatchBackend {
  public:
    struct Options {
        WatchBackendLog log;
        /// Seam for tests; empty means `inotify_add_watch`.
        InotifyAddWatchFunction addWatch;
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
        UUID sourceID;
        std::filesystem::path directoryURL;
        InotifyDirectoryWatcher::WatchID watchID;
    };

    Options options_;
    mutable std::mutex mutex_;
    std::map<UUID, DirectoryWatch> watches_;
    WatchEventHandler eventHandler_;
    std::unique_ptr<InotifyDirectoryWatcher> watcher_;  // the "watch queue": one thread for every watch
    WatchHandlerCalls handlerCalls_;
};

}  // namespace inkvault
