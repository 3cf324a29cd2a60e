#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/MainExecutor.hpp"

namespace inkvault {

/// How soon `PendingArrivals` looks for the rows of files that have arrived.
struct PendingArrivalsTiming {
    /// The first look after an arrival.
    std::chrono::nanoseconds firstRecheck = std::chrono::milliseconds(5);
    /// The longest time between two looks.
    std::chrono::nanoseconds longestRecheck = std::chrono::seconds(1);
    /// Longer than the database's busy timeout, so a row held up by another writer still counts.
    std::chrono::nanoseconds rowWaitLimit = std::chrono::seconds(20);
};

/// Queue files that have appeared in `Staging` while no row for them has been claimed yet. The
/// broker writes a queue file before it inserts the file's row, so an arrival usually comes a
/// moment before its row can be claimed: the helper looks again soon, and the longer a file waits
/// the more slowly it looks. A file that waits longer than `rowWaitLimit` is given up (its writer
/// may have ended before inserting the row); the loop's pauses still find a row that comes later.
/// Not thread-safe; times are continuous time.
class PendingArrivals {
  public:
    using Time = ContinuousClock::time_point;

    using Timing = PendingArrivalsTiming;

    explicit PendingArrivals(Timing timing = {}) : timing_(timing) {}

    /// A queue file appeared; an arrival of a file whose row was already claimed is ignored.
    void noteArrived(const std::string& name, Time now);
    /// The row naming this file was claimed.
    void noteClaimed(const std::string& name, Time now);

    /// How long to wait before looking for the waiting files' rows again: a quarter of the time the
    /// oldest has waited, within `firstRecheck` and `longestRecheck`. Nothing when no file waits.
    /// Forgets files (and claims) older than `rowWaitLimit`.
    std::optional<std::chrono::nanoseconds> recheckDelay(Time now);

    std::size_t waitingCount() const { return waiting_.size(); }

  private:
    Timing timing_;
    /// File name → when it arrived.
    std::map<std::string, Time> waiting_;
    /// Claimed rows whose arrival has not been read yet (the row was quicker than the event).
    std::map<std::string, Time> claimedFirst_;
};

}  // namespace inkvault
