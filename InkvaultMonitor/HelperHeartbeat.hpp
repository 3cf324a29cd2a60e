#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// The helper's heartbeat in the service state: its time and process identifier, so every other
/// process counts the helper as running while the heartbeat is fresh
/// (`RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow`). The aggregate
/// status that a heartbeat carries is the health monitor's evaluation at that moment, with this
/// heartbeat counted (the repository records the two together), so the stored status never says
/// more than the settings, the sources and the heartbeats do. Repository errors pass through.
class HelperHeartbeat {
  public:
    HelperHeartbeat(AppSettingsRepository appSettings, RecoverySourceRepository sources,
                    ServiceStateRepository serviceState, std::shared_ptr<const HealthMonitor> healthMonitor,
                    const Clock& clock, std::int64_t pid);

    /// Records the heartbeat now; a given result text replaces the stored one.
    void record(const std::optional<std::string>& startupResult = std::nullopt);
    /// Forgets the helper's heartbeat and process identifier (the helper is ending).
    void clear(const std::optional<std::string>& startupResult);

  private:
    AppSettingsRepository appSettings_;
    RecoverySourceRepository sources_;
    ServiceStateRepository serviceState_;
    std::shared_ptr<const HealthMonitor> healthMonitor_;
    const Clock& clock_;
    std::int64_t pid_;
};

}  // namespace inkvault
