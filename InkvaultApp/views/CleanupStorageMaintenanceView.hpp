#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "InkvaultApp/views/SharedSmallViews.hpp"
#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"

// The last two sections of the settings screen: the cleanup of the recovery files this system
// placed into Office folders, and the retention choice with the storage statistics.
namespace inkvault {

class AppModel;

/// What the two sections read of the model.
struct CleanupStorageMaintenanceInput {
    RecoveryArtifactCleanupSummary cleanupSummary;
    bool cleanupIsRunning = false;
    /// Failed artifacts, or folders that need the user first.
    bool shouldOfferCleanup = false;
    SnapshotRetentionPolicy retentionPolicy = SnapshotRetentionPolicy::indefinite;
    std::optional<MaintenanceStats> maintenanceStats;
    bool maintenanceStatsIsLoading = false;
    std::optional<std::string> maintenanceStatsError;
};

CleanupStorageMaintenanceInput cleanupStorageMaintenanceInput(const AppModel& model);

/// The cleanup button: shown while cleanup is offered or a request runs.
struct CleanupButton {
    std::string title;
    bool isEnabled = false;

    bool operator==(const CleanupButton&) const = default;
};

/// The recovery-artifact cleanup section.
struct RecoveryArtifactCleanupSection {
    static constexpr std::string_view title = "Recovery Artifact Cleanup";
    static constexpr double infoWidth = 340;
    /// The rows of the info popover after its title.
    static std::vector<std::string_view> infoLines();

    std::string statusTitle;
    std::string statusMessage;
    std::optional<CleanupButton> button;

    bool operator==(const RecoveryArtifactCleanupSection&) const = default;
};

/// One option of the retention picker.
struct RetentionOption {
    SnapshotRetentionPolicy policy = SnapshotRetentionPolicy::indefinite;
    std::string label;

    bool operator==(const RetentionOption&) const = default;
};

/// The statistics, once loaded.
struct MaintenanceStatistics {
    /// "Metadata DB", "Blob Bytes", "Blob Count", "Capture Attempts", two per row.
    std::vector<SummaryMetric> metrics;
    MetadataLabel lastMaintenance;
    MetadataLabel lastBlobCompaction;
    static constexpr std::string_view footnote = "Routine maintenance runs automatically in the background.";

    bool operator==(const MaintenanceStatistics&) const = default;
};

/// The statistics area while they load.
struct MaintenanceStatisticsLoading {
    static constexpr std::string_view label = "Loading maintenance summary\u2026";
    bool operator==(const MaintenanceStatisticsLoading&) const = default;
};

/// The statistics area without statistics: the last load's error, or that none was loaded yet.
struct MaintenanceStatisticsMessage {
    std::string text;
    bool operator==(const MaintenanceStatisticsMessage&) const = default;
};

using MaintenanceStatisticsArea =
    std::variant<MaintenanceStatistics, MaintenanceStatisticsLoading, MaintenanceStatisticsMessage>;

/// The storage-and-maintenance section.
struct StorageMaintenanceSection {
    static constexpr std::string_view title = "Storage & Maintenance";
    static constexpr double infoWidth = 320;
    static constexpr std::string_view infoText =
        "This summary is derived from local app data only. Quillstash handles routine maintenance "
        "automatically in "
        "the background, including snapshot retention and tracked recovery-artifact cleanup when it is safe "
        "to do "
        "so.";
    static constexpr std::string_view pickerLabel = "Stored Snapshots";
    static constexpr std::string_view manualDeletionText =
        "Manual deletion is always available from the Quillstash views.";

    std::vector<RetentionOption> options;
    SnapshotRetentionPolicy selectedPolicy = SnapshotRetentionPolicy::indefinite;
    std::string policySubtitle;
    MaintenanceStatisticsArea statistics;

    bool operator==(const StorageMaintenanceSection&) const = default;
};

RecoveryArtifactCleanupSection recoveryArtifactCleanupSection(const CleanupStorageMaintenanceInput& input);
StorageMaintenanceSection storageMaintenanceSection(const CleanupStorageMaintenanceInput& input);
MaintenanceStatisticsArea maintenanceStatisticsArea(const CleanupStorageMaintenanceInput& input);

}  // namespace inkvault
