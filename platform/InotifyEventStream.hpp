#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/InotifyInstance.hpp"

namespace inkvault {

/// A stream of changed paths below a set of folders, batched per latency window: the layer in
/// place of an FSEvents stream.
///
/// Every folder below a root is watched (symbolic links are not followed below a root). Each event
/// contributes the path of the changed item; a root that is itself removed or moved away, or taken
/// from its path by a folder above it that is moved or removed (those folders are watched for that),
/// is reported with its own path, and its nearest existing parent is then watched so that a folder
/// created again at the root's path is watched again (with its path and everything already in it
/// reported). A folder that
/// appears below a root is watched as it appears, and what it already holds is reported too. After
/// an event-queue overflow every root is reported and the watches are rebuilt. Paths are delivered
/// once per batch, in the order first seen, `latency` after the first event of the batch, on the
/// stream's own thread.
class InotifyEventStream {
  public:
    using Callback = std::function<void(std::vector<std::string> paths)>;

    struct Options {
        std::chrono::steady_clock::duration latency = std::chrono::seconds(1);
        /// Receives problems such as an exhausted watch limit; may be empty.
        InotifyProblemHandler problemHandler;
        /// Seam for tests; empty means `inotify_add_watch`.
        InotifyAddWatchFunction addWatch;
    };

    /// Watches the roots (absolute paths; others are ignored) and starts the stream's thread. The
    /// watches are in place when this returns. Nothing when no inotify instance can be opened (the
    /// problem handler hears of it).
    static std::unique_ptr<InotifyEventStream> start(std::vector<std::string> roots, Callback callback,
                                                     Options options);

    /// Stops the stream.
    ~InotifyEventStream();
    InotifyEventStream(const InotifyEventStream&) = delete;
    InotifyEventStream& operator=(const InotifyEventStream&) = delete;

    /// Ends the stream: when it returns, the callback is not running and is never called again
    /// (called from inside the callback, no later call follows). The batch still being gathered, and
    /// events the kernel has not handed over yet, are dropped: an owner that replaces a stream reports
    /// the folders it keeps watching itself. Safe to call more than once, and from several threads.
    void stop();

    /// Makes the stream act as on an event-queue overflow, for tests of that path.
    void injectEventQueueOverflow();

    struct State;

  private:
    explicit InotifyEventStream(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace inkvault
