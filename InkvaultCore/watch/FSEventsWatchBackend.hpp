#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "InkvaultCore/watch/WatchBackend.hpp"
#include "platform/InotifyEventStream.hpp"

namespace inkvault {

/// One event stream over all watched folders (recursive, batched per latency window); the changed
/// paths of each batch are mapped to sources by a `WatchPathRouter`, and the handler hears the
/// distinct sources of the batch at once (at least one), on the stream's thread. Install and stop run
/// one at a time; since both wait for a batch being delivered, the handler must not wait for an
/// install or stop of the same backend that runs on another thread (it may call them itself).
class FSEventsWatchBackend final : public WatchBackend {
  public:
    struct Options {
        /// How long events are gathered after the first of a batch.
        std::chrono::steady_clock::duration latency = std::chrono::seconds(1);
        WatchBackendLog log;
        /// Seam for tests; empty means `inotify_add_watch`.
        InotifyAddWatchFunction addWatch;
    };

    /// A latency of 1.0 s; problems go to the system log.
    FSEventsWatchBackend();
    explicit FSEventsWatchBackend(Options options);
    /// Stops the stream (owners call `stop()` first; this only makes sure).
    ~FSEventsWatchBackend() override;

    void installWatchedDirectories(const std::vector<WatchedDirectory>& directories,
                                   WatchEventHandler eventHandler) override;
    void stop() override;

    /// Makes the running stream act as on an event-queue overflow, for tests.
    void injectEventQueueOverflow();

  private:
    void route(const std::vector<std::string>& paths);

    Options options_;
    std::mutex operationMutex_;  // install and stop run one at a time
    mutable std::mutex mutex_;   // guards the fields below; never held while the handler runs
    std::unique_ptr<InotifyEventStream> stream_;
    WatchEventHandler eventHandler_;
    WatchPathRouter router_;
    WatchHandlerCalls handlerCalls_;
};

}  // namespace inkvault
