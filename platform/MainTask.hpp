#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/Errors.hpp"
#include "platform/Executor.hpp"
#include "platform/MainExecutor.hpp"

namespace inkvault {

/// What a piece of background work gave back: its value, or the exception it threw.
template <class T>
class Outcome {
  public:
    static Outcome success(T value) { return Outcome(std::move(value)); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

    explicit operator bool() const { return std::holds_alternative<T>(content_); }
    T& value() & { return std::get<T>(content_); }
    T&& value() && { return std::get<T>(std::move(content_)); }
    const T& value() const& { return std::get<T>(content_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    /// The exception, or none for a success.
    std::exception_ptr error() const {
        const auto* error = std::get_if<std::exception_ptr>(&content_);
        return error ? *error : nullptr;
    }
    /// The failure's user-facing text.
    std::string errorDescription() const { return localizedDescription(error()); }

  private:
    explicit Outcome(T value) : content_(std::move(value)) {}
    explicit Outcome(std::exception_ptr error) : content_(std::move(error)) {}
    std::variant<T, std::exception_ptr> content_;
};

template <>
class Outcome<void> {
  public:
    static Outcome success() { return Outcome(nullptr); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

    explicit operator bool() const { return error_ == nullptr; }
    std::exception_ptr error() const { return error_; }
    std::string errorDescription() const { return localizedDescription(error_); }

  private:
    explicit Outcome(std::exception_ptr error) : error_(std::move(error)) {}
    std::exception_ptr error_;
};

/// Runs `work` and keeps what it gives or throws.
template <class F>
auto captureOutcome(F& work) -> Outcome<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            work();
            return Outcome<void>::success();
        } else {
            return Outcome<R>::success(work());
        }
    } catch (...) {
        return Outcome<R>::failure(std::current_exception());
    }
}

/// A started task that can be asked to stop. Copies refer to the same task; cancelling asks its
/// `std::stop_token` to stop, which a task notices at its next check or sleep.
class TaskHandle {
  public:
    explicit TaskHandle(std::stop_source source) : source_(std::move(source)) {}

    void cancel() const { source_.request_stop(); }
    bool isCancelled() const { return source_.stop_requested(); }
    bool operator==(const TaskHandle& other) const { return source_ == other.source_; }

  private:
    std::stop_source source_;
};

template <class T = void>
class MainTask;

namespace main_task {

/// What a root task shares with every task it awaits: where it runs, what it belongs to and what
/// asks it to stop.
struct RootState {
    MainExecutor* mainExecutor = nullptr;
    Executor* backgroundExecutor = nullptr;
    /// The object the task works on; a task never resumes once it is gone.
    std::weak_ptr<const void> owner;
    std::stop_token stopToken;
    std::coroutine_handle<> rootFrame;
};

/// The one way a suspended task goes on: `resume()` on the main thread continues it while its
/// owner exists (holding the owner for that stretch) and otherwise ends the whole task. A resumption
/// that is dropped without ever being used (an executor went away with it) also ends the task, so
/// no task frame is ever left behind.
class Resumption {
  public:
    Resumption(std::shared_ptr<RootState> root, std::coroutine_handle<> suspended)
        : root_(std::move(root)), suspended_(suspended) {}
    ~Resumption() {
        if (!used_.exchange(true)) {
            root_->rootFrame.destroy();
        }
    }
    Resumption(const Resumption&) = delete;
    Resumption& operator=(const Resumption&) = delete;

    void resume() {
        if (used_.exchange(true)) {
            return;
        }
        if (const auto owner = root_->owner.lock()) {
            suspended_.resume();
        } else {
            root_->rootFrame.destroy();
        }
    }

    /// Continues the task through the main executor.
    static void post(const std::shared_ptr<Resumption>& resumption) {
        resumption->root_->mainExecutor->post([resumption] { resumption->resume(); });
    }

