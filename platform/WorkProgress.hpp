#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace inkvault {

/// Which pieces of work of this process are under way, and when each last moved on. A heartbeat
/// that asks it says that the work goes on, not only that a thread lives: a pass or an ingest held
/// inside one system call (a read that never returns, a lock that is never granted) makes no
/// progress, while one that copies or hashes a large file moves on with every chunk.
///
/// A piece of work is a `Scope` on the thread that does it; the file loops of the platform
/// (`RegularFileReader`, the durable copies) call `noteWorkProgress()` for each chunk, which moves
/// the scope of the calling thread on, and the work itself calls `advance()` between its steps. A
/// `Wait` marks the thread's work as waiting for another process's work (the blob store held by a
/// compaction): that is no stall of its own. Thread-safe.
class WorkProgress {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Now = std::function<TimePoint()>;

    /// `now` reads the monotonic clock (a fake one in tests).
    explicit WorkProgress(Now now = [] { return std::chrono::steady_clock::now(); });
    WorkProgress(const WorkProgress&) = delete;
    WorkProgress& operator=(const WorkProgress&) = delete;

    /// One piece of work on the thread that began it; it ends with the scope. Scopes nest: the
    /// inner one is the thread's current one until it ends.
    class Scope {
      public:
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        /// The work moved on now.
        void advance();

      private:
        friend class WorkProgress;
        Scope(WorkProgress& owner, std::uint64_t id);

        WorkProgress& owner_;
        std::uint64_t id_;
        WorkProgress* previousOwner_;
        std::uint64_t previousID_;
    };

    /// While it lives, the current work of the calling thread waits for another's; when it ends,
    /// the work counts as moved on.
    class Wait {
      public:
        Wait();
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

      private:
        WorkProgress* owner_;
        std::uint64_t id_;
    };

    /// Begins a piece of work named `work` on the calling thread.
    [[nodiscard]] Scope begin(std::string work);

    struct Stall {
        std::string work;
        std::chrono::nanoseconds duration{};
        bool operator==(const Stall&) const = default;
    };
    /// The piece of work under way that has gone longest without progress (waiting ones left
    /// out); none when nothing is under way.
    std::optional<Stall> longestStall() const;
    /// The piece of work under way (waiting ones left out) that has gone without progress for
    /// longer than its stall limit, `defaultLimit` unless it was given a longer one; the one
    /// longest over it when there are several, none when none is.
    std::optional<Stall> overdueWork(std::chrono::nanoseconds defaultLimit) const;

    /// The work of this process: what its heartbeats ask.
    static WorkProgress& process();

  private:
    friend void noteWorkProgress();
    friend void allowCurrentWorkToStall(std::chrono::nanoseconds limit);

    struct Entry {
        std::string work;
        TimePoint lastProgress;
        int waits = 0;
        /// A stall limit of its own, when it was given one.
        std::optional<std::chrono::nanoseconds> stallLimit;
    };

    void advance(std::uint64_t id);
    void setStallLimit(std::uint64_t id, std::chrono::nanoseconds limit);
    void end(std::uint64_t id);
    void setWaiting(std::uint64_t id, bool waiting);

    Now now_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextID_ = 1;
};

/// The work of the calling thread moved on (a chunk read or written); nothing when the thread does
/// no work that a `WorkProgress::Scope` names.
void noteWorkProgress();

/// The current work of the calling thread may go without progress for up to `limit` (when longer
/// than the limit its process applies) before it counts as stalled: a copy known to wait long for a
/// slow disk. Nothing when the thread does no work that a `WorkProgress::Scope` names.
void allowCurrentWorkToStall(std::chrono::nanoseconds limit);

}  // namespace inkvault
