/*
 * Watches one folder per source with a shared inotify watcher and passes each report to the
 * handler as an executor task. The watcher's callback only posts; the task then checks under the
 * `Reports` mutex that its watch is still registered with the same key before it calls the
 * handler. Installs and stops take `operationMutex_` first and the `Reports` mutex inside it, for
 * short stretches only. Removing a map entry is what silences a watch, and cancelling it in the
 * watcher follows.
 */
#include "InkvaultCore/watch/DispatchSourceWatchBackend.hpp"

#include <unordered_set>
#include <utility>

namespace inkvault {

DispatchSourceWatchBackend::DispatchSourceWatchBackend() : DispatchSourceWatchBackend(Options{}) {}

// `executor_` is chosen from `options_`, not from the moved-from parameter, so `options_` must
// stay declared before it.
DispatchSourceWatchBackend::DispatchSourceWatchBackend(Options options)
    : options_(std::move(options)),
      executor_(options_.executor != nullptr ? *options_.executor : ThreadPoolExecutor::shared()) {}

DispatchSourceWatchBackend::~DispatchSourceWatchBackend() {
    // Harmless after an earlier `stop()`: the map is then empty and there is no watcher.
    stop();
}

void DispatchSourceWatchBackend::installWatchedDirectories(const std::vector<WatchedDirectory>& directories,
                                                           WatchEventHandler eventHandler) {
    std::lock_guard operation(operationMutex_);
    eventHandler_ = eventHandler;
    std::unordered_set<UUID> listed;
    for (const auto& directory : directories) {
        listed.insert(directory.sourceID);
    }
    // Collected first because `removeWatch` locks the same mutex and erases from the map walked
    // here.
    std::vector<UUID> unlisted;
    {
        std::lock_guard lock(reports_->mutex);
        for (const auto& [sourceID, watch] : reports_->watches) {
            if (!listed.contains(sourceID)) {
                unlisted.push_back(sourceID);
            }
        }
    }
    for (const auto& sourceID : unlisted) {
        if (const auto watchID = removeWatch(sourceID)) {
            watcher_->cancel(*watchID);
        }
    }
    // The watcher stays in place without watches, ready for a later install.
    if (directories.empty()) {
        return;
    }
    if (!watcher_) {
        watcher_ =
            InotifyDirectoryWatcher::start({watchBackendProblemHandler(options_.log), options_.addWatch});
        // Nothing is registered at this point, so a later install tries to start a watcher again.
        if (!watcher_) {
            return;
        }
    }
    for (const auto& directory : directories) {
        std::uint64_t reportKey = 0;
        std::optional<InotifyDirectoryWatcher::WatchID> replaced;
        {
            std::lock_guard lock(reports_->mutex);
            auto& watches = reports_->watches;
            if (const auto existing = watches.find(directory.sourceID); existing != watches.end()) {
                if (existing->second.directoryURL == directory.directoryURL) {
                    // The kept watch also keeps the handler it was made with; the new one is not
                    // applied to it.
                    continue;
                }
                replaced = existing->second.watchID;
                watches.erase(existing);
            }
            // In the map before the watch exists, so that its first report is not taken for a
            // cancelled watch's.
            reportKey = ++reports_->lastReportKey;
            watches.emplace(directory.sourceID,
                            DirectoryWatch{directory.directoryURL, reportKey, std::nullopt});
        }
        if (replaced) {
            watcher_->cancel(*replaced);
        }
        // Each watch calls the handler of the install that made it.
        const auto watchID = watcher_->watch(
            directory.directoryURL, [reports = reports_, &executor = executor_, handler = eventHandler,
                                     sourceID = directory.sourceID, reportKey] {
                // The task holds its own share of `Reports` and its own copy of the handler, so it
                // needs nothing from the backend object when it runs.
                executor.post([reports, handler, sourceID, reportKey] {
                    reports->deliver(sourceID, reportKey, handler);
                });
            });
        // Still there: installs and stops run one at a time.
        std::lock_guard lock(reports_->mutex);
        if (watchID) {
            reports_->watches.at(directory.sourceID).watchID = watchID;
        } else {
            // Without this a later install would find the same location and take the failed watch
            // for one in place.
            reports_->watches.erase(directory.sourceID);
        }
    }
}

void DispatchSourceWatchBackend::stop() {
    std::lock_guard operation(operationMutex_);
    {
        std::lock_guard lock(reports_->mutex);
        // Cleared first, so tasks still queued find no entry and return. The watcher is stopped
        // next, and only then does the wait for running handler calls begin.
        reports_->watches.clear();
    }
    eventHandler_ = nullptr;
    if (watcher_) {
        watcher_->stop();
        watcher_.reset();
    }
    reports_->handlerCalls.waitUntilNoneRuns();
}

std::vector<UUID> DispatchSourceWatchBackend::watchedSourceIDs() const {
    // Needs only the map's lock, so a call during an install may include a source whose watch is
    // still being set up.
    std::lock_guard lock(reports_->mutex);
    std::vector<UUID> sourceIDs;
    for (const auto& [sourceID, watch] : reports_->watches) {
        sourceIDs.push_back(sourceID);
    }
    return sourceIDs;
}

void DispatchSourceWatchBackend::injectEventQueueOverflow() {
    std::lock_guard operation(operationMutex_);
    if (watcher_) {
        watcher_->injectEventQueueOverflow();
    }
}

std::optional<InotifyDirectoryWatcher::WatchID> DispatchSourceWatchBackend::removeWatch(
    const UUID& sourceID) {
    std::lock_guard lock(reports_->mutex);
    const auto found = reports_->watches.find(sourceID);
    if (found == reports_->watches.end()) {
        return std::nullopt;
    }
    // Copied before the erase destroys the entry. It may be empty, so an empty result means there
    // is nothing to cancel, not that the source was unknown.
    const auto watchID = found->second.watchID;
    reports_->watches.erase(found);
    return watchID;
}

void DispatchSourceWatchBackend::Reports::deliver(const UUID& sourceID, std::uint64_t reportKey,
                                                  const WatchEventHandler& handler) {
    std::optional<WatchHandlerCalls::Call> call;
    {
        std::lock_guard lock(mutex);
        const auto watch = watches.find(sourceID);
        // If a source moves from a watch with key 1 to one with key 2, a queued task with key 1
        // finds the source but not its key, and drops the report.
        if (watch == watches.end() || watch->second.reportKey != reportKey) {
            return;
        }
        call.emplace(handlerCalls);  // counted before the lock goes, so `stop()` cannot miss it
    }
    // Called without the mutex, while `call` keeps it counted as running until it returns.
    handler({sourceID});
}

}  // namespace inkvault
