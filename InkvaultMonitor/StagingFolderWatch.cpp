/*
 * Turns inotify events of one folder into the reasons for ending a wait. `wait` sets up a missing
 * watch, collects events that are already there, and only then sleeps until an event, the timeout
 * or a stop. `readEvents` sorts the events and drops the watch when the folder goes;
 * `watchDescriptor_` at -1 marks that state, and the next `wait` tries to watch again.
 */
#include "InkvaultMonitor/StagingFolderWatch.hpp"

#include <cerrno>
#include <utility>

#include <sys/inotify.h>

#include "InkvaultCore/watch/StagedRowsInHand.hpp"

namespace inkvault {
namespace {

// Both events come when a file is complete: renamed into the folder, or closed after writing. A
// creation event would come while the file may still be empty.
constexpr std::uint32_t arrivalEvents = IN_MOVED_TO | IN_CLOSE_WRITE;
/// How a row kept in hand shows that it was queued: its record goes.
constexpr std::uint32_t queuedEvents = IN_DELETE;
constexpr std::uint32_t folderGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

InotifyStagingWatch::InotifyStagingWatch(std::filesystem::path stagingDirectory, NameFilter isQueueFileName,
                                         ProblemHandler onProblem, InotifyAddWatchFunction addWatch,
                                         Sleeper& sleeper)
    : stagingDirectory_(std::move(stagingDirectory)),
      isQueueFileName_(std::move(isQueueFileName)),
      onProblem_(std::move(onProblem)),
      sleeper_(sleeper),
      inotify_(InotifyInstance::open(std::move(addWatch))) {
    // The instance is opened only in this constructor, so without one each later `wait` just
    // sleeps.
    if (!inotify_) {
        onProblem_(
            "No inotify instance is available, so arrivals in the staging folder are not watched; the "
            "helper looks at the queue after every pause instead.",
            errno);
        return;
    }
    ensureWatch();
}

bool InotifyStagingWatch::ensureWatch() {
    if (!inotify_ || watchDescriptor_ >= 0) {
        return false;
    }
    const int descriptor = inotify_->addWatch(stagingDirectory_.string(),
                                              arrivalEvents | queuedEvents | folderGoneEvents | IN_ONLYDIR);
    if (descriptor < 0) {
        const int error = errno;
        // A repeated error is reported once, a different one again: ENOENT, ENOENT, EACCES gives
        // two reports. Success resets the value, so the same error is reported anew after a
        // recovery.
        if (error != lastWatchError_) {
            onProblem_(
                "The staging folder cannot be watched; the helper looks at the queue after every pause "
                "until it can.",
                error);
            lastWatchError_ = error;
        }
        return false;
    }
    watchDescriptor_ = descriptor;
    lastWatchError_ = 0;
    return true;
}

void InotifyStagingWatch::readEvents(StagingArrivals& arrivals) {
    bool watchEnded = false;
    bool folderMoved = false;
    inotify_->readEvents([&](const InotifyInstance::Event& event) {
        // Tested before the descriptor, because the kernel sends the overflow event with
        // descriptor -1 and the next check would drop it.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            arrivals.eventsLost = true;
            return;
        }
        if (event.wd != watchDescriptor_ || watchDescriptor_ < 0) {
            return;  // an event of a watch that has ended
        }
        if ((event.mask & folderGoneEvents) != 0) {
            watchEnded = true;
            folderMoved = folderMoved || (event.mask & IN_MOVE_SELF) != 0;
            return;
        }
        if ((event.mask & arrivalEvents) != 0 && (event.mask & IN_ISDIR) == 0 &&
            isQueueFileName_(event.name)) {
            arrivals.names.emplace_back(event.name);
        }
        if ((event.mask & queuedEvents) != 0 && (event.mask & IN_ISDIR) == 0 &&
            StagedRowsInHand::isRecordName(event.name)) {
            arrivals.rowsQueued = true;
        }
    });
    // The watch is changed only after the whole batch has been read, since the callback compares
    // each event with `watchDescriptor_`. A deleted folder's watch is removed by the kernel; only
    // a moved folder needs `removeWatch`.
    if (watchEnded) {
        if (folderMoved) {
            // The watch follows the moved folder; the queue is the folder at the path.
            inotify_->removeWatch(watchDescriptor_);
        }
        watchDescriptor_ = -1;
        arrivals.eventsLost = true;
        onProblem_(
            "The staging folder was removed or moved away; the helper watches it again once it is back.", 0);
    }
}

StagingArrivals InotifyStagingWatch::wait(std::chrono::nanoseconds timeout, std::stop_token stopToken) {
    StagingArrivals arrivals;
    if (!inotify_) {
        sleeper_.sleep(timeout, std::move(stopToken));
        return arrivals;
    }
    // Returns at once after setting up a watch, so the caller looks at the queue before sleeping.
    // If the watch still cannot be set up, the code below waits on the instance without one.
    if (!isWatching() && ensureWatch()) {
        // Files may have arrived while nothing watched the folder.
        arrivals.eventsLost = true;
        return arrivals;
    }
    // Picks up what arrived while the caller was working, so that it does not sleep past it.
    readEvents(arrivals);
    if (!arrivals.names.empty() || arrivals.eventsLost || arrivals.rowsQueued || stopToken.stop_requested()) {
        return arrivals;
    }
    {
        // If the stop came after the check above, the callback runs at once in this constructor,
        // so the stop still calls `wake`. The inner block unregisters it before the events are
        // read.
        const std::stop_callback wakeOnStop(stopToken, [this] { inotify_->wake(); });
        inotify_->wait(timeout);
    }
    readEvents(arrivals);
    return arrivals;
}

}  // namespace inkvault
