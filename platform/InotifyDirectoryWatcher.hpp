#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/InotifyInstance.hpp"

namespace inkvault {

/// Watches single folders, the layer in place of dispatch file-system object sources: a watch fires
/// when an entry of its folder is added, removed or renamed, and when the folder itself changes its
/// attributes, is renamed, removed or unmounted. Writes into existing files do not fire it. One
/// inotify instance and one thread serve every watch; callbacks run on that thread, one at a time.
/// A watch whose folder was removed stays registered but never fires again.
class InotifyDirectoryWatcher {
  public:
    using WatchID = std::uint64_t;

    struct Options {
        /// Receives problems such as an exhausted watch limit; may be empty.
        InotifyProblemHandler problemHandler;
        /// Seam for tests; empty means `inotify_add_watch`.
        InotifyAddWatchFunction addWatch;
    };

    /// Opens the inotify instance and starts the thread; nothing when no instance can be opened (the
    /// problem handler hears of it).
    static std::unique_ptr<InotifyDirectoryWatcher> start(Options options);

    /// Stops the watcher.
    ~InotifyDirectoryWatcher();
    InotifyDirectoryWatcher(const InotifyDirectoryWatcher&) = delete;
    InotifyDirectoryWatcher& operator=(const InotifyDirectoryWatcher&) = delete;

    /// Starts watching the folder (a final symbolic link is followed); nothing when it cannot be
    /// watched. Two watches of the same folder share one inotify watch.
    std::optional<WatchID> watch(const std::filesystem::path& folder, std::function<void()> onChange);

    /// Ends the watch: when it returns, its callback is not running (unless called from that
    /// callback) and is never called again. Unknown identifiers are ignored.
    void cancel(WatchID id);

    /// Ends every watch and the thread; no callback runs after it returns. Safe to call again.
    void stop();

    /// Makes the watcher act as on an event-queue overflow (every watch fires), for tests.
    void injectEventQueueOverflow();

    struct State;

  private:
    explicit InotifyDirectoryWatcher(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace inkvault
