#include "InkvaultCore/watch/DispatchSourceWatchBackend.hpp"

#include <unordered_map>

namespace inkvault {

DispatchSourceWatchBackend::DispatchSourceWatchBackend() : DispatchSourceWatchBackend(Options{}) {}

DispatchSourceWatchBackend::DispatchSourceWatchBackend(Options options) : options_(std::move(options)) {}

DispatchSourceWatchBackend::~DispatchSourceWatchBackend() {
    stop();
}

void DispatchSourceWatchBackend::installWatchedDirectories(const std::vector<WatchedDirectory>& directories,
                                                           WatchEventHandler eventHandler) {
    // The watcher's callbacks never take this lock, so cancelling under it cannot wait on itself.
    std::lock_guard lock(mutex_);
    eventHandler_ = eventHandler;
    std::unordered_map<UUID, const WatchedDirectory*> listed;
    for (const auto& directory : directories) {
        listed.emplace(directory.sourceID, &directory);
    }
    for (auto watch = watches_.begin(); watch != watches_.end();) {
        if (listed.contains(watch->first)) {
            ++watch;
            continue;
        }
        watcher_->cancel(watch->second.watchID);
        watch = watches_.erase(watch);
    }
    if (directories.empty()) {
        return;
    }
    if (!watcher_) {
        watcher_ =
            InotifyDirectoryWatcher::start({watchBackendProblemHandler(options_.log), options_.addWatch});
        if (!watcher_) {
            return;
        }
    }
    for (const auto& directory : directories) {
        if (const auto existing = watches_.find(directory.sourceID); existing != watches_.end()) {
            if (existing->second.directoryURL == directory.directoryURL) {
                continue;
            }
            watcher_->cancel(existing->second.watchID);
            watches_.erase(existing);
        }
        // Each watch calls the handler of the install that made it.
        auto watchID = watcher_->watch(directory.directoryURL,
                                       [this, handler = eventHandler, sourceID = directory.sourceID] {
                                           const WatchHandlerCalls::Call call(handlerCalls_);
                                           handler({sourceID});
                                       });
        if (watchID) {
            watches_.emplace(directory.sourceID,
                             DirectoryWatch{directory.sourceID, directory.directoryURL, *watchID});
        }
    }
}

void DispatchSourceWatchBackend::stop() {
    std::unique_ptr<InotifyDirectoryWatcher> watcher;
    {
        std::lock_guard lock(mutex_);
        watches_.clear();
        eventHandler_ = nullptr;
        watcher = std::move(watcher_);
    }
    if (watcher) {
        watcher->stop();
    }
    handlerCalls_.waitUntilNoneRuns();
}

std::vector<UUID> DispatchSourceWatchBackend::watchedSourceIDs() const {
    std::lock_guard lock(mutex_);
    std::vector<UUID> sourceIDs;
    for (const auto& [sourceID, watch] : watches_) {
        sourceIDs.push_back(sourceID);
    }
    return sourceIDs;
}

void DispatchSourceWatchBackend::injectEventQueueOverflow() {
    std::lock_guard lock(mutex_);
    if (watcher_) {
        watcher_->injectEventQueueOverflow();
    }
}

}  // namespace inkvault
