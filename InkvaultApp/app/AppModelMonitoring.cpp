/*
 * Switches monitoring on or off as a coroutine that publishes the expected state first, stores the
 * switch on the background executor and then refreshes from the store. The transition state is set
 * before the first suspension and returns to idle on both success and failure; other members read
 * it to show starting or stopping. Enabling starts the broker heartbeat before the helper, while
 * disabling stops the heartbeat before anything is stored. Each transition that gets past the
 * opening checks is logged at its start and at its end.
 */
#include <unistd.h>

#include "InkvaultApp/app/AppModel.hpp"

namespace inkvault {

MainTask<> AppModel::setMonitoringEnabled(bool enabled) {
    userActionStarted();
    // Only enabling needs the app bundle; switching off stays possible from a development build.
    if (enabled && !isRunningFromAppBundle()) {
        lastErrorMessage.set(std::string(developmentBuildMessage));
        co_return;
    }
    const auto target = enabled ? MonitoringTransitionState::enabling : MonitoringTransitionState::disabling;
    // A repeated request in the same direction is dropped while the first is still running.
    // Without this, a double click would run the whole sequence twice.
    if (monitoringTransitionState() == target) {
        co_return;
    }
    monitoringTransitionState.set(target);
    co_await logMonitoringTransition("started", enabled, std::nullopt);

    // The window shows the new state at once, before the framework has answered.
    if (enabled) {
        auto switched = settings();
        switched.monitoringEnabled = true;
        settings.set(std::move(switched));
        auto state = serviceState();
        state.aggregateStatus = AggregateMonitoringStatus::uncertain;
        state.lastStartupResult = "Monitoring enable is in progress.";
        serviceState.set(std::move(state));
        // The helper may be launched at once.
        brokerRuntime_.allowImmediateHelperLaunch();
    } else {
        // The broker lets go of its lock before the switch is stored.
        co_await brokerRuntime_.stopBrokerHeartbeatAndWait("Monitoring is being disabled.");
        // Settings and service state are read after the wait, so changes published while this
        // coroutine was suspended are not overwritten by an older copy.
        auto switched = settings();
        switched.monitoringEnabled = false;
        settings.set(std::move(switched));
        auto state = serviceState();
        state.aggregateStatus = AggregateMonitoringStatus::paused;
        state.brokerMode = BrokerMode::inactive;
        // Clearing the broker's identity and heartbeat keeps hasActiveMonitoringRuntime from
        // taking the stopped broker for a live one once the transition is idle.
        state.brokerPID.reset();
        state.brokerInstanceID.reset();
        state.brokerLastHeartbeatAt.reset();
        serviceState.set(std::move(state));
    }

    // The task holds its own reference to the core and a copy of the flag, so it does not touch
    // the model from the background thread.
    auto store = [core = core_, enabled] { core->service->setMonitoringEnabled(enabled); };
    auto stored = co_await onBackground(store);
    if (!stored) {
        const auto error = stored.errorDescription();
        // Enabling was shown before it was stored, so a failure has to take back both the switch
        // and the status, and the error becomes the startup result.
        if (enabled) {
            auto reverted = settings();
            reverted.monitoringEnabled = false;
            settings.set(std::move(reverted));
            auto state = serviceState();
            state.aggregateStatus = AggregateMonitoringStatus::paused;
            state.lastStartupResult = error;
            serviceState.set(std::move(state));
        }
        monitoringTransitionState.set(MonitoringTransitionState::idle);
        lastErrorMessage.set(error);
        co_await logMonitoringTransition("failed", enabled, error);
        co_return;
    }

    bannerMessage.set(enabled ? "Monitoring enabled." : "Monitoring paused.");
    // The transition state is still set during this refresh, so an enabling source keeps showing
    // as starting until the broker has had its first heartbeat.
    co_await refresh(false);
    if (enabled) {
        co_await startBrokerHeartbeatNow();
        pendingInitialWordSetup.set(false);
        awaitingInitialMonitoringEnable.set(false);
        monitoringTransitionState.set(MonitoringTransitionState::idle);
        brokerRuntime_.ensureHelperRunning(true);
        // Replaces the broker values that startBrokerHeartbeatNow filled in by hand with what the
        // refresh reads.
        co_await refresh(true);
    } else {
        monitoringTransitionState.set(MonitoringTransitionState::idle);
    }
    co_await logMonitoringTransition("finished", enabled, std::nullopt);
}

MainTask<> AppModel::startBrokerHeartbeatNow() {
    // Checked again because the refresh before this call may have published different settings.
    if (!settings().monitoringEnabled || !isRunningFromAppBundle()) {
        co_return;
    }
    brokerRuntime_.startBrokerHeartbeat(true);
    co_await brokerRuntime_.brokerHeartbeatTick();
    // Shown until the next refresh publishes what the store holds.
    auto state = serviceState();
    state.brokerLastHeartbeatAt = now();
    // The broker runs inside this process, so its identifier is the application's own.
    state.brokerPID = static_cast<std::int64_t>(::getpid());
    state.brokerInstanceID = brokerRuntime_.brokerInstanceID();
    state.brokerMode = brokerRuntime_.brokerPresentationMode();
    serviceState.set(std::move(state));
}

// The transition state is read when this runs, so the caller's order matters: a start is logged
// with the new state, a failure or finish after the return to idle.
MainTask<> AppModel::logMonitoringTransition(std::string phase, bool enabled,
                                             std::optional<std::string> error) {
    EventLog::LogDetails details{
        {"target_state", enabled ? "enabled" : "disabled"},
        {"phase", phase},
        {"transition_state", std::string(rawValue(monitoringTransitionState()))},
    };
    if (error) {
        details.emplace("error", *error);
    }
    // Failed and finished share one event name; the phase detail, the severity and the error entry
    // tell them apart.
    co_await appendLog(
        phase == "started" ? "monitoring_transition_started" : "monitoring_transition_finished",
        error ? HealthSeverity::error : HealthSeverity::info, "Monitoring transition updated.",
        std::move(details));
}

}  // namespace inkvault
