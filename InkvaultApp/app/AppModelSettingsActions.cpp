#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultCore/model/UnicodeText.hpp"

namespace inkvault {

MainTask<> AppModel::setLaunchAtLoginEnabled(bool enabled) {
    userActionStarted();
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
    userActionStarted();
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
    userActionStarted();
    // Desktops have no common page for login items: the root's autostart entry is shown in the
    // file manager, where the user can open it or see that it is there; when the desktop cannot
    // show it, the banner names it.
    struct Shown {
        std::optional<std::filesystem::path> entry;
        bool selected = false;
    };
    auto open = [core = core_, &workspace = environment_.workspace, &fileManager = environment_.fileManager] {
        core->service->openLoginItemsSettings();
        Shown shown{core->service->helperLoginItemEntry()};
        shown.selected =
            shown.entry && fileManager.fileExists(*shown.entry) && workspace.selectFile(*shown.entry);
        return shown;
    };
    auto opened = co_await onBackground(open);
    if (!opened) {
        lastErrorMessage.set(opened.errorDescription());
        co_return;
    }
    if (opened.value().selected) {
        co_return;
    }
    if (const auto& entry = opened.value().entry) {
        bannerMessage.set(loginItemEntryMessage(*entry));
    } else {
        bannerMessage.set(
            "Quillstash cannot locate the helper's login item because your home folder is unknown.");
    }
}

std::string AppModel::loginItemEntryMessage(const std::filesystem::path& entry) {
    return "Quillstash Monitor starts at login through " + entry.native() +
           ". Switch it on in your desktop's startup applications settings.";
}

}  // namespace inkvault
