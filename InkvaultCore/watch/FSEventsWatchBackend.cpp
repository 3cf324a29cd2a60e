#include "InkvaultCore/watch/FSEventsWatchBackend.hpp"

#include <optional>

namespace inkvault {

FSEventsWatchBackend::FSEventsWatchBackend() : FSEventsWatchBackend(Options{}) {}

FSEventsWatchBackend::FSEventsWatchBackend(Options options) : options_(std::move(options)) {}

FSEventsWatchBackend::~FSEventsWatchBackend() {
    stop();
}

void FSEventsWatchBackend::installWatchedDirectories(const std::vector<WatchedDirectory>& directories,
                                                     WatchEventHandler eventHandler) {
    std::lock_guard operation(operationMutex_);
    std::unique_ptr<InotifyEventStream> previous;
    {
        std::lock_guard lock(mutex_);
        eventHandler_ = std::move(eventHandler);
        router_ = WatchPathRouter(directories);
        previous = std::move(stream_);
    }
    // Stopped outside the lock: a batch being delivered needs it to finish.
    if (previous) {
        previous->stop();
        previous.reset();
    }
    if (directories.empty()) {
        return;
    }
    std::vector<std::string> roots;
    roots.reserve(directories.size());
    for (const auto& directory : directories) {
        roots.push_back(directory.directoryURL.native());
    }
    InotifyEventStream::Options streamOptions{options_.latency, watchBackendProblemHandler(options_.log),
                                              options_.addWatch};
    std::unique_ptr<InotifyEventStream> stream;
    try {
        stream = InotifyEventStream::start(
            std::move(roots), [this](std::vector<std::string> paths) { route(paths); },
            std::move(streamOptions));
    } catch (const std::system_error& error) {
        // No thread for the stream: nothing is watched, as when the stream cannot be created.
        watchBackendProblemHandler(options_.log)(
            {InotifyProblem::Kind::instanceUnavailable, {}, error.code().value()});
    }
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
}

void FSEventsWatchBackend::stop() {
    std::lock_guard operation(operationMutex_);
    std::unique_ptr<InotifyEventStream> previous;
    {
        std::lock_guard lock(mutex_);
        eventHandler_ = nullptr;
        router_ = WatchPathRouter();
        previous = std::move(stream_);
    }
    if (previous) {
        previous->stop();
    }
    handlerCalls_.waitUntilNoneRuns();
}

void FSEventsWatchBackend::injectEventQueueOverflow() {
    std::lock_guard operation(operationMutex_);
    std::lock_guard lock(mutex_);
    if (stream_) {
        stream_->injectEventQueueOverflow();
    }
}

void FSEventsWatchBackend::route(const std::vector<std::string>& paths) {
    std::optional<WatchHandlerCalls::Call> call;  // declared first, so it ends after the handler's copy
    WatchEventHandler handler;
    std::vector<UUID> sources;
    {
        std::lock_guard lock(mutex_);
        if (!eventHandler_) {
            return;
        }
        const auto found = router_.sourceIDs(paths);
        if (found.empty()) {
            return;
        }
        sources.assign(found.begin(), found.end());
        handler = eventHandler_;
        call.emplace(handlerCalls_);  // counted before the lock goes, so `stop()` cannot miss it
    }
    handler(std::move(sources));
}

}  // namespace inkvault
