#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultCore/store/AppSettingsRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Carries out the user's two switches, monitoring and launch at login: it keeps the settings, the
/// helper's login-item registration and the service-state row consistent and refreshes the stored
/// aggregate status after every change. Each step saves on its own, so another process may write
/// between the steps; what earlier steps saved stays saved when a later one fails, but for the
/// monitoring switch of an enable that did not succeed (`setMonitoringEnabled`). Operations of
/// one controller run one at a time.
class ServiceController {
  public:
    static constexpr std::string_view errorDomain = "Inkvault.ServiceController";
    enum ErrorCode : int { noConfirmedSource = 1 };

    ServiceController(AppSettingsRepository appSettingsRepository,
                      RecoverySourceRepository recoverySourceRepository,
                      ServiceStateRepository serviceStateRepository,
                      HealthEventRepository healthEventRepository,
                      std::shared_ptr<HealthMonitor> healthMonitor,
                      std::shared_ptr<BackgroundServiceManaging> backgroundServiceManager,
                      const Clock& clock = SystemClock::shared(),
                      UUIDSource& uuidSource = RandomUUIDSource::shared());
    virtual ~ServiceController() = default;
    ServiceController(const ServiceController&) = delete;
    ServiceController& operator=(const ServiceController&) = delete;

    /// On: needs a confirmed source (error `noConfirmedSource` before any write), turns monitoring
    /// and broker mode on, registers the helper when it is to launch at login (else only reads its
    /// state) and stores the state. A failed registration leaves monitoring on; when a later write
    /// of the store fails, monitoring that was off is turned off again before the error is thrown
    /// (unless the store refuses that too: a full disk). Off: turns monitoring off, stores the
    /// current registration state, clears both heartbeats and stores `paused`. Both end with a
    /// status refresh.
    virtual void setMonitoringEnabled(bool enabled);
    /// On: saves the setting and, while monitoring is on, registers the helper. Off: also turns
    /// monitoring off and unregisters the helper; a failed unregistration becomes a
    /// "helper_unregister_warning" event and the state is stored as `notRegistered` anyway.
    virtual void setLaunchAtLoginEnabled(bool enabled);
    /// Reads the helper's registration, stores it with its message and refreshes the status;
    /// returns the row as the refresh stored it.
    virtual ServiceState refreshHelperRegistrationState();
    virtual void openSystemSettingsLoginItems();

    /// The text stored beside a registration state ("Background helper is enabled.", …).
    static std::string_view registrationMessage(HelperRegistrationState state);

  private:
    ServiceState refreshStatus();

    AppSettingsRepository appSettingsRepository_;
    RecoverySourceRepository recoverySourceRepository_;
    ServiceStateRepository serviceStateRepository_;
    HealthEventRepository healthEventRepository_;
    std::shared_ptr<HealthMonitor> healthMonitor_;
    std::shared_ptr<BackgroundServiceManaging> backgroundServiceManager_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
    std::mutex mutex_;
};

}  // namespace inkvault
