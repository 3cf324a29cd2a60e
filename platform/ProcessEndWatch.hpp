#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/FileManager.hpp"

namespace inkvault {

/// Tells at once that a process has ended, without looking at `/proc` in between: it holds a pidfd
/// of the process (`pidfd_open`), which the kernel makes readable once the process's last thread
/// has ended (its locks and files are let go by then), and a thread of its own waits on it. One
/// process at a time: `watch` says which. Thread-safe.
class ProcessEndWatch {
  public:
    /// Called on the watch's own thread, once for each process watched that ends while it is
    /// watched, with its pid; never while `stop` has returned.
    using Ended = std::function<void(std::int64_t pid)>;

    explicit ProcessEndWatch(Ended ended);
    /// `stop`.
    ~ProcessEndWatch();
    ProcessEndWatch(const ProcessEndWatch&) = delete;
    ProcessEndWatch& operator=(const ProcessEndWatch&) = delete;

    /// Watches the process that has the identifier `pid` now, in place of the one watched before
    /// (nothing: none). Whether it could be watched: false when no process has that identifier or
    /// the system offers no pidfd. The caller checks afterwards that the process watched is the one
    /// it means (its start time), since an identifier may have been taken again.
    bool watch(std::optional<std::int64_t> pid);
    /// Whether the process watched as `pid` has ended; nothing when `pid` is not the one watched.
    std::optional<bool> hasEnded(std::int64_t pid) const;
    /// Ends the thread, after a call of `Ended` under way; nothing is called afterwards. Not to be
    /// called from within `Ended`.
    void stop();

  private:
    void run();

    const Ended ended_;
    mutable std::mutex mutex_;
    // Guarded by mutex_: the process watched, its pidfd, whether it was seen ended (and told).
    std::optional<std::int64_t> pid_;
    FileDescriptor pidDescriptor_;
    bool endSeen_ = false;
    bool stopping_ = false;
    /// Counts the changes of the process watched, so that a wake-up for one replaced meanwhile
    /// tells nothing.
    std::uint64_t generation_ = 0;
    /// Written to wake the thread when the process watched changes or the watch stops.
    FileDescriptor wake_;
    // Last: started once the rest is set up.
    std::thread thread_;
};

}  // namespace inkvault