  private:
    std::shared_ptr<RootState> root_;
    std::coroutine_handle<> suspended_;
    std::atomic<bool> used_ = false;
};

struct PromiseBase {
    std::shared_ptr<RootState> root;
    /// The awaiting task; none for a root task, which ends its own frame.
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> frame) noexcept {
            auto& promise = frame.promise();
            if (promise.continuation) {
                return promise.continuation;
            }
            if (promise.exception) {
                // A root task's body must handle its own failures: one that escapes is a bug.
                std::rethrow_exception(promise.exception);
            }
            frame.destroy();
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    MainTask<T> get_return_object();
    template <class U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
};

template <>
struct Promise<void> : PromiseBase {
    MainTask<void> get_return_object();
    void return_void() noexcept {}
};

/// Awaiting it gives the stop token of the root task that is running.
struct StopTokenAwaiter {
    std::stop_token token;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> frame) noexcept {
        token = frame.promise().root->stopToken;
        return false;
    }
    std::stop_token await_resume() noexcept { return std::move(token); }
};

template <class F>
class BackgroundAwaiter {
  public:
    using Result = std::invoke_result_t<F&>;

    explicit BackgroundAwaiter(F work) : work_(std::move(work)) {}

    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> frame) {
        auto root = frame.promise().root;
        auto resumption = std::make_shared<Resumption>(root, frame);
        slot_ = std::make_shared<std::optional<Outcome<Result>>>();
        root->backgroundExecutor->post(
            [work = std::move(work_), slot = slot_, resumption = std::move(resumption)]() mutable {
                slot->emplace(captureOutcome(work));
                Resumption::post(resumption);
            });
    }
    Outcome<Result> await_resume() { return std::move(**slot_); }

  private:
    F work_;
    std::shared_ptr<std::optional<Outcome<Result>>> slot_;
};

class SleepAwaiter {
  public:
    explicit SleepAwaiter(std::chrono::nanoseconds duration) : duration_(duration) {}

    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> frame) {
        const auto& root = frame.promise().root;
        suspend(root, frame);
    }
    void await_resume() const noexcept {}

  private:
    void suspend(const std::shared_ptr<RootState>& root, std::coroutine_handle<> frame);

    std::chrono::nanoseconds duration_;
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace main_task

/// A task on a front end's main executor, written as a coroutine. It runs on the main thread and
/// suspends only where it says so: at `co_await onBackground(work)` (the work runs on the
/// background executor and the task resumes on the main executor with its `Outcome`), at
/// `co_await sleepFor(duration)` (a timer of the main executor that a stop request ends early) and
/// at `co_await` of another `MainTask`, which runs as part of it. A task starts only when another
/// awaits it or `spawnMainTask` starts it as a root task.
///
/// Every root task belongs to an owner (the application model) that it holds only weakly: before
/// each resumption the owner is locked for the stretch until the next suspension, and when the
/// owner is gone the whole task ends there, its frames destroyed without running any more of it.
template <class T>
class [[nodiscard]] MainTask {
  public:
    using promise_type = main_task::Promise<T>;

    explicit MainTask(std::coroutine_handle<promise_type> frame) : frame_(frame) {}
    MainTask(MainTask&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    MainTask& operator=(MainTask&&) = delete;
    ~MainTask() {
        if (frame_) {
            frame_.destroy();
        }
    }

    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
        frame_.promise().root = awaiting.promise().root;
        frame_.promise().continuation = awaiting;
        return frame_;
    }
    T await_resume() {
        if (frame_.promise().exception) {
            std::rethrow_exception(frame_.promise().exception);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*frame_.promise().value);
        }
    }

    /// Gives up the frame (to `spawnMainTask`).
    std::coroutine_handle<promise_type> release() { return std::exchange(frame_, {}); }

  private:
    std::coroutine_handle<promise_type> frame_;
};

