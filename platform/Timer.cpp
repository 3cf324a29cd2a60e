#include "platform/Timer.hpp"

#include <cstdlib>

namespace inkvault {

/// One wait: its task goes to its executor once, from the timer when it is due or from the stop
/// callback when a stop comes first, whichever claims it.
struct Timer::Wait {
    struct OnStop {
        Wait* wait;
        void operator()() const { wait->post(); }
    };

    Wait(Timer& owner, Executor& target, Executor::Task work)
        : timer(owner), executor(target), task(std::move(work)) {}

    void post() {
        if (!posted.exchange(true)) {
            --timer.pending_;
            executor.post(std::move(task));
        }
    }

    Timer& timer;
    Executor& executor;
    Executor::Task task;
    std::atomic<bool> posted = false;
    // Last, so it is deregistered first: a stop callback running on another thread is waited for
    // while the members it uses still exist.
    std::optional<std::stop_callback<OnStop>> onStop;
};

void Timer::postAfter(std::chrono::nanoseconds delay, std::stop_token stopToken, Executor& executor,
                      Executor::Task task) {
    if (delay <= std::chrono::nanoseconds::zero() || stopToken.stop_requested()) {
        executor.post(std::move(task));
        return;
    }
    const auto due = now() + delay;
    ++pending_;
    auto wait = std::make_shared<Wait>(*this, executor, std::move(task));
    // Registered outside the lock: a stop requested meanwhile posts the task right here.
    wait->onStop.emplace(std::move(stopToken), Wait::OnStop{wait.get()});
    if (wait->posted.load()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        waits_.emplace(std::pair(due, nextSequence_++), std::move(wait));
    }
    waitAdded();
}

void Timer::postDue(ContinuousClock::time_point time) {
    std::vector<std::shared_ptr<Wait>> due;
    {
        std::lock_guard lock(mutex_);
        while (!waits_.empty() && waits_.begin()->first.first <= time) {
            due.push_back(std::move(waits_.extract(waits_.begin()).mapped()));
        }
    }
    // Outside the lock: an executor may run a task at once, and the task may wait again; and
    // releasing a wait waits for its stop callback when that runs on another thread.
    for (const auto& wait : due) {
        wait->post();
    }
}

std::optional<ContinuousClock::time_point> Timer::earliestDue() {
    std::vector<std::shared_ptr<Wait>> posted;  // released after the lock, as in `postDue`
    std::lock_guard lock(mutex_);
    while (!waits_.empty() && waits_.begin()->second->posted.load()) {
        posted.push_back(std::move(waits_.extract(waits_.begin()).mapped()));
    }
    if (waits_.empty()) {
        return std::nullopt;
    }
    return waits_.begin()->first.first;
}

SystemTimer::SystemTimer() = default;

SystemTimer::~SystemTimer() {
    stop();
}

void SystemTimer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

SystemTimer& SystemTimer::shared() {
    // Its waits mostly post to the shared pool, and the services take the two as default
    // arguments, in an order the language leaves open. The pool is made before the thread's end is
    // registered with `atexit`, so that at exit the thread ends first and the pool is destroyed
    // after it; the pool's last tasks may still wait on the timer, which is therefore never
    // destroyed.
    static SystemTimer* const timer = [] {
        (void)ThreadPoolExecutor::shared();
        auto* made = new SystemTimer;
        std::atexit([] { shared().stop(); });
        return made;
    }();
    return *timer;
}

void SystemTimer::waitAdded() {
    {
        std::lock_guard lock(mutex_);
        added_ = true;
        // The first wait starts the thread: a process that never waits neither makes nor joins it.
        if (!thread_.joinable() && !stopping_) {
            thread_ = std::thread([this] { run(); });
        }
    }
    changed_.notify_one();
}

void SystemTimer::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        added_ = false;
        lock.unlock();
        postDue(now());
        const auto due = earliestDue();
        lock.lock();
        // A wait added since `earliestDue` set `added_`, so it cannot be slept through.
        const auto woken = [this] { return stopping_ || added_; };
        if (!due) {
            changed_.wait(lock, woken);
        } else {
            changed_.wait_for(lock, *due - now(), woken);
        }
    }
}

ManualTimer::ManualTimer() : now_(ContinuousClock::time_point(std::chrono::hours(1))) {}

ContinuousClock::time_point ManualTimer::now() const {
    std::lock_guard lock(timeMutex_);
    return now_;
}

void ManualTimer::advance(std::chrono::nanoseconds duration) {
    const auto end = now() + duration;
    for (;;) {
        const auto due = earliestDue();
        if (!due || *due > end) {
            break;
        }
        {
            std::lock_guard lock(timeMutex_);
            now_ = std::max(now_, *due);
        }
        postDue(*due);
    }
    std::lock_guard lock(timeMutex_);
    now_ = end;
}

std::optional<std::chrono::nanoseconds> ManualTimer::advanceToNextWait() {
    const auto due = earliestDue();
    if (!due) {
        return std::nullopt;
    }
    const auto moved = std::max(*due - now(), std::chrono::nanoseconds::zero());
    advance(moved);
    return moved;
}

}  // namespace inkvault
