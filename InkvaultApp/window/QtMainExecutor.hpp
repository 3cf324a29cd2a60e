#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/MainExecutor.hpp"

class QObject;
class QTimer;

namespace inkvault {

/// The window's main executor: the Qt event loop of the application's main thread.
///
/// Tasks and timers are kept in our own queue under our own lock, so what a task captures is handed
/// from the posting thread to the main thread through a lock every sanitizer sees; Qt only wakes the
/// loop (one queued call for any number of posts) and times the earliest timer. Each wake runs the
/// tasks that were due when it began, in due-then-posting order; what they post runs at a later turn
/// of the loop, so painting and input are served in between.
///
/// A modal dialog opened by a task runs a nested event loop, and the executor's tasks and timers keep
/// running in it (a broker heartbeat must not stop while a folder panel is open), as the desktop's own
/// main queue does.
///
/// Make it on the main thread after the `QApplication`; it must outlive every task handed to it and
/// be destroyed on the main thread before the `QApplication`. Tasks still queued then are dropped,
/// and so is what is posted while they go.
class QtMainExecutor final : public MainExecutor {
  public:
    QtMainExecutor();
    ~QtMainExecutor() override;

    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(Task task) override;
    ScheduledTask postAfter(std::chrono::nanoseconds delay, Task task) override;
    ContinuousClock::time_point now() const override { return ContinuousClock::now(); }
    bool isMainThread() const override;

  private:
    /// Runs on the main thread: the tasks due now, then the timer set for the next one.
    void runDueTasks();
    void requestWake();

    std::thread::id mainThread_;
    std::unique_ptr<QObject> receiver_;
    QTimer* timer_ = nullptr;  // owned by receiver_

    mutable std::mutex mutex_;
    ScheduledTaskState queue_;
    bool wakeRequested_ = false;
    bool closed_ = false;
};

}  // namespace inkvault
