#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// How long captured snapshots stay.
enum class SnapshotRetentionPolicy { sevenDays, thirtyDays, ninetyDays, indefinite };

constexpr auto enumCases(SnapshotRetentionPolicy) {
    using enum SnapshotRetentionPolicy;
    return std::to_array<EnumCase<SnapshotRetentionPolicy>>({
        {sevenDays, "sevenDays"},
        {thirtyDays, "thirtyDays"},
        {ninetyDays, "ninetyDays"},
        {indefinite, "indefinite"},
    });
}

std::string_view displayName(SnapshotRetentionPolicy policy);
std::string_view settingsSubtitle(SnapshotRetentionPolicy policy);
/// The age beyond which snapshots may be removed; none for `indefinite`.
std::optional<std::chrono::days> retentionWindow(SnapshotRetentionPolicy policy);

/// The user's settings and the shared maintenance marks (the single row of `app_settings`).
/// The member defaults are the column defaults, which stand for a missing row.
struct AppSettings {
    bool monitoringEnabled = false;
    bool launchAtLoginEnabled = false;
    bool brokerModeEnabled = true;
    bool hideDockIconAfterSetup = false;
    bool dockIconPromptCompleted = false;
    SnapshotRetentionPolicy snapshotRetentionPolicy = SnapshotRetentionPolicy::indefinite;
    std::int64_t schemaVersion = 9;
    std::int64_t storageVersion = 1;
    std::int64_t retentionPolicyVersion = 0;
    std::optional<Date> lastMaintenanceAt;
    std::optional<Date> lastBlobCompactionAt;

    /// The settings of a database without a settings row.
    static constexpr AppSettings defaults() { return {}; }

    bool operator==(const AppSettings&) const = default;
};

constexpr auto recordFields(std::type_identity<AppSettings>) {
    using R = AppSettings;
    return std::tuple{
        field("monitoringEnabled", &R::monitoringEnabled, "monitoring_enabled"),
        field("launchAtLoginEnabled", &R::launchAtLoginEnabled, "launch_at_login_enabled"),
        field("brokerModeEnabled", &R::brokerModeEnabled, "broker_mode_enabled"),
        field("hideDockIconAfterSetup", &R::hideDockIconAfterSetup, "hide_dock_icon_after_setup"),
        field("dockIconPromptCompleted", &R::dockIconPromptCompleted, "dock_icon_prompt_completed"),
        field("snapshotRetentionPolicy", &R::snapshotRetentionPolicy, "snapshot_retention_policy"),
        field("schemaVersion", &R::schemaVersion, "schema_version"),
        field("storageVersion", &R::storageVersion, "storage_version"),
        field("retentionPolicyVersion", &R::retentionPolicyVersion, "retention_policy_version"),
        field("lastMaintenanceAt", &R::lastMaintenanceAt, "last_maintenance_at"),
        field("lastBlobCompactionAt", &R::lastBlobCompactionAt, "last_blob_compaction_at"),
    };
}

}  // namespace inkvault
