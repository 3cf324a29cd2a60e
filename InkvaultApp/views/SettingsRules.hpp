#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "InkvaultApp/app/AppBundleAccess.hpp"
#include "InkvaultApp/views/SharedSmallViewRules.hpp"
#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/model/ServiceState.hpp"

// The settings screen: the helper at login and its state, the way to the watched locations, About
// and support. Its cleanup and storage sections follow below.
namespace inkvault {

class AppModel;

/// The versions of a bundle's information ("CFBundleShortVersionString", "CFBundleVersion"); a key
/// that is missing is absent.
BundleVersion bundleVersion(const std::map<std::string, std::string>& information);

/// The version shown beside "Version ": "1.4 (27)", the short version or "Build 27" alone, or
/// "Development build" when the bundle names neither (an empty value counts as missing).
std::string installedVersionText(const std::optional<BundleVersion>& version);

/// What the settings screen's first sections read of the model.
struct SettingsInput {
    bool launchAtLoginEnabled = false;
    HelperRegistrationState helperRegistrationState = HelperRegistrationState::notRegistered;
    std::string helperStatusLabel;
    /// The main bundle's versions; none when it cannot be read.
    std::optional<BundleVersion> bundleVersion;
};

/// `bundleVersion`: the versions of the running program's bundle.
SettingsInput settingsInput(const AppModel& model, std::optional<BundleVersion> bundleVersion);

/// Everything the screen shows outside its cleanup and storage sections.
struct SettingsPresentation {
    static constexpr std::string_view navigationTitle = "Settings";

    static constexpr std::string_view appBehaviorHeader = "App Behavior";
    static constexpr std::string_view launchAtLoginTitle = "Background helper at login";
    static constexpr std::string_view helperExplanation =
        "The bundled helper registration state is tracked separately from monitoring health so the UI can "
        "distinguish approval problems from recovery-folder problems.";
    static constexpr std::string_view openLoginItemsTitle = "Open Login Items Settings";

    static constexpr std::string_view recoverySourcesHeader = "Recovery Sources";
    static constexpr std::string_view recoverySourcesText =
        "Choose which folder Quillstash watches for Word AutoRecover files. Excel and PowerPoint use their "
        "fixed "
        "Office recovery locations.";
    static constexpr std::string_view manageWatchedLocationsTitle = "Manage Watched Locations";

    static constexpr std::string_view aboutHeader = "About & Support";
    static constexpr std::string_view aboutText =
        "Find version details, get help, or check for a newer copy of Quillstash.";
    static constexpr std::string_view aboutButtonTitle = "About Quillstash";
    static constexpr std::string_view contactSupportTitle = "Contact Support\u2026";
    static constexpr std::string_view checkForUpdatesTitle = "Check for Updates\u2026";

    bool launchAtLoginEnabled = false;
    MetadataLabel registrationState;
    MetadataLabel menuBarMonitor;
    /// The fifth row of "App Behavior", only while the login item waits for approval.
    bool showsOpenLoginItemsSettings = false;
    /// "Version " and the installed version.
    std::string versionText;
    /// "Installed Version " and the installed version.
    std::string versionAccessibilityLabel;

    bool operator==(const SettingsPresentation&) const = default;
};

SettingsPresentation settingsPresentation(const SettingsInput& input);

// The last two sections of the settings screen: the cleanup of the recovery files this system
// placed into Office folders, and the retention choice with the storage statistics.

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
