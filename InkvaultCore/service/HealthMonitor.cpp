/*
 * Combines settings, recovery sources and heartbeats into one monitoring status. Both public
 * readers go through `evaluatedState`, which loads the three repositories and passes the values to
 * `evaluateStatus`; one then stores the result, the other only returns it. The decision runs as a
 * chain of early returns, where paused comes before trouble with the sources, and that before
 * stale heartbeats. The mutex is taken in the public readers and not in the helpers they call,
 * because it is not recursive.
 */
#include "InkvaultCore/service/HealthMonitor.hpp"

#include <algorithm>
#include <utility>

namespace inkvault {

HealthMonitor::HealthMonitor(AppSettingsRepository appSettingsRepository,
                             RecoverySourceRepository recoverySourceRepository,
                             ServiceStateRepository serviceStateRepository, const Clock& clock)
    : appSettingsRepository_(std::move(appSettingsRepository)),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      serviceStateRepository_(std::move(serviceStateRepository)),
      clock_(clock) {}

ServiceState HealthMonitor::refreshAggregateStatus(Seconds maxHeartbeatAge, Seconds helperHeartbeatMaxAge) {
    std::lock_guard lock(mutex_);
    const ServiceState evaluated = evaluatedState(std::nullopt, maxHeartbeatAge, helperHeartbeatMaxAge);
    serviceStateRepository_.updateStatus(evaluated.aggregateStatus, std::nullopt);
    // Loaded again after the update rather than returning `evaluated`, whose other fields may be
    // older than what other processes have written since.
    return serviceStateRepository_.load();
}

ServiceState HealthMonitor::currentServiceState(
    const std::optional<HelperRegistrationState>& helperRegistrationStateOverride, Seconds maxHeartbeatAge,
    Seconds helperHeartbeatMaxAge, RolesCountedPresent countedPresent) {
    std::lock_guard lock(mutex_);
    return evaluatedState(helperRegistrationStateOverride, maxHeartbeatAge, helperHeartbeatMaxAge,
                          countedPresent);
}

ServiceState HealthMonitor::evaluatedState(
    const std::optional<HelperRegistrationState>& helperRegistrationStateOverride, Seconds maxHeartbeatAge,
    Seconds helperHeartbeatMaxAge, RolesCountedPresent countedPresent) const {
    const AppSettings settings = appSettingsRepository_.load();
    const std::vector<RecoverySource> sources = recoverySourceRepository_.listSources();
    ServiceState state = serviceStateRepository_.load();
    if (helperRegistrationStateOverride) {
        state.helperRegistrationState = *helperRegistrationStateOverride;
    }
    // Heartbeats assumed for roles counted as present go into this copy alone. The returned
    // `state` takes over the status judged from it but keeps its stored heartbeat times, so a
    // caller never sees an invented one.
    ServiceState judged = state;
    if (countedPresent.broker) {
        judged.brokerLastHeartbeatAt = clock_.now();
    }
    if (countedPresent.helper) {
        judged.lastHeartbeatAt = clock_.now();
    }
    state.aggregateStatus = evaluateStatus(settings, sources, judged, maxHeartbeatAge, helperHeartbeatMaxAge);
    return state;
}

AggregateMonitoringStatus HealthMonitor::evaluateStatus(const AppSettings& settings,
                                                        const std::vector<RecoverySource>& sources,
                                                        const ServiceState& serviceState,
                                                        Seconds maxHeartbeatAge,
                                                        Seconds helperHeartbeatMaxAge) const {
    using enum AggregateMonitoringStatus;
    if (!settings.monitoringEnabled) {
        return paused;
    }
    std::vector<const RecoverySource*> counted;
    for (const RecoverySource& source : sources) {
        // Disabled or unconfirmed sources have no influence: they neither keep monitoring going
        // nor raise attention, and if no others exist the status is paused.
        if (source.enabled && source.isConfirmed()) {
            counted.push_back(&source);
        }
    }
    if (counted.empty()) {
        return paused;
    }
    const auto anyWithStatus = [&](std::initializer_list<RecoverySourceStatus> statuses) {
        return std::any_of(counted.begin(), counted.end(), [&](const RecoverySource* source) {
            return std::find(statuses.begin(), statuses.end(), source->status) != statuses.end();
        });
    };
    // One working source is enough to go on to the heartbeats: a ready and an invalid source do
    // not give `needsAttention`, while an invalid one and one lacking permission do. Sources that
    // have none of the five statuses named here also go on to the heartbeats.
    if (!anyWithStatus({RecoverySourceStatus::ready, RecoverySourceStatus::processing}) &&
        anyWithStatus({RecoverySourceStatus::needsPermission, RecoverySourceStatus::invalid,
                       RecoverySourceStatus::needsAttention})) {
        return needsAttention;
    }
    // In foreground mode the helper's heartbeat is not asked for, so a stopped helper does not
    // make the status uncertain.
    if (serviceState.brokerMode == BrokerMode::foreground) {
        return isFresh(serviceState.brokerLastHeartbeatAt, maxHeartbeatAge) ? monitoring : uncertain;
    }
    // In other modes both heartbeats must be fresh, each against its own limit. With 30 seconds
    // for the broker and 60 for the helper, ages of 10 and 90 seconds give `uncertain`.
    if (!isFresh(serviceState.lastHeartbeatAt, helperHeartbeatMaxAge) ||
        !isFresh(serviceState.brokerLastHeartbeatAt, maxHeartbeatAge)) {
        return uncertain;
    }
    return monitoring;
}

bool HealthMonitor::isFresh(const std::optional<Date>& heartbeatAt, Seconds maxAge) const {
    // A heartbeat that was never recorded counts as stale.
    return heartbeatAt && RuntimeLivenessPolicy::isHeartbeatFresh(*heartbeatAt, clock_.now(), maxAge);
}

}  // namespace inkvault
