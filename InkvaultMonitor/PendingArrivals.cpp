/*
 * Pairs the arrival of a file name with its claim, whichever is noted first, and derives from the
 * oldest unclaimed arrival how long to wait before looking again.
 */
#include "InkvaultMonitor/PendingArrivals.hpp"

#include <algorithm>

namespace inkvault {
namespace {

void forgetOlderThan(std::map<std::string, PendingArrivals::Time>& entries, PendingArrivals::Time cutoff) {
    std::erase_if(entries, [cutoff](const auto& entry) { return entry.second < cutoff; });
}

}  // namespace

void PendingArrivals::noteArrived(const std::string& name, Time now) {
    if (const auto claimed = claimedFirst_.find(name); claimed != claimedFirst_.end()) {
        // A claim noted longer ago than the limit belongs to an earlier file of this name, so the
        // arrival counts as new.
        const bool sameFile = now - claimed->second <= timing_.rowWaitLimit;
        claimedFirst_.erase(claimed);
        if (sameFile) {
            return;
        }
    }
    waiting_.emplace(name, now);  // an earlier arrival of the same name keeps its time
}

void PendingArrivals::noteClaimed(const std::string& name, Time now) {
    if (waiting_.erase(name) == 0) {
        // Kept so that an arrival noted after its claim does not wait for a claim already made.
        claimedFirst_.insert_or_assign(name, now);
    }
}

std::optional<std::chrono::nanoseconds> PendingArrivals::recheckDelay(Time now) {
    const Time cutoff = now - timing_.rowWaitLimit;
    forgetOlderThan(waiting_, cutoff);
    forgetOlderThan(claimedFirst_, cutoff);
    if (waiting_.empty()) {
        return std::nullopt;
    }
    const auto oldest = std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->second;
    const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(now - oldest);
    // The delay grows with the wait: 8 s waited gives 2 s, unless the bounds, which must be in
    // ascending order, change it.
    return std::clamp(waited / 4, timing_.firstRecheck, timing_.longestRecheck);
}

}  // namespace inkvault
