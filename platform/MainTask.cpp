#include "platform/MainTask.hpp"

namespace inkvault {

namespace main_task {

void SleepAwaiter::suspend(const std::shared_ptr<RootState>& root, std::coroutine_handle<> frame) {
    // Only the timer and the stop request hold the resumption, so an executor that drops both ends
    // the task instead of leaving its frame behind.
    auto resumption = std::make_shared<Resumption>(root, frame);
    const auto timer = root->mainExecutor->postAfter(duration_, [resumption] { resumption->resume(); });
    onStop_.emplace(root->stopToken, [timer, weakResumption = std::weak_ptr(resumption)] {
        timer.cancel();
        if (const auto early = weakResumption.lock()) {
            Resumption::post(early);
        }
    });
}

}  // namespace main_task

TaskHandle spawnMainTask(MainExecutor& mainExecutor, Executor& backgroundExecutor,
                         std::weak_ptr<const void> owner, MainTask<void> task) {
    std::stop_source stopSource;
    const auto frame = task.release();
    auto root = std::make_shared<main_task::RootState>();
    root->mainExecutor = &mainExecutor;
    root->backgroundExecutor = &backgroundExecutor;
    root->owner = std::move(owner);
    root->stopToken = stopSource.get_token();
    root->rootFrame = frame;
    frame.promise().root = root;
    main_task::Resumption::post(std::make_shared<main_task::Resumption>(std::move(root), frame));
    return TaskHandle(std::move(stopSource));
}

}  // namespace inkvault
