#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/InotifyInstance.hpp"
#include "platform/Sleeper.hpp"

namespace inkvault {

/// What ended a wait for the staging queue.
struct StagingArrivals {
    /// Queue files that appeared in `Staging` (renamed into place or written and closed), by name.
    std::vector<std::string> names;
    /// Events may have been lost (the kernel's queue overflowed, or the folder's watch was set up
    /// again): anything may have arrived.
    bool eventsLost = false;
    /// Rows that the broker kept in hand while the database was held were queued: their records
    /// (`StagedRowsInHand`) were taken out of the folder, and their files arrived long before.
    bool rowsQueued = false;

    bool operator==(const StagingArrivals&) const = default;
};

/// Wakes the helper when a file arrives in the staging queue, so it never waits out a pause while
/// work is there. Called from one thread.
class StagingWakeSource {
  public:
    virtual ~StagingWakeSource() = default;

    /// Waits until a queue file arrives, `timeout` passes or a stop is requested through the token;
    /// returns what arrived (nothing after a timeout or a stop).
    virtual StagingArrivals wait(std::chrono::nanoseconds timeout, std::stop_token stopToken) = 0;
    /// Whether arrivals are being watched. Without a watch, `wait` only sleeps, and callers should
    /// look at the queue more often.
    virtual bool isWatching() const = 0;
};

/// Watches the `Staging` folder through inotify. A queue file is announced when it is renamed into
/// place or closed after writing; names that are not queue file names (such as the broker's
/// ".partial" files) are left out, and files leaving the folder wake nothing, so the helper's own
/// ingests do not wake it, except the records of rows in hand: the broker takes one out once its row
/// is queued (at the end of a hold of the database, or when a broker starts), which wakes the
/// helper for rows whose files arrived long before. When the folder is removed or moved away, or the watch
/// cannot be set up, each wait tries again and reports `eventsLost` once it succeeds. Without inotify (the
/// user's instance limit) it only sleeps.
class InotifyStagingWatch final : public StagingWakeSource {
  public:
    /// Problems worth a runtime-log entry: the message and the folder.
    using ProblemHandler = std::function<void(const std::string& message, int error)>;
    /// Which names are queue files.
    using NameFilter = std::function<bool(std::string_view name)>;

    InotifyStagingWatch(std::filesystem::path stagingDirectory, NameFilter isQueueFileName,
                        ProblemHandler onProblem, InotifyAddWatchFunction addWatch = {},
                        Sleeper& sleeper = SystemSleeper::shared());

    StagingArrivals wait(std::chrono::nanoseconds timeout, std::stop_token stopToken) override;
    bool isWatching() const override { return watchDescriptor_ >= 0; }

  private:
    /// Sets the watch up when there is none; true when one was set up now.
    bool ensureWatch();
    void readEvents(StagingArrivals& arrivals);

    std::filesystem::path stagingDirectory_;
    NameFilter isQueueFileName_;
    ProblemHandler onProblem_;
    Sleeper& sleeper_;
    std::unique_ptr<InotifyInstance> inotify_;
    int watchDescriptor_ = -1;
    /// The error of the last failed attempt to watch, so a lasting failure is reported once.
    int lastWatchError_ = 0;
};

}  // namespace inkvault
