/*
 * Registers, restarts and unregisters a helper through a login item and reports the outcome as a
 * HelperRegistrationState. Operations on the item hold mutex_ from start to end, so a status check
 * and the change based on it are not interleaved with another call on the same manager. After a
 * change the status is read back from the item instead of being assumed. With useManagedLoginItem_
 * false, the provider is left alone and fixed answers are returned.
 */
#include "InkvaultCore/service/BackgroundServiceManager.hpp"

#include <stdexcept>
#include <utility>

namespace inkvault {

HelperRegistrationState helperRegistrationState(LoginItemStatus status) {
    // Any value other than the three below, whether named in the enum or not, becomes notFound.
    switch (static_cast<int>(status)) {
        case static_cast<int>(LoginItemStatus::notRegistered):
            return HelperRegistrationState::notRegistered;
        case static_cast<int>(LoginItemStatus::enabled):
            return HelperRegistrationState::enabled;
        case static_cast<int>(LoginItemStatus::requiresApproval):
            return HelperRegistrationState::requiresApproval;
        default:
            return HelperRegistrationState::notFound;
    }
}

BackgroundServiceManager::BackgroundServiceManager(std::shared_ptr<LoginItemProvider> loginItems,
                                                   std::string helperBundleIdentifier,
                                                   std::optional<bool> useManagedLoginItem)
    : loginItems_(std::move(loginItems)),
      helperBundleIdentifier_(std::move(helperBundleIdentifier)),
      useManagedLoginItem_(useManagedLoginItem.value_or(defaultUseManagedLoginItem())) {
    // Tests the member, because the parameter was emptied by the move above.
    if (!loginItems_) {
        throw std::invalid_argument("BackgroundServiceManager needs a login-item provider");
    }
}

bool BackgroundServiceManager::defaultUseManagedLoginItem(const Environment& environment) {
    const auto value = environment.find("INKVAULT_USE_MANAGED_HELPER");
    // Only the exact value "0" turns management off; an unset variable, an empty value or "false"
    // leaves it on.
    return value == environment.end() || value->second != "0";
}

std::unique_ptr<LoginItem> BackgroundServiceManager::loginItem() {
    return loginItems_->loginItem(helperBundleIdentifier_);
}

// Takes no lock: registerHelper and startHelper already hold mutex_. Reading the status afterwards
// lets a result such as requiresApproval reach the caller.
HelperRegistrationState BackgroundServiceManager::registerAndReadState(LoginItem& item) {
    item.registerItem();
    return inkvault::helperRegistrationState(item.status());
}

HelperRegistrationState BackgroundServiceManager::helperRegistrationState() {
    std::lock_guard lock(mutex_);
    if (!useManagedLoginItem_) {
        return HelperRegistrationState::enabled;
    }
    return inkvault::helperRegistrationState(loginItem()->status());
}

HelperRegistrationState BackgroundServiceManager::registerHelper() {
    std::lock_guard lock(mutex_);
    if (!useManagedLoginItem_) {
        return HelperRegistrationState::enabled;
    }
    const auto item = loginItem();
    // An enabled item is left as it is, whereas startHelper registers it anew.
    if (inkvault::helperRegistrationState(item->status()) == HelperRegistrationState::enabled) {
        return HelperRegistrationState::enabled;
    }
    return registerAndReadState(*item);
}

HelperRegistrationState BackgroundServiceManager::startHelper() {
    std::lock_guard lock(mutex_);
    if (!useManagedLoginItem_) {
        return HelperRegistrationState::enabled;
    }
    const auto item = loginItem();
    const auto state = inkvault::helperRegistrationState(item->status());
    switch (state) {
        case HelperRegistrationState::enabled:
            try {
                item->unregisterItem();
            } catch (...) {
                // Registering again is what starts the helper; it is tried whatever this reported.
            }
            return registerAndReadState(*item);
        case HelperRegistrationState::notRegistered:
            return registerAndReadState(*item);
        // Nothing is registered in these two states; the caller gets the state as it was read.
        case HelperRegistrationState::requiresApproval:
        case HelperRegistrationState::notFound:
            return state;
    }
    return state;
}

HelperRegistrationState BackgroundServiceManager::unregisterHelper() {
    std::lock_guard lock(mutex_);
    if (!useManagedLoginItem_) {
        return HelperRegistrationState::notRegistered;
    }
    const auto item = loginItem();
    // An exception from here reaches the caller, unlike in startHelper, where a new registration
    // follows regardless.
    item->unregisterItem();
    return inkvault::helperRegistrationState(item->status());
}

void BackgroundServiceManager::openSystemSettingsLoginItems() {
    std::lock_guard lock(mutex_);
    if (useManagedLoginItem_) {
        loginItems_->openSystemSettingsLoginItems();
    }
}

}  // namespace inkvault
