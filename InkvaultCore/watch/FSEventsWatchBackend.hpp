#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InkvaultCore/watch/WatchBackend.hpp"
#include "platform/Executor.hpp"
#include "platform/InotifyEventStream.hpp"

namespace inkvault {

/// One event stream over all watched folders (recursive, batched per latency window); the changed
/// paths of each batch are mapped to sources by a `WatchPathRouter` of the latest install, and the
/// handler hears the distinct sources of the batch at once (at least one). The stream's thread only
/// reads and batches; each batch is handed to the handler as a task on the backend's executor. Install
/// and stop run one at a time and wait for a handler call in progress, so the handler must not wait
/// for an install or stop of the same backend that runs on another thread (it may call them itself).
///
/// An install replaces the stream: the old one's batch still being gathered is dropped, and the new
/// one reports only what happens after it started. So every folder that both watch is reported once
/// the new stream runs, and its source's pass finds whatever changed in between.
class FSEventsWatchBackend final : public WatchBackend {
  public:
    struct Options {
        /// How long events are gathered after the first of a batch.
        std::chrono::steady_clock::duration latency = std::chrono::seconds(1);
        WatchBackendLog log;
        /// Seam for tests; empty means `inotify_add_watch`.
        InotifyAddWatchFunction addWatch;
        /// Where the handler is called; none means `ThreadPoolExecutor::shared()`. It must outlive
        /// the backend.
        Executor* executor = nullptr;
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
    /// The handler and router of the latest install, shared with the batches posted to the
    /// executor, which may run after the backend is gone (and then find no handler).
    struct Reports {
        std::mutex mutex;  // never held while the handler runs
        WatchEventHandler eventHandler;
        WatchPathRouter router;
        WatchHandlerCalls handlerCalls;

        /// Routes the paths and calls the current handler, if any, with their sources.
        void deliver(const std::vector<std::string>& paths);
    };

    Options options_;
    Executor& executor_;
    std::mutex operationMutex_;  // install and stop run one at a time; guards `stream_`
    std::unique_ptr<InotifyEventStream> stream_;
    /// The folders the running stream watches; guarded by `operationMutex_`.
    std::vector<std::string> streamRoots_;
    const std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

}  // namespace inkvault
