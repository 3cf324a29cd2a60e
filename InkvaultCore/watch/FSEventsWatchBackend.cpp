#include "InkvaultCore/watch/FSEventsWatchBackend.hpp"

#include <optional>
#include <set>

namespace inkvault {

FSEventsWatchBackend::FSEventsWatchBackend() : FSEventsWatchBackend(Options{}) {}

FSEventsWatchBackend::FSEventsWatchBackend(Options options)
    : options_(std::move(options)),
      executor_(options_.executor != nullptr ? *options_.executor : ThreadPoolExecutor::shared()) {}

FSEventsWatchBackend::~FSEventsWatchBackend() {
    stop();
}

void FSEventsWatchBackend::installWatchedDirectories(const std::vector<WatchedDirectory>& directories,
                                                     WatchEventHandler eventHandler) {
    std::lock_guard operation(operationMutex_);
    {
        std::lock_guard lock(reports_->mutex);
        reports_->eventHandler = std::move(eventHandler);
        reports_->router = WatchPathRouter(directories);
    }
    // A batch of the previous stream that is already posted goes to the new handler; the one it
    // is still gathering is dropped with it, so what it watched is reported below.
    const std::set<std::string> previousRoots(streamRoots_.begin(), streamRoots_.end());
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    streamRoots_.clear();
    if (directories.empty()) {
        return;
    }
    std::vector<std::string> roots;
    roots.reserve(directories.size());
    for (const auto& directory : directories) {
        roots.push_back(directory.directoryURL.native());
    }
    std::vector<std::string> watchedBefore;
    for (const auto& root : roots) {
        if (previousRoots.contains(root)) {
            watchedBefore.push_back(root);
        }
    }
    InotifyEventStream::Options streamOptions{options_.latency, watchBackendProblemHandler(options_.log),
                                              options_.addWatch};
    try {
        stream_ = InotifyEventStream::start(
            roots,
            [reports = reports_, &executor = executor_](std::vector<std::string> paths) {
                executor.post([reports, paths = std::move(paths)] { reports->deliver(paths); });
            },
            std::move(streamOptions));
    } catch (const std::system_error& error) {
        // No thread for the stream: nothing is watched, as when the stream cannot be created.
        watchBackendProblemHandler(options_.log)(
            {InotifyProblem::Kind::instanceUnavailable, {}, error.code().value()});
    }
    if (stream_) {
        streamRoots_ = std::move(roots);
    }
    // Reported once the new stream runs: a change made before it started is found by the pass.
    if (!watchedBefore.empty()) {
        executor_.post([reports = reports_, paths = std::move(watchedBefore)] { reports->deliver(paths); });
    }
}

void FSEventsWatchBackend::stop() {
    std::lock_guard operation(operationMutex_);
    {
        std::lock_guard lock(reports_->mutex);
        reports_->eventHandler = nullptr;
        reports_->router = WatchPathRouter();
    }
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    streamRoots_.clear();
    reports_->handlerCalls.waitUntilNoneRuns();
}

void FSEventsWatchBackend::injectEventQueueOverflow() {
    std::lock_guard operation(operationMutex_);
    if (stream_) {
        stream_->injectEventQueueOverflow();
    }
}

void FSEventsWatchBackend::Reports::deliver(const std::vector<std::string>& paths) {
    std::optional<WatchHandlerCalls::Call> call;  // declared first, so it ends after the handler's copy
    WatchEventHandler handler;
    std::vector<UUID> sources;
    {
        std::lock_guard lock(mutex);
        if (!eventHandler) {
            return;
        }
        const auto found = router.sourceIDs(paths);
        if (found.empty()) {
            return;
        }
        sources.assign(found.begin(), found.end());
        handler = eventHandler;
        call.emplace(handlerCalls);  // counted before the lock goes, so `stop()` cannot miss it
    }
    handler(std::move(sources));
}

}  // namespace inkvault
