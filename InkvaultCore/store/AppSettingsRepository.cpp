/*
 * Reads and writes the one settings row as a whole. Each setter passes a small change to `update`,
 * which loads the row, applies the change and saves all fields within one transaction. When the
 * row is missing, the change is applied to the defaults and the UPDATE matches nothing, so nothing
 * is stored.
 */
#include "InkvaultCore/store/AppSettingsRepository.hpp"

#include "InkvaultCore/store/RecordRow.hpp"

namespace inkvault {

AppSettingsRepository::AppSettingsRepository(MetadataStore& store, const Clock& clock)
    : store_(store), clock_(clock) {}

AppSettings AppSettingsRepository::load() const {
    const auto rows = store_.query(
        "SELECT\n"
        "    monitoring_enabled,\n"
        "    launch_at_login_enabled,\n"
        "    broker_mode_enabled,\n"
        "    hide_dock_icon_after_setup,\n"
        "    dock_icon_prompt_completed,\n"
        "    snapshot_retention_policy,\n"
        "    schema_version,\n"
        "    storage_version,\n"
        "    retention_policy_version,\n"
        "    last_maintenance_at,\n"
        "    last_blob_compaction_at\n"
        "FROM app_settings\n"
        "WHERE id = 1\n"
        "LIMIT 1;");
    if (rows.empty()) {
        return AppSettings::defaults();
    }
    // Values that fell back to a default here are written to the row as that default by the next
    // setter, because `save` writes every field.
    return decodeRowOr(rows.front(), AppSettings::defaults());
}

void AppSettingsRepository::save(const AppSettings& settings) const {
    auto bindings = bindingsOf(settings);
    // The placeholders are filled by position: `bindingsOf` has to give the eleven settings in the
    // order of the SET list, and the time comes last for `updated_at`. A new column must be added
    // at the same place in both.
    bindings.push_back(toSQLiteValue(clock_.now()));
    store_.execute(
        "UPDATE app_settings\n"
        "SET monitoring_enabled = ?, launch_at_login_enabled = ?, broker_mode_enabled = ?, "
        "hide_dock_icon_after_setup = ?, dock_icon_prompt_completed = ?, snapshot_retention_policy = ?, "
        "schema_version = ?, storage_version = ?, retention_policy_version = ?, last_maintenance_at = ?, "
        "last_blob_compaction_at = ?, updated_at = ?\n"
        "WHERE id = 1;",
        bindings);
}

template <class Change>
void AppSettingsRepository::update(Change change) const {
    // An immediate transaction takes SQLite's write lock before the load, so no other connection
    // can write between the load and the save and have its change overwritten.
    store_.withImmediateTransaction([&] {
        auto settings = load();
        change(settings);
        save(settings);
    });
}

void AppSettingsRepository::setMonitoringEnabled(bool monitoringEnabled) const {
    update([&](AppSettings& settings) { settings.monitoringEnabled = monitoringEnabled; });
}

void AppSettingsRepository::setLaunchAtLoginEnabled(bool launchAtLoginEnabled) const {
    update([&](AppSettings& settings) { settings.launchAtLoginEnabled = launchAtLoginEnabled; });
}

void AppSettingsRepository::setBrokerModeEnabled(bool brokerModeEnabled) const {
    update([&](AppSettings& settings) { settings.brokerModeEnabled = brokerModeEnabled; });
}

void AppSettingsRepository::setHideDockIconAfterSetup(bool hideDockIconAfterSetup) const {
    update([&](AppSettings& settings) { settings.hideDockIconAfterSetup = hideDockIconAfterSetup; });
}

void AppSettingsRepository::completeDockIconPrompt(bool hideDockIconAfterSetup) const {
    // Both fields change in one transaction, so the prompt is not marked as answered without its
    // answer.
    update([&](AppSettings& settings) {
        settings.hideDockIconAfterSetup = hideDockIconAfterSetup;
        settings.dockIconPromptCompleted = true;
    });
}

void AppSettingsRepository::setSnapshotRetentionPolicy(SnapshotRetentionPolicy policy) const {
    update([&](AppSettings& settings) {
        settings.snapshotRetentionPolicy = policy;
        // Cleared together with the policy change, so no reader sees the new policy beside the old
        // maintenance time.
        settings.lastMaintenanceAt = std::nullopt;
    });
}

}  // namespace inkvault
