#include "InkvaultApp/window/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <optional>

namespace inkvault {

QtMainExecutor::QtMainExecutor()
    : mainThread_(std::this_thread::get_id()), receiver_(std::make_unique<QObject>()) {
    timer_ = new QTimer(receiver_.get());
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, receiver_.get(), [this] { runDueTasks(); });
}

QtMainExecutor::~QtMainExecutor() {
    // The tasks still queued are dropped outside the lock; what their captures post while they go
    // (a model's destructor cancelling its tasks) is dropped at once. Deleting the receiver removes
    // its queued wake and its timer.
    ScheduledTaskState dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        std::swap(dropped, queue_);
    }
    dropped = ScheduledTaskState();
    receiver_.reset();
}

void QtMainExecutor::post(Task task) {
    postAfter(std::chrono::nanoseconds::zero(), std::move(task));
}

ScheduledTask QtMainExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    const auto due = ContinuousClock::now() + std::max(delay, std::chrono::nanoseconds::zero());
    ScheduledTask handle;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return handle;  // the task goes with this call, after the lock
        }
        handle = queue_.add(due, std::move(task));
    }
    requestWake();
    return handle;
}

bool QtMainExecutor::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

void QtMainExecutor::requestWake() {
    {
        std::lock_guard lock(mutex_);
        if (wakeRequested_) {
            return;
        }
        wakeRequested_ = true;
    }
    // A queued call is thread-safe and runs on the receiver's (the main) thread.
    QMetaObject::invokeMethod(
        receiver_.get(), [this] { runDueTasks(); }, Qt::QueuedConnection);
}

void QtMainExecutor::runDueTasks() {
    const auto turn = ContinuousClock::now();
    {
        std::lock_guard lock(mutex_);
        wakeRequested_ = false;  // posts from here on wake the loop again
    }
    for (;;) {
        std::optional<ScheduledTaskState::Entry> entry;
        {
            std::lock_guard lock(mutex_);
            entry = queue_.takeDue(turn);
        }
        if (!entry) {
            break;
        }
        ScheduledTaskState::run(*entry);
    }
    std::optional<ContinuousClock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        next = queue_.earliestDue();
    }
    if (!next) {
        timer_->stop();
        return;
    }
    const auto wait = std::max(*next - ContinuousClock::now(), ContinuousClock::duration::zero());
    // Round up so the timer never fires before the task is due; a timer that does finds nothing due
    // and sets itself again.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait);
    timer_->start(std::chrono::milliseconds(
        std::min<std::chrono::milliseconds::rep>(milliseconds.count(), std::numeric_limits<int>::max())));
}

}  // namespace inkvault
