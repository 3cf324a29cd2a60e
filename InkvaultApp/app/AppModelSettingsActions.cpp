#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {

MainTask<> AppModel::setLaunchAtLoginEnabled(bool enabled) {
    auto change = [core = core_, enabled] { core->service->setLaunchAtLoginEnabled(enabled); };
    auto changed = co_await onBackground(change);
    if (!changed) {
        lastErrorMessage.set(changed.errorDescription());
        co_return;
    }
    bannerMessage.set(enabled ? "Launch at login enabled." : "Launch at login disabled.");
    co_await refresh(true);
}

MainTask<> AppModel::setSnapshotRetentionPolicy(SnapshotRetentionPolicy policy) {
    if (settings().snapshotRetentionPolicy == policy) {
        co_return;
    }
    // The stored settings, not the published copy, so that what another process stored is kept.
    auto store = [core = core_, policy] {
        auto stored = core->settings->loadSettings();
        stored.snapshotRetentionPolicy = policy;
        stored.lastMaintenanceAt.reset();
        core->settings->saveSettings(stored);
    };
    auto stored = co_await onBackground(store);
    if (!stored) {
        lastErrorMessage.set(stored.errorDescription());
        co_return;
    }
    // The next refresh runs start-up maintenance, and with it the pruning, under the new policy.
    startupMaintenanceCompleted_ = false;
    bannerMessage.set("Snapshot retention updated to " + lowercasedInRootLocale(displayName(policy)) + ".");
    co_await refresh(true);
    co_await loadMaintenanceStats(true);
}

MainTask<> AppModel::loadMaintenanceStats(bool force) {
    if (!force && maintenanceStatsHasLoaded_) {
        co_return;
    }
    maintenanceStatsIsLoading.set(true);
    auto load = [core = core_] { return core->maintenance->loadMaintenanceStats(); };
    auto loaded = co_await onBackground(load);
    if (loaded) {
        maintenanceStats.set(std::move(loaded.value()));
        maintenanceStatsError.set(std::nullopt);
        maintenanceStatsHasLoaded_ = true;
    } else {
        maintenanceStatsError.set(loaded.errorDescription());
    }
    maintenanceStatsIsLoading.set(false);
}

MainTask<> AppModel::openLoginItemsSettings() {
    auto open = [core = core_] { core->service->openLoginItemsSettings(); };
    (void)co_await onBackground(open);
}

}  // namespace inkvault
