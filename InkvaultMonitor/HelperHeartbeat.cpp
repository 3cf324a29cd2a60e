/*
 * Builds each helper heartbeat from settings, sources and service state loaded afresh, so its
 * status does not rest on values kept from an earlier beat.
 */
#include "InkvaultMonitor/HelperHeartbeat.hpp"

#include <utility>

namespace inkvault {

// The clock is kept by reference and must outlive this object.
HelperHeartbeat::HelperHeartbeat(AppSettingsRepository appSettings, RecoverySourceRepository sources,
                                 ServiceStateRepository serviceState,
                                 std::shared_ptr<const HealthMonitor> healthMonitor, const Clock& clock,
                                 std::int64_t pid)
    : appSettings_(std::move(appSettings)),
      sources_(std::move(sources)),
      serviceState_(std::move(serviceState)),
      healthMonitor_(std::move(healthMonitor)),
      clock_(clock),
      pid_(pid) {}

void HelperHeartbeat::record(const std::optional<std::string>& startupResult) {
    const AppSettings settings = appSettings_.load();
    const auto sources = sources_.listSources();
    ServiceState state = serviceState_.load();
    // Time and process identifier go into the loaded copy before the evaluation, which would
    // otherwise judge the previous heartbeat, or none after a clear.
    state.lastHeartbeatAt = clock_.now();
    state.helperPID = pid_;
    const AggregateMonitoringStatus status = healthMonitor_->evaluateStatus(
        settings, sources, state, RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow,
        RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow);
    // The changed copy is not written back; only these three values are handed on.
    serviceState_.recordHeartbeat(pid_, status, startupResult);
}

void HelperHeartbeat::clear(const std::optional<std::string>& startupResult) {
    serviceState_.clearHeartbeat(startupResult);
}

}  // namespace inkvault
