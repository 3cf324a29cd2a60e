#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "InkvaultCore/model/ServiceState.hpp"
#include "platform/LoginItem.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {

/// The helper application's registration as a login item: the only way the container, the
/// service controller and the application reach it.
class BackgroundServiceManaging {
  public:
    virtual ~BackgroundServiceManaging() = default;

    /// The login item's current state; never fails.
    virtual HelperRegistrationState helperRegistrationState() = 0;
    /// Registers the helper unless it is enabled already; the state afterwards.
    virtual HelperRegistrationState registerHelper() = 0;
    /// Starts the helper through its login item (registering it again when it is enabled); the
    /// state afterwards.
    virtual HelperRegistrationState startHelper() = 0;
    /// Removes the registration; the state afterwards.
    virtual HelperRegistrationState unregisterHelper() = 0;
    /// Shows the user the login-item settings; never fails.
    virtual void openSystemSettingsLoginItems() = 0;
};

/// The platform status as a registration state: 0 `notRegistered`, 1 `enabled`, 2
/// `requiresApproval`, anything else `notFound`.
HelperRegistrationState helperRegistrationState(LoginItemStatus status);

/// Manages the helper's login item through the platform's `LoginItemProvider`, asking it for a new
/// login item in every operation. Unmanaged (`INKVAULT_USE_MANAGED_HELPER=0`), it calls nothing
/// and reports the helper as enabled (`notRegistered` after unregistering). Errors of registering
/// and unregistering are the platform's, passed on unchanged. Operations run one at a time.
class BackgroundServiceManager : public BackgroundServiceManaging {
  public:
    /// Without `useManagedLoginItem`, `defaultUseManagedLoginItem()` decides.
    BackgroundServiceManager(std::shared_ptr<LoginItemProvider> loginItems,
                             std::string helperBundleIdentifier,
                             std::optional<bool> useManagedLoginItem = std::nullopt);
    BackgroundServiceManager(const BackgroundServiceManager&) = delete;
    BackgroundServiceManager& operator=(const BackgroundServiceManager&) = delete;

    /// False only when `INKVAULT_USE_MANAGED_HELPER` is exactly "0"; true when it is unset or has
    /// any other value, the empty one included.
    static bool defaultUseManagedLoginItem(const Environment& environment = processEnvironment());

    HelperRegistrationState helperRegistrationState() override;
    HelperRegistrationState registerHelper() override;
    HelperRegistrationState startHelper() override;
    HelperRegistrationState unregisterHelper() override;
    void openSystemSettingsLoginItems() override;

    const std::string& helperBundleIdentifier() const { return helperBundleIdentifier_; }
    bool useManagedLoginItem() const { return useManagedLoginItem_; }

  private:
    std::unique_ptr<LoginItem> loginItem();
    static HelperRegistrationState registerAndReadState(LoginItem& item);

    std::shared_ptr<LoginItemProvider> loginItems_;
    const std::string helperBundleIdentifier_;
    const bool useManagedLoginItem_;
    std::mutex mutex_;
};

}  // namespace inkvault
