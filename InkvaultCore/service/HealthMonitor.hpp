#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// Decides the one monitoring status that every front end shows, from the settings, the recovery
/// sources and the heartbeats of the broker and the helper in the service-state row. It keeps no
/// state and runs no timers; its operations run one at a time. Repository errors pass through.
class HealthMonitor {
  public:
    HealthMonitor(AppSettingsRepository appSettingsRepository,
                  RecoverySourceRepository recoverySourceRepository,
                  ServiceStateRepository serviceStateRepository, const Clock& clock = SystemClock::shared());
    virtual ~HealthMonitor() = default;
    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    /// Evaluates the status from the stored values and stores it as the row's `aggregateStatus`
    /// (that field only, so heartbeats written meanwhile by other processes are kept); returns the
    /// row as stored.
    virtual ServiceState refreshAggregateStatus(Seconds maxHeartbeatAge, Seconds helperHeartbeatMaxAge);
    /// The stored row with the evaluated status (and the given registration state in place of the
    /// stored one), stored nowhere. A role of `countedPresent` is judged as a fresh heartbeat of it
    /// would be (the row's heartbeat is kept as stored): for a reader that has seen the broker's or
    /// the helper's process run while another program's hold of the database keeps its heartbeat
    /// from being written.
    virtual ServiceState currentServiceState(
        const std::optional<HelperRegistrationState>& helperRegistrationStateOverride,
        Seconds maxHeartbeatAge, Seconds helperHeartbeatMaxAge, RolesCountedPresent countedPresent = {});
    /// The status the arguments give at the clock's current time. No side effects.
    virtual AggregateMonitoringStatus evaluateStatus(const AppSettings& settings,
                                                     const std::vector<RecoverySource>& sources,
                                                     const ServiceState& serviceState,
                                                     Seconds maxHeartbeatAge,
                                                     Seconds helperHeartbeatMaxAge) const;

  private:
    /// A heartbeat is stale when it is older than the limit, or further ahead of the clock than the
    /// limit (the clock was set back), as `RuntimeLivenessPolicy::isHeartbeatFresh` decides.
    bool isFresh(const std::optional<Date>& heartbeatAt, Seconds maxAge) const;
    ServiceState evaluatedState(const std::optional<HelperRegistrationState>& helperRegistrationStateOverride,
                                Seconds maxHeartbeatAge, Seconds helperHeartbeatMaxAge,
                                RolesCountedPresent countedPresent = {}) const;

    AppSettingsRepository appSettingsRepository_;
    RecoverySourceRepository recoverySourceRepository_;
    ServiceStateRepository serviceStateRepository_;
    const Clock& clock_;
    std::mutex mutex_;
};

}  // namespace inkvault
