#pragma once

#include <filesystem>
#include <optional>

#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/service/HungRuntimeEnding.hpp"

namespace inkvault {

/// The service state, the helper's login item and the switches of the service controller.
class ServiceControl {
  public:
    virtual ~ServiceControl() = default;

    /// The stored row as it is, not re-evaluated.
    virtual ServiceState loadServiceState() = 0;
    /// The stored row with the aggregate status evaluated now for the given heartbeat windows and
    /// `registrationState` in place of the stored one; stores nothing. Each role of `countedPresent`
    /// judged as a fresh heartbeat of it would be (`HealthMonitor::currentServiceState`).
    virtual ServiceState currentServiceState(std::optional<HelperRegistrationState> registrationState,
                                             Seconds brokerHeartbeatMaxAge, Seconds helperHeartbeatMaxAge,
                                             RolesCountedPresent countedPresent = {}) = 0;
    /// The helper's login-item state; never fails.
    virtual HelperRegistrationState helperRegistrationState() = 0;
    virtual HelperRegistrationState registerHelper() = 0;
    virtual HelperRegistrationState unregisterHelper() = 0;
    /// Asks the login-item service to start the helper; the registration state read afterwards.
    virtual HelperRegistrationState startHelper() = 0;
    /// Stores the login item's state and its text in the service state and re-evaluates it.
    virtual void refreshHelperRegistrationState() = 0;
    /// On requires a confirmed source and switches broker mode on; off clears the heartbeats.
    virtual void setMonitoringEnabled(bool enabled) = 0;
    /// Off also switches monitoring off.
    virtual void setLaunchAtLoginEnabled(bool enabled) = 0;
    /// Opens the desktop's login-item settings where it has them; never fails.
    virtual void openLoginItemsSettings() = 0;
    /// Where the helper's login item of this storage root lies: its autostart entry, which the
    /// user's desktop switches on and off; none when the home folder is unknown.
    virtual std::optional<std::filesystem::path> helperLoginItemEntry() = 0;
    /// Ends the helper `pid` when, read again right before the signal, it is alive in `liveness`
    /// (the storage root's processes) with a heartbeat older than `RuntimeHangPolicy::helperHangWindow`;
    /// nothing when it is not (`HungRuntimeEnder::endHungHelper`). Blocks for up to twice
    /// `RuntimeHangPolicy::terminationGrace`.
    virtual std::optional<HungProcessEnding> endHungHelper(std::int64_t pid,
                                                           const ProcessLivenessProbe& liveness) = 0;
    /// Starts or goes on watching the I/O of the helper `pid`, whose stale heartbeat is not yet
    /// confirmed (`HungRuntimeEnder::watchIO`); ends nothing.
    virtual void watchHelperIO(std::int64_t pid, const ProcessLivenessProbe& liveness) = 0;
};

}  // namespace inkvault
