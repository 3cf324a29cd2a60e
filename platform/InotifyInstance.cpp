/*
 * Wraps a kernel inotify queue and an eventfd so that one thread can sleep until folders change or
 * another thread wants it. The watcher's thread alternates between wait and readEvents, while wake
 * writes to the eventfd and so ends the wait from outside. InotifyWatcherState puts the
 * cross-thread flags under one mutex: a stop or an overflow request sets its flag first and wakes
 * the thread afterwards.
 */
#include "platform/InotifyInstance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace inkvault {

std::unique_ptr<InotifyInstance> InotifyInstance::open(InotifyAddWatchFunction addWatch) {
    const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
        return nullptr;
    }
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        const int saved = errno;
        ::close(inotifyFd);
        // The close above may overwrite errno, and callers read it to learn why opening failed, so
        // the eventfd error is put back.
        errno = saved;
        return nullptr;
    }
    if (!addWatch) {
        addWatch = [](int fd, const char* path, std::uint32_t mask) {
            return ::inotify_add_watch(fd, path, mask);
        };
    }
    return std::unique_ptr<InotifyInstance>(new InotifyInstance(inotifyFd, wakeFd, std::move(addWatch)));
}

InotifyInstance::InotifyInstance(int inotifyFd, int wakeFd, InotifyAddWatchFunction addWatch)
    : inotifyFd_(inotifyFd), wakeFd_(wakeFd), addWatch_(std::move(addWatch)) {}

InotifyInstance::~InotifyInstance() {
    ::close(wakeFd_);
    ::close(inotifyFd_);
}

int InotifyInstance::addWatch(const std::string& path, std::uint32_t mask) {
    return addWatch_(inotifyFd_, path.c_str(), mask);
}

void InotifyInstance::removeWatch(int wd) {
    // EINVAL means the kernel already dropped the watch (its folder is gone): nothing to do.
    ::inotify_rm_watch(inotifyFd_, wd);
}

bool InotifyInstance::wait(std::optional<std::chrono::steady_clock::duration> timeout) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int timeoutMilliseconds = -1;
    if (timeout) {
        // Rounding up keeps the thread from waking just before its deadline and spinning: 1.2 ms
        // becomes 2. A deadline already past gives 0, and anything over a minute is cut to 60000,
        // so a false result does not prove that the whole timeout has passed.
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
        timeoutMilliseconds = static_cast<int>(std::clamp<long long>(milliseconds, 0, 60'000));
    }
    int ready = 0;
    do {
        ready = ::poll(fds, 2, timeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        // Reading an eventfd resets its counter to zero, so several wakes since the last wait
        // count as one.
        [[maybe_unused]] const auto ignored = ::read(wakeFd_, &count, sizeof count);
        return true;
    }
    return false;
}

void InotifyInstance::readEvents(const std::function<void(const Event&)>& onEvent) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
        if (length <= 0) {
            return;  // EAGAIN: nothing more is ready
        }
        for (ssize_t offset = 0; offset < length;) {
            inotify_event header;
            std::memcpy(&header, buffer + offset, sizeof header);
            const char* name = buffer + offset + sizeof header;
            // The name is padded with NULs up to `len`.
            const std::string_view nameView(name, header.len == 0 ? 0 : ::strnlen(name, header.len));
            onEvent(Event{header.wd, header.mask, nameView});
            // Step by the padded length, not by the name's: a 16-byte header with len 16 moves the
            // offset by 32 even if the name has five characters.
            offset += static_cast<ssize_t>(sizeof header + header.len);
        }
    }
}

void InotifyInstance::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wakeFd_, &one, sizeof one);
}

bool InotifyWatcherState::open(InotifyAddWatchFunction addWatch, InotifyProblemHandler handler) {
    problemHandler = std::move(handler);
    instance = InotifyInstance::open(std::move(addWatch));
    if (!instance) {
        // InotifyInstance::open leaves errno set on failure, so it is read here before other calls
        // can change it.
        report({InotifyProblem::Kind::instanceUnavailable, {}, errno});
        return false;
    }
    return true;
}

void InotifyWatcherState::report(const InotifyProblem& problem) const {
    if (problemHandler) {
        problemHandler(problem);
    }
}

void InotifyWatcherState::startThread(std::thread& thread, std::function<void()> run) {
    thread = std::thread(std::move(run));
    threadID = thread.get_id();
}

void InotifyWatcherState::stopThread(std::thread& thread, const std::function<void()>& whileLocked,
                                     const std::function<bool()>& idle) {
    const bool onThread = onWatcherThread();
    bool first = false;
    {
        std::lock_guard lock(mutex);
        // The exchange lets exactly one caller wake and end the thread; later callers skip to the
        // wait at the end.
        first = !std::exchange(stopped, true);
        if (first && whileLocked) {
            whileLocked();
        }
    }
    if (first) {
        instance->wake();
        if (thread.joinable()) {
            if (onThread) {
                // A thread cannot join itself, so a stop from inside a callback lets it run out on
                // its own.
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
    // On the watcher's thread this wait would be for the very callback that is calling, and would
    // never end.
    if (!onThread) {
        std::unique_lock lock(mutex);
        deliveryEnded.wait(lock, idle);
    }
}

void InotifyWatcherState::requestOverflow() {
    {
        std::lock_guard lock(mutex);
        // Set before the wake, so the woken thread finds the request.
        overflowRequested = true;
    }
    instance->wake();
}

}  // namespace inkvault
