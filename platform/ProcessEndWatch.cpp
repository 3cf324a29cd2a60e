/*
 * One thread sleeps in `poll` on an eventfd and on the pidfd of the process watched. `watch` and
 * `stop` change the shared state under `mutex_` and then write to the eventfd, which makes the
 * thread leave its `poll` and read that state afresh. The thread marks an end as seen under the
 * lock but calls `ended_` after releasing it, so the callback can itself call `watch` or
 * `hasEnded`.
 */
#include "platform/ProcessEndWatch.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace inkvault {
namespace {

/// A pidfd of the process `pid`; none when there is no such process or no pidfd.
FileDescriptor openPidDescriptor(std::int64_t pid) {
#ifdef SYS_pidfd_open
    // Checked before the cast: a larger value would be narrowed to the identifier of some other
    // process.
    if (pid >= 1 && pid <= std::numeric_limits<pid_t>::max()) {
        return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    }
#else
    (void)pid;
#endif
    return FileDescriptor();
}

/// Whether the descriptor is readable now (a pidfd: its process has ended).
bool readableNow(const FileDescriptor& descriptor) {
    pollfd entry{descriptor.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

ProcessEndWatch::ProcessEndWatch(Ended ended)
    : ended_(std::move(ended)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.isOpen()) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make the wake-up of a process end watch");
    }
    thread_ = std::thread([this] { run(); });
}

ProcessEndWatch::~ProcessEndWatch() {
    stop();
}

void ProcessEndWatch::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    // Joined already when the destructor follows an explicit `stop`.
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ProcessEndWatch::watch(std::optional<std::int64_t> pid) {
    FileDescriptor descriptor = pid ? openPidDescriptor(*pid) : FileDescriptor();
    const bool watched = descriptor.isOpen();
    {
        const std::lock_guard lock(mutex_);
        // The thread's poll keeps the file it waits on until it wakes, whatever becomes of the number.
        pidDescriptor_ = std::move(descriptor);
        pid_ = watched ? pid : std::nullopt;
        endSeen_ = false;
        ++generation_;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    return watched;
}

std::optional<bool> ProcessEndWatch::hasEnded(std::int64_t pid) const {
    const std::lock_guard lock(mutex_);
    // An empty `pid_` equals no number, so this also answers nothing while no process is watched.
    if (pid_ != pid) {
        return std::nullopt;
    }
    // Asking the pidfd directly can give true before the thread has called `ended_`.
    return endSeen_ || readableNow(pidDescriptor_);
}

void ProcessEndWatch::run() {
    for (;;) {
        int descriptor = -1;
        std::uint64_t generation = 0;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // A pidfd stays readable after the end, so polling it again would return at once, over
            // and over. Once the end is seen, only the wake-up is waited on.
            if (!endSeen_) {
                descriptor = pidDescriptor_.get();
            }
            generation = generation_;
        }
        pollfd entries[2] = {{wake_.get(), POLLIN, 0}, {descriptor, POLLIN, 0}};
        if (::poll(entries, descriptor >= 0 ? 2 : 1, -1) < 0) {
            continue;  // a signal: look again
        }
        if ((entries[0].revents & POLLIN) != 0) {
            // Reading sets the eventfd's counter back to zero, so one read settles several writes;
            // left unread, it would keep every later `poll` from sleeping.
            std::uint64_t count = 0;
            (void)::read(wake_.get(), &count, sizeof count);
            continue;  // the process watched changed, or the watch stops
        }
        if (descriptor < 0 || (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        std::optional<std::int64_t> ended;
        {
            const std::lock_guard lock(mutex_);
            // `watch` may have replaced the process since the state was copied: with 4 copied and
            // 5 found here, the wake-up concerns the earlier process and is dropped.
            if (generation == generation_ && !endSeen_ && !stopping_) {
                endSeen_ = true;
                ended = pid_;
            }
        }
        if (ended) {
            ended_(*ended);
        }
    }
}

}  // namespace inkvault
