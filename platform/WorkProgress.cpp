/*
 * Keeps a table of the work under way and the time each piece last moved on, and answers which
 * piece has stalled. begin adds an entry and returns a Scope, which makes that entry the thread's
 * current work through two thread-local variables; noteWorkProgress, allowCurrentWorkToStall and
 * Wait find it there without being passed anything. The table is guarded by the mutex, so another
 * thread can ask for stalls while work goes on.
 */
#include "platform/WorkProgress.hpp"

#include <algorithm>
#include <utility>

namespace inkvault {
namespace {

/// The current work of this thread: its owner and identifier, or none.
thread_local WorkProgress* currentOwner = nullptr;
thread_local std::uint64_t currentID = 0;

}  // namespace

WorkProgress::WorkProgress(Now now) : now_(std::move(now)) {}

WorkProgress::Scope::Scope(WorkProgress& owner, std::uint64_t id)
    : owner_(owner), id_(id), previousOwner_(currentOwner), previousID_(currentID) {
    // The previous owner and ID are kept in the Scope, so nested scopes form a stack. Scopes must
    // therefore end in reverse order, on the thread that began them.
    currentOwner = &owner_;
    currentID = id_;
}

WorkProgress::Scope::~Scope() {
    owner_.end(id_);
    currentOwner = previousOwner_;
    currentID = previousID_;
}

void WorkProgress::Scope::advance() {
    owner_.advance(id_);
}

// The owner and ID are remembered here, so the destructor lowers the same entry's count that this
// raised.
WorkProgress::Wait::Wait() : owner_(currentOwner), id_(currentID) {
    if (owner_ != nullptr) {
        owner_->setWaiting(id_, true);
    }
}

WorkProgress::Wait::~Wait() {
    if (owner_ != nullptr) {
        owner_->setWaiting(id_, false);
    }
}

WorkProgress::Scope WorkProgress::begin(std::string work) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextID_++;
    entries_.emplace(id, Entry{std::move(work), now_(), 0, std::nullopt});
    // Scope cannot be copied or moved; returning it as a temporary builds it directly in the
    // caller's variable, so its destructor runs once.
    return Scope(*this, id);
}

void WorkProgress::advance(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (const auto entry = entries_.find(id); entry != entries_.end()) {
        entry->second.lastProgress = now_();
    }
}

void WorkProgress::setStallLimit(std::uint64_t id, std::chrono::nanoseconds limit) {
    std::lock_guard lock(mutex_);
    if (const auto entry = entries_.find(id); entry != entries_.end()) {
        entry->second.stallLimit = limit;
    }
}

void WorkProgress::end(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

void WorkProgress::setWaiting(std::uint64_t id, bool waiting) {
    std::lock_guard lock(mutex_);
    if (const auto entry = entries_.find(id); entry != entries_.end()) {
        // A count, not a flag, lets waits nest: with two of them it goes 1, 2, 1, 0, and the work
        // is watched again only at 0.
        entry->second.waits += waiting ? 1 : -1;
        entry->second.lastProgress = now_();
    }
}

std::optional<WorkProgress::Stall> WorkProgress::longestStall() const {
    std::lock_guard lock(mutex_);
    const TimePoint now = now_();
    std::optional<Stall> longest;
    for (const auto& [id, entry] : entries_) {
        if (entry.waits > 0) {
            continue;
        }
        // A clock that steps back, as a supplied one may, gives zero and not a negative duration.
        const auto duration = std::max(now - entry.lastProgress, TimePoint::duration::zero());
        if (!longest || duration > longest->duration) {
            longest = Stall{entry.work, duration};
        }
    }
    return longest;
}

std::optional<WorkProgress::Stall> WorkProgress::overdueWork(std::chrono::nanoseconds defaultLimit) const {
    std::lock_guard lock(mutex_);
    const TimePoint now = now_();
    std::optional<Stall> overdue;
    std::chrono::nanoseconds longestOver{};
    for (const auto& [id, entry] : entries_) {
        if (entry.waits > 0) {
            continue;
        }
        const auto duration = std::max(now - entry.lastProgress, TimePoint::duration::zero());
        // An entry's own limit can only lengthen the default: with a default of 60 s, 300 s gives
        // 300 s, but 10 s still gives 60 s.
        const auto limit = std::max(defaultLimit, entry.stallLimit.value_or(defaultLimit));
        // The excess over the limit decides, not the stall itself. With a default of 60 s, work
        // stalled for 100 s is 40 s over and wins against work stalled for 320 s with a limit of
        // 300 s.
        if (duration > limit && (!overdue || duration - limit > longestOver)) {
            overdue = Stall{entry.work, duration};
            longestOver = duration - limit;
        }
    }
    return overdue;
}

WorkProgress& WorkProgress::process() {
    static WorkProgress instance;
    return instance;
}

void noteWorkProgress() {
    if (currentOwner != nullptr) {
        currentOwner->advance(currentID);
    }
}

void allowCurrentWorkToStall(std::chrono::nanoseconds limit) {
    if (currentOwner != nullptr) {
        currentOwner->setStallLimit(currentID, limit);
    }
}

}  // namespace inkvault
