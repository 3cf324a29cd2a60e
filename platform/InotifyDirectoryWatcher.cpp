/*
 * Serves many folder watches with one inotify instance and one thread. The thread waits for
 * events, collects the affected watches under the mutex, then runs their callbacks with the mutex
 * released, so a callback may itself add or cancel watches. Both maps are guarded by that mutex
 * and must agree: an id listed under a descriptor also has an entry in `watches`. Cancelling from
 * another thread waits until the callback in progress has ended.
 */
#include "platform/InotifyDirectoryWatcher.hpp"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/inotify.h>

namespace inkvault {
namespace {

// The folder's own entries and the folder itself; IN_ATTRIB of an entry (it has a name) is dropped.
constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct InotifyDirectoryWatcher::State : InotifyWatcherState {
    WatchID nextID = 1;
    // The watch whose callback is running, or 0 for none; identifiers start at 1, so 0 is free.
    WatchID delivering = 0;
    struct Watch {
        int wd;
        std::function<void()> onChange;
    };
    std::map<WatchID, Watch> watches;
    // Watches of one folder share its inotify watch descriptor.
    std::unordered_map<int, std::set<WatchID>> idsByWd;

    /// The watches that fire for a batch of events, in the order first affected. Runs under `mutex`.
    void collect(const InotifyInstance::Event& event, std::vector<WatchID>& fired, bool& overflowed) {
        // Lost events may have concerned any folder, so every watch fires. Tested before the
        // lookup because this event belongs to no descriptor.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            overflowed = true;
            for (const auto& [id, watch] : watches) {
                fired.push_back(id);
            }
            return;
        }
        const auto ids = idsByWd.find(event.wd);
        if (ids == idsByWd.end()) {
            return;
        }
        if ((event.mask & IN_IGNORED) != 0) {
            // The kernel dropped the watch with its folder; the watches stay, silent.
            for (const WatchID id : ids->second) {
                // -1 is never a key of idsByWd, so a later cancel just erases the entry and leaves
                // the kernel alone.
                watches.at(id).wd = -1;
            }
            idsByWd.erase(ids);
            return;
        }
        if ((event.mask & IN_ATTRIB) != 0 && !event.name.empty()) {
            return;
        }
        // An id may be added once per event; deliver() drops the repeats.
        fired.insert(fired.end(), ids->second.begin(), ids->second.end());
    }

    // Must be called without the mutex. Each id is looked up again just before its turn, since an
    // earlier callback may have cancelled it.
    void deliver(const std::vector<WatchID>& fired) {
        std::set<WatchID> seen;
        for (const WatchID id : fired) {
            if (!seen.insert(id).second) {
                continue;
            }
            std::function<void()> onChange;
            {
                std::lock_guard lock(mutex);
                if (stopped) {
                    return;
                }
                const auto watch = watches.find(id);
                if (watch == watches.end()) {
                    continue;  // cancelled meanwhile
                }
                // Copied, because the entry may be erased while the callback runs. Marking it as
                // delivering under the same lock leaves cancel() two cases: it erases the entry
                // first and the callback is skipped, or it sees the id and waits.
                onChange = watch->second.onChange;
                delivering = id;
            }
            onChange();
            onChange = nullptr;  // nothing of the callback outlives the delivery
            std::lock_guard lock(mutex);
            delivering = 0;
            deliveryEnded.notify_all();  // under the lock: the waiter may release the watcher at once
        }
    }

    static void run(const std::shared_ptr<State>& state) {
        for (;;) {
            state->instance->wait(std::nullopt);
            std::vector<WatchID> fired;
            bool overflowed = false;
            {
                std::lock_guard lock(state->mutex);
                if (state->stopped) {
                    return;
                }
                // Clears the request as it reads it, so one injected overflow fires the watches
                // once.
                if (std::exchange(state->overflowRequested, false)) {
                    state->collect(InotifyInstance::Event{-1, IN_Q_OVERFLOW, {}}, fired, overflowed);
                }
                state->instance->readEvents(
                    [&](const InotifyInstance::Event& event) { state->collect(event, fired, overflowed); });
            }
            // Reported once per batch, after the mutex is released.
            if (overflowed) {
                state->report({InotifyProblem::Kind::eventQueueOverflow, {}, 0});
            }
            state->deliver(fired);
        }
    }
};

std::unique_ptr<InotifyDirectoryWatcher> InotifyDirectoryWatcher::start(Options options) {
    auto state = std::make_shared<State>();
    if (!state->open(std::move(options.addWatch), std::move(options.problemHandler))) {
        return nullptr;
    }
    std::unique_ptr<InotifyDirectoryWatcher> watcher(new InotifyDirectoryWatcher(state));
    // The thread's function holds its own reference to the state.
    state->startThread(watcher->thread_, [state] { State::run(state); });
    return watcher;
}

InotifyDirectoryWatcher::InotifyDirectoryWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

InotifyDirectoryWatcher::~InotifyDirectoryWatcher() {
    stop();
}

std::optional<InotifyDirectoryWatcher::WatchID> InotifyDirectoryWatcher::watch(
    const std::filesystem::path& folder, std::function<void()> onChange) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopped) {
        return std::nullopt;
    }
    // Adding and registering happen under one lock, so the thread cannot read an event for the new
    // descriptor before its id is known. For a folder already watched, inotify returns the same
    // descriptor.
    const int wd = state_->instance->addWatch(folder.native(), watchMask);
    if (wd < 0) {
        // Saved at once, as later calls may overwrite errno.
        const int error = errno;
        lock.unlock();
        if (error == ENOSPC) {
            state_->report({InotifyProblem::Kind::watchLimitReached, folder.native(), error});
        }
        return std::nullopt;
    }
    const WatchID id = state_->nextID++;
    state_->watches.emplace(id, State::Watch{wd, std::move(onChange)});
    state_->idsByWd[wd].insert(id);
    return id;
}

void InotifyDirectoryWatcher::cancel(WatchID id) {
    std::unique_lock lock(state_->mutex);
    const auto watch = state_->watches.find(id);
    if (watch == state_->watches.end()) {
        return;
    }
    const int wd = watch->second.wd;
    state_->watches.erase(watch);
    if (const auto ids = state_->idsByWd.find(wd); ids != state_->idsByWd.end()) {
        ids->second.erase(id);
        // The kernel watch goes only with its last user: if ids 1 and 2 share a descriptor,
        // cancelling 1 leaves it in place for 2.
        if (ids->second.empty()) {
            state_->idsByWd.erase(ids);
            state_->instance->removeWatch(wd);
        }
    }
    // On the watcher's own thread a wait would never end, because that thread is the one that
    // resets `delivering`.
    if (!state_->onWatcherThread()) {
        state_->deliveryEnded.wait(lock, [&] { return state_->delivering != id; });
    }
}

void InotifyDirectoryWatcher::stop() {
    state_->stopThread(
        thread_,
        [this] {
            // Both maps are emptied together to keep them in agreement.
            state_->watches.clear();
            state_->idsByWd.clear();
        },
        [this] { return state_->delivering == 0; });
}

// run() picks up the request and passes collect() a made-up overflow event, so the callbacks run
// on the watcher's thread.
void InotifyDirectoryWatcher::injectEventQueueOverflow() {
    state_->requestOverflow();
}

}  // namespace inkvault
