#include "InkvaultMonitor/HiddenBrokerLaunchController.hpp"

#include <exception>
#include <string>
#include <utility>

#include "InkvaultCore/model/ServiceState.hpp"
#include "platform/Errors.hpp"

namespace inkvault {
namespace {

constexpr std::string_view launchCategory = "helper_broker_launch";

}  // namespace

HiddenBrokerLaunchController::HiddenBrokerLaunchController(
    AppSettingsRepository appSettings, ServiceStateRepository serviceState, BrokerLockRepository brokerLock,
    const ProcessChecks& processes, BrokerLaunching& launcher,
    std::shared_ptr<RuntimeDiagnosticsLogger> logger, const Clock& clock, HiddenBrokerLaunchPolicy policy)
    : appSettings_(std::move(appSettings)),
      serviceState_(std::move(serviceState)),
      brokerLock_(std::move(brokerLock)),
      processes_(processes),
      launcher_(launcher),
      logger_(std::move(logger)),
      clock_(clock),
      policy_(policy) {}

HiddenBrokerLaunchDecision HiddenBrokerLaunchController::check() {
    const bool monitoringEnabled = appSettings_.load().monitoringEnabled;
    const bool brokerFresh =
        serviceState_.brokerHeartbeatIsFresh(RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow);
    const ServiceState state = serviceState_.load();
    const Date now = clock_.now();

    if (!monitoringEnabled || brokerFresh) {
        missingBrokerSince_.reset();
    } else if (!missingBrokerSince_) {
        missingBrokerSince_ = now;
    }
    const bool brokerPIDAlive =
        state.brokerPID && processes_.isRecordedProcessAlive(*state.brokerPID, state.brokerLastHeartbeatAt);
    // Monitoring off and a fresh heartbeat decide before the windowed application matters, so the
    // process table is read only when it can change the decision.
    const bool foregroundAppRunning =
        monitoringEnabled && !brokerFresh && processes_.isForegroundAppRunning();

    const HiddenBrokerLaunchDecision decision =
        policy_.evaluate(monitoringEnabled, brokerFresh, brokerPIDAlive, foregroundAppRunning,
                         missingBrokerSince_, lastLaunchAttemptAt_, now);
    if (!decision.isLaunch()) {
        return decision;
    }
    // The recorded broker, or the lock's holder, is late, not gone, while its process runs (a pass
    // stalled by a huge file): a broker started now would be refused the lock (or, once the lock is
    // stale, take it from a broker that still works).
    if (brokerPIDAlive) {
        return HiddenBrokerLaunchDecision::suppress(HiddenBrokerLaunchSuppressionReason::brokerProcessAlive);
    }
    if (const auto lock = brokerLock_.load(BrokerLock::mainLockID);
        lock && processes_.isRecordedProcessAlive(lock->brokerPID, lock->acquiredAt)) {
        return HiddenBrokerLaunchDecision::suppress(HiddenBrokerLaunchSuppressionReason::brokerProcessAlive);
    }
    lastLaunchAttemptAt_ = now;
    RuntimeDiagnosticsLogger::Details details{
        {"missing_broker_seconds",
         std::to_string(static_cast<long long>(now - missingBrokerSince_.value_or(now)))},
    };
    if (state.brokerPID) {
        details.emplace("previous_broker_pid", std::to_string(*state.brokerPID));
        details.emplace("previous_broker_alive", brokerPIDAlive ? "true" : "false");
    }
    try {
        const std::int64_t pid = launcher_.launchHiddenBroker();
        details.emplace("pid", std::to_string(pid));
        logger_->append(launchCategory, HealthSeverity::info,
                        "Started the application as hidden broker: monitoring is on and no broker is alive.",
                        details);
    } catch (...) {
        details.emplace("error", localizedDescription(std::current_exception()));
        logger_->append(launchCategory, HealthSeverity::error,
                        "Could not start the application as hidden broker.", details);
    }
    return decision;
}

}  // namespace inkvault
