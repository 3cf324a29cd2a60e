#include <chrono>

#include "InkvaultApp/app/AppModel.hpp"

namespace inkvault {

namespace {

constexpr auto firstRefreshAfterWake = std::chrono::seconds(5);
constexpr auto secondRefreshAfterWake = std::chrono::seconds(10);

/// A queue fed with the source's notifications of one kind for as long as the subscription lasts.
std::pair<std::shared_ptr<NotificationQueue<PowerEvent>>, std::shared_ptr<PowerEventSource::Subscription>>
subscribe(PowerEventSource& source, PowerEvent event) {
    auto queue = std::make_shared<NotificationQueue<PowerEvent>>();
    auto subscription = source.subscribe(event, [weakQueue = std::weak_ptr(queue), event] {
        if (const auto target = weakQueue.lock()) {
            target->push(event);
        }
    });
    return {std::move(queue), std::move(subscription)};
}

}  // namespace

void AppModel::startPowerObservers() {
    if (!workspacePowerNotificationTasks_.empty()) {
        return;
    }
    // One observer per notification, the sleep observer first. Each subscribes here, before its task
    // first runs, so that no notification is missed meanwhile.
    for (const auto event : {PowerEvent::willSleep, PowerEvent::didWake}) {
        auto [notifications, subscription] = subscribe(environment_.powerEvents, event);
        workspacePowerNotificationTasks_.push_back(
            startTask(observePowerEvents(std::move(notifications), std::move(subscription))));
    }
}

MainTask<> AppModel::observePowerEvents(
    std::shared_ptr<NotificationQueue<PowerEvent>> notifications,
    [[maybe_unused]] std::shared_ptr<PowerEventSource::Subscription> subscription) {
    // Notifications are handled one after the other: a wake's refresh ends before the next one is taken.
    for (;;) {
        const auto notification = co_await notifications->next();
        if (!notification) {
            break;
        }
        if (*notification == PowerEvent::willSleep) {
            co_await appendLog("workspace_power", HealthSeverity::info,
                               "Mac is going to sleep; Quillstash will recheck monitoring after wake.");
            continue;
        }
        co_await appendLog("workspace_power", HealthSeverity::info,
                           "Mac woke from sleep; Quillstash is refreshing monitoring state.");
        co_await refresh(true);
        startTask(refreshAfterWake());
    }
}

MainTask<> AppModel::refreshAfterWake() {
    co_await sleepFor(firstRefreshAfterWake);
    co_await refresh(true);
    co_await sleepFor(secondRefreshAfterWake);
    co_await refresh(true);
}

}  // namespace inkvault
