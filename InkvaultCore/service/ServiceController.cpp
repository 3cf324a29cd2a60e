/*
 * Applies the user's monitoring and launch-at-login switches in order: settings are written first,
 * then the helper's registration is changed or read, then the service-state row is written, and
 * last the health monitor recomputes the aggregate status. The operations that write state hold
 * one mutex from start to end. No transaction spans the steps, so their order decides what remains
 * when one of them throws.
 */
#include "InkvaultCore/service/ServiceController.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "InkvaultCore/model/HealthEvent.hpp"
#include "platform/Errors.hpp"

namespace inkvault {
namespace {

// Stored in place of `registrationMessage` when a switch caused the write, so the row tells what
// the user did and not just how the helper is registered.
constexpr const char* monitoringEnabledResult = "Monitoring enabled.";
constexpr const char* monitoringDisabledResult = "Monitoring disabled by user.";
constexpr const char* helperDisabledResult = "Background helper disabled.";

}  // namespace

// `clock` and `uuidSource` are kept as references and must outlive the controller; the two shared
// pointers keep their objects alive by themselves.
ServiceController::ServiceController(AppSettingsRepository appSettingsRepository,
                                     RecoverySourceRepository recoverySourceRepository,
                                     ServiceStateRepository serviceStateRepository,
                                     HealthEventRepository healthEventRepository,
                                     std::shared_ptr<HealthMonitor> healthMonitor,
                                     std::shared_ptr<BackgroundServiceManaging> backgroundServiceManager,
                                     const Clock& clock, UUIDSource& uuidSource)
    : appSettingsRepository_(std::move(appSettingsRepository)),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      serviceStateRepository_(std::move(serviceStateRepository)),
      healthEventRepository_(std::move(healthEventRepository)),
      healthMonitor_(std::move(healthMonitor)),
      backgroundServiceManager_(std::move(backgroundServiceManager)),
      clock_(clock),
      uuidSource_(uuidSource) {
    // Tests the members, since the parameters of the same purpose have been moved from and are
    // null by now.
    if (!healthMonitor_ || !backgroundServiceManager_) {
        throw std::invalid_argument(
            "ServiceController needs a health monitor and a background service manager");
    }
}

// The views point at string literals, so they stay valid for the whole run; callers copy them into
// a `std::string` to store them.
std::string_view ServiceController::registrationMessage(HelperRegistrationState state) {
    switch (state) {
        case HelperRegistrationState::enabled:
            return "Background helper is enabled.";
        case HelperRegistrationState::notRegistered:
            return "Background helper is not registered.";
        case HelperRegistrationState::requiresApproval:
            return "The helper's autostart entry is switched off in the desktop's startup settings.";
        case HelperRegistrationState::notFound:
            return "Bundled helper could not be found in the app bundle.";
    }
    // Reached only by a value outside the enumerators. With no `default` in the switch, a compiler
    // can warn when a new enumerator has no text.
    return "Bundled helper could not be found in the app bundle.";
}

void ServiceController::setMonitoringEnabled(bool enabled) {
    // `std::mutex` is not recursive: a method that holds it must not call another public method
    // that locks, or it would deadlock.
    std::lock_guard lock(mutex_);
    if (enabled) {
        // Read before the first write, because the undo below needs to know whether monitoring was
        // off, and the launch-at-login choice is taken from the same snapshot.
        const AppSettings settings = appSettingsRepository_.load();
        if (!recoverySourceRepository_.hasConfirmedSource()) {
            throw DomainError(std::string(errorDomain), noConfirmedSource,
                              "Monitoring stays off until you confirm at least one recovery source.");
        }
        appSettingsRepository_.setMonitoringEnabled(true);
        // A later write the store refuses (a full disk) ends the enable with monitoring as it was,
        // where the store takes that write; else the switch stays on.
        const auto orPutBack = [&](const auto& step) {
            try {
                step();
            } catch (...) {
                // Undoes only what this call changed: if monitoring was already on and a step
                // fails, it stays on; if it was off, it goes back to off.
                if (!settings.monitoringEnabled) {
                    try {
                        appSettingsRepository_.setMonitoringEnabled(false);
                    } catch (...) {
                        // The step's failure is the one to report.
                    }
                }
                throw;
            }
        };
        orPutBack([&] { appSettingsRepository_.setBrokerModeEnabled(true); });
        // A failed registration leaves monitoring on: only the helper's launch at login failed.
        const HelperRegistrationState state = settings.launchAtLoginEnabled
                                                  ? backgroundServiceManager_->registerHelper()
                                                  : backgroundServiceManager_->helperRegistrationState();
        // Both writes share one undo, so a failed status refresh also turns monitoring off again,
        // while the registration state stored just before it remains.
        orPutBack([&] {
            serviceStateRepository_.updateRegistrationState(state, monitoringEnabledResult);
            refreshStatus();
        });
        return;
    }
    // The switch goes first and has no undo, so monitoring stays off even when one of the
    // following steps throws.
    appSettingsRepository_.setMonitoringEnabled(false);
    const HelperRegistrationState state = backgroundServiceManager_->helperRegistrationState();
    serviceStateRepository_.updateRegistrationState(state, monitoringDisabledResult);
    serviceStateRepository_.clearHeartbeat(monitoringDisabledResult);
    serviceStateRepository_.clearBrokerHeartbeat(monitoringDisabledResult);
    // Written before the refresh, so the row already says `paused` if the refresh throws.
    serviceStateRepository_.updateStatus(AggregateMonitoringStatus::paused, monitoringDisabledResult);
    refreshStatus();
}

void ServiceController::setLaunchAtLoginEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    if (enabled) {
        appSettingsRepository_.setLaunchAtLoginEnabled(true);
        // With monitoring off the helper is not registered yet; a later
        // `setMonitoringEnabled(true)` finds the saved setting and registers it then.
        if (!appSettingsRepository_.load().monitoringEnabled) {
            refreshStatus();
            return;
        }
        const HelperRegistrationState state = backgroundServiceManager_->registerHelper();
        serviceStateRepository_.updateRegistrationState(state, std::string(registrationMessage(state)));
        refreshStatus();
        return;
    }
    // Both settings are saved before the helper is touched, so they are off whatever the
    // unregistration does.
    appSettingsRepository_.setLaunchAtLoginEnabled(false);
    appSettingsRepository_.setMonitoringEnabled(false);
    try {
        backgroundServiceManager_->unregisterHelper();
    } catch (...) {
        // The failure is recorded and not rethrown, so the state below is still written.
        // `std::current_exception()` yields the error only while this handler runs. If the append
        // itself throws, that error leaves the method and the remaining steps are skipped.
        healthEventRepository_.append(HealthEvent{
            .id = uuidSource_.next(),
            .sourceID = std::nullopt,
            .eventType = "helper_unregister_warning",
            .severity = HealthSeverity::warning,
            .message =
                "Background helper unregister reported: " + localizedDescription(std::current_exception()),
            .createdAt = clock_.now(),
        });
    }
    serviceStateRepository_.updateRegistrationState(HelperRegistrationState::notRegistered,
                                                    helperDisabledResult);
    serviceStateRepository_.clearHeartbeat(helperDisabledResult);
    serviceStateRepository_.clearBrokerHeartbeat(helperDisabledResult);
    refreshStatus();
}

ServiceState ServiceController::refreshHelperRegistrationState() {
    std::lock_guard lock(mutex_);
    // Read under the lock, so that another operation of this controller cannot store a newer state
    // between this read and the write below.
    const HelperRegistrationState state = backgroundServiceManager_->helperRegistrationState();
    serviceStateRepository_.updateRegistrationState(state, std::string(registrationMessage(state)));
    return refreshStatus();
}

// Takes no lock, as it changes neither settings nor stored state, and so it does not wait for a
// running operation.
void ServiceController::openSystemSettingsLoginItems() {
    backgroundServiceManager_->openSystemSettingsLoginItems();
}

// Does not lock: the callers already hold `mutex_`.
ServiceState ServiceController::refreshStatus() {
    return healthMonitor_->refreshAggregateStatus(RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow,
                                                  RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow);
}

}  // namespace inkvault
