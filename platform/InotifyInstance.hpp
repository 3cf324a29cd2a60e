#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace inkvault
