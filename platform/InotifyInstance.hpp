#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace inkvault {

/// A problem met while watching folders. Watchers report these so that they reach the runtime log;
/// none of them is ever dropped silently.
struct InotifyProblem {
    enum class Kind {
        /// `inotify_add_watch` failed with ENOSPC: the user's `fs.inotify.max_user_watches` is used up.
        watchLimitReached,
        /// No inotify instance could be opened (`fs.inotify.max_user_instances`, or out of memory).
        instanceUnavailable,
        /// The kernel's event queue overflowed (IN_Q_OVERFLOW): events were lost.
        eventQueueOverflow,
    };
    Kind kind;
    /// The folder concerned, when there is one.
    std::string path;
    /// The `errno` value, when a call failed.
    int error = 0;
};

using InotifyProblemHandler = std::function<void(const InotifyProblem&)>;

/// `inotify_add_watch` as a seam: returns the watch descriptor, or -1 with `errno` set.
using InotifyAddWatchFunction = std::function<int(int fd, const char* path, std::uint32_t mask)>;

/// One inotify instance with a wake-up channel: the part the folder watchers share. Not
/// thread-safe, except `wake()`.
class InotifyInstance {
  public:
    struct Event {
        int wd;
        std::uint32_t mask;
        std::string_view name;
    };

    /// Opens the instance; nothing (with `errno` set) when the kernel refuses.
    static std::unique_ptr<InotifyInstance> open(InotifyAddWatchFunction addWatch);
    ~InotifyInstance();
    InotifyInstance(const InotifyInstance&) = delete;
    InotifyInstance& operator=(const InotifyInstance&) = delete;

    /// The watch descriptor, or -1 with `errno` set.
    int addWatch(const std::string& path, std::uint32_t mask);
    void removeWatch(int wd);

    /// Blocks until events are ready, `wake()` was called or the timeout passed (no timeout: no
    /// limit). Returns whether a wake-up came; pending wake-ups are consumed.
    bool wait(std::optional<std::chrono::steady_clock::duration> timeout);

    /// Reads the events that are ready, without blocking, and passes each to `onEvent`.
    void readEvents(const std::function<void(const Event&)>& onEvent);

    /// Ends a `wait` at once; callable from any thread.
    void wake();

  private:
    InotifyInstance(int inotifyFd, int wakeFd, InotifyAddWatchFunction addWatch);

    int inotifyFd_;
    int wakeFd_;
    InotifyAddWatchFunction addWatch_;
};

/// What both folder watchers share around their instance: the state their thread and their callers
/// meet under one mutex, the thread's start, and a stop that works from any thread, a callback on the
/// watcher's own thread included. Each watcher's state derives from it.
struct InotifyWatcherState {
    InotifyProblemHandler problemHandler;
    std::unique_ptr<InotifyInstance> instance;
    std::thread::id threadID;

    std::mutex mutex;
    std::condition_variable deliveryEnded;
    bool stopped = false;
    bool overflowRequested = false;

    /// Opens the instance and keeps the handler; false when the kernel refuses (the handler hears
    /// of it as `instanceUnavailable`).
    bool open(InotifyAddWatchFunction addWatch, InotifyProblemHandler handler);

    void report(const InotifyProblem& problem) const;

    /// Whether the caller runs on the watcher's thread (inside one of its callbacks).
    bool onWatcherThread() const { return std::this_thread::get_id() == threadID; }

    /// Runs `run` on `thread`, recorded as the watcher's thread.
    void startThread(std::thread& thread, std::function<void()> run);

    /// Marks the watcher stopped (running `whileLocked` under the mutex, first stop only), wakes the
    /// thread and ends it: joined, or detached when called from a callback on it (it ends when the
    /// callback returns, holding only the shared state). Off the thread, then waits until `idle`
    /// holds under the mutex, so a later stop still waits for a callback a first stop left running.
    void stopThread(std::thread& thread, const std::function<void()>& whileLocked, const std::function<bool()>& idle);

    /// Makes the thread act as on an event-queue overflow, for tests.
    void requestOverflow();
};

}  // namespace inkvault