template <class T>
MainTask<T> main_task::Promise<T>::get_return_object() {
    return MainTask<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline MainTask<void> main_task::Promise<void>::get_return_object() {
    return MainTask<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

/// Starts `task` as a root task: it begins when the main executor next runs its tasks, runs
/// background work on `backgroundExecutor`, and ends without resuming once `owner` is gone. The
/// handle's cancellation reaches the task as its stop token. Both executors must outlive the task's
/// work, and the main executor must outlive the background executor's queued work.
TaskHandle spawnMainTask(MainExecutor& mainExecutor, Executor& backgroundExecutor,
                         std::weak_ptr<const void> owner, MainTask<void> task);

/// Runs `work` on the background executor; the task resumes on the main executor with what it gave
/// or threw. `work` must not touch the owner: give it copies and shared services.
///
/// `work` is a named callable, moved from: g++ 12 destroys the captures of a lambda written inside
/// a `co_await` expression twice, so a lambda is declared first and then handed over,
///
///     auto read = [services] { return services->listSources(); };
///     auto sources = co_await onBackground(read);
template <class F>
main_task::BackgroundAwaiter<F> onBackground(F& work) {
    return main_task::BackgroundAwaiter<F>(std::move(work));
}

/// Sleeps on the main executor's clock; a stop request of the root task ends the sleep early. A
/// sleep never fails: check the stop token after it when that matters.
inline main_task::SleepAwaiter sleepFor(std::chrono::nanoseconds duration) {
    return main_task::SleepAwaiter(duration);
}

/// The stop token of the root task that awaits it.
inline main_task::StopTokenAwaiter currentStopToken() {
    return {};
}

/// Values delivered from any thread, taken one at a time by a task on the main executor: the
/// sequence of notifications a long-running observer task waits on. `next()` gives the oldest value
/// not taken yet, waiting for one when there is none; it gives none once the awaiting root task is
/// asked to stop.
template <class T>
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue<T>> {
  public:
    /// Any thread.
    void push(T value) {
        std::shared_ptr<main_task::Resumption> waiter;
        {
            std::lock_guard lock(mutex_);
            values_.push_back(std::move(value));
            waiter = std::move(waiter_);
        }
        if (waiter) {
            main_task::Resumption::post(waiter);
        }
    }

    class NextAwaiter {
      public:
        explicit NextAwaiter(std::shared_ptr<NotificationQueue> queue) : queue_(std::move(queue)) {}

        bool await_ready() const noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> frame) {
            const auto& root = frame.promise().root;
            stopToken_ = root->stopToken;
            if (stopToken_.stop_requested()) {
                return false;
            }
            {
                std::lock_guard lock(queue_->mutex_);
                if (!queue_->values_.empty()) {
                    return false;
                }
                queue_->waiter_ = std::make_shared<main_task::Resumption>(root, frame);
            }
            // Moves the waiter out, so that an executor dropping it ends the task.
            onStop_.emplace(root->stopToken, [weakQueue = std::weak_ptr(queue_)] {
                if (const auto queue = weakQueue.lock()) {
                    std::shared_ptr<main_task::Resumption> waiter;
                    {
                        std::lock_guard lock(queue->mutex_);
                        waiter = std::move(queue->waiter_);
                    }
                    if (waiter) {
                        main_task::Resumption::post(waiter);
                    }
                }
            });
            return true;
        }
        std::optional<T> await_resume() {
            std::lock_guard lock(queue_->mutex_);
            if (stopToken_.stop_requested() || queue_->values_.empty()) {
                return std::nullopt;
            }
            T value = std::move(queue_->values_.front());
            queue_->values_.pop_front();
            return value;
        }

      private:
        std::shared_ptr<NotificationQueue> queue_;
        std::stop_token stopToken_;
        std::optional<std::stop_callback<std::function<void()>>> onStop_;
    };

    /// Awaited on the main executor by one task at a time.
    NextAwaiter next() { return NextAwaiter(this->shared_from_this()); }

  private:
    std::mutex mutex_;
    std::deque<T> values_;
    std::shared_ptr<main_task::Resumption> waiter_;
};

}  // namespace inkvault
