/*
 * Turns the app model into the values the settings screen shows, in two steps. The functions that
 * take the model copy what they need into plain input structs, and the functions that take those
 * structs derive texts, flags and button states from them alone. No state is kept between calls,
 * so a result goes stale when the model changes and the input has to be built again.
 */
#include "InkvaultApp/views/SettingsRules.hpp"

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/ViewFormatting.hpp"

namespace inkvault {

namespace {

// The member pointer lets one check serve both version fields. The tests run bundle, field, then
// length, because each one dereferences what the one before found present.
std::optional<std::string> nonEmpty(const std::optional<BundleVersion>& version,
                                    std::optional<std::string> BundleVersion::*field) {
    if (!version || !(*version.*field) || (*version.*field)->empty()) {
        return std::nullopt;
    }
    return *version.*field;
}

// A key that is present with an empty value comes back as an empty string, not as absent; nonEmpty
// drops it later, when the text is built.
std::optional<std::string> value(const std::map<std::string, std::string>& information,
                                 const std::string& key) {
    const auto found = information.find(key);
    return found == information.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace

BundleVersion bundleVersion(const std::map<std::string, std::string>& information) {
    return {value(information, "CFBundleShortVersionString"), value(information, "CFBundleVersion")};
}

std::string installedVersionText(const std::optional<BundleVersion>& version) {
    const auto shortVersion = nonEmpty(version, &BundleVersion::shortVersion);
    const auto build = nonEmpty(version, &BundleVersion::build);
    // The combined case has to come first: either single test below would also match it and lose
    // the other half.
    if (shortVersion && build) {
        return *shortVersion + " (" + *build + ")";
    }
    if (shortVersion) {
        return *shortVersion;
    }
    if (build) {
        return "Build " + *build;
    }
    return "Development build";
}

SettingsInput settingsInput(const AppModel& model, std::optional<BundleVersion> bundleVersion) {
    // The values are matched to the fields of SettingsInput by position, so the order here must
    // follow the struct.
    return {model.settings().launchAtLoginEnabled, model.serviceState().helperRegistrationState,
            model.helperStatusLabel(), std::move(bundleVersion)};
}

SettingsPresentation settingsPresentation(const SettingsInput& input) {
    SettingsPresentation presentation;
    presentation.launchAtLoginEnabled = input.launchAtLoginEnabled;
    presentation.registrationState = {"Registration State",
                                      std::string(displayName(input.helperRegistrationState))};
    presentation.menuBarMonitor = {"Background Monitor", input.helperStatusLabel};
    presentation.showsOpenLoginItemsSettings =
        input.helperRegistrationState == HelperRegistrationState::requiresApproval;
    const auto version = installedVersionText(input.bundleVersion);
    // Both texts share one computed version, so the visible and the spoken one cannot differ. With
    // no bundle they read "Version Development build" and "Installed Version Development build".
    presentation.versionText = "Version " + version;
    presentation.versionAccessibilityLabel = "Installed Version " + version;
    return presentation;
}

namespace {

MetadataLabel maintenanceTime(std::string title, const std::optional<Date>& time) {
    return {std::move(title), time ? formatAbbreviatedDateTime(*time) : "Never"};
}

}  // namespace

CleanupStorageMaintenanceInput cleanupStorageMaintenanceInput(const AppModel& model) {
    // Positional as well: the running flag and the offer flag are neighbouring bools, so swapping
    // them would still compile and show the wrong button.
    return {model.recoveryArtifactCleanupSummary(),
            model.recoveryArtifactCleanupIsRunning(),
            model.cleanupNeedsReview(),
            model.settings().snapshotRetentionPolicy,
            model.maintenanceStats(),
            model.maintenanceStatsIsLoading(),
            model.maintenanceStatsError()};
}

std::vector<std::string_view> RecoveryArtifactCleanupSection::infoLines() {
    return {"Only Quillstash-created recovery artifacts are tracked.",
            "Eligible tracked artifacts are cleaned up automatically during routine background maintenance "
            "when the "
            "recovery folder is ready.",
            "Status is based on Quillstash metadata, not a scan of Word\u2019s folder.",
            "Word\u2019s own AutoRecovery files are never targeted."};
}

RecoveryArtifactCleanupSection recoveryArtifactCleanupSection(const CleanupStorageMaintenanceInput& input) {
    RecoveryArtifactCleanupSection section;
    section.statusTitle = std::string(input.cleanupSummary.settingsTitle());
    section.statusMessage = input.cleanupSummary.settingsMessage();
    // A running request wins over an offer, which keeps the button visible but disabled until the
    // request ends. When neither flag is set, the button stays empty and none is shown.
    if (input.cleanupIsRunning) {
        section.button = CleanupButton{"Requesting Cleanup\u2026", false};
    } else if (input.shouldOfferCleanup) {
        section.button = CleanupButton{"Clean Up Recovery Artifacts", true};
    }
    return section;
}

MaintenanceStatisticsArea maintenanceStatisticsArea(const CleanupStorageMaintenanceInput& input) {
    // Loaded statistics win over both the loading flag and an error, so a reload or a failed one
    // leaves the earlier numbers on screen. Testing the loading flag first would replace them with
    // the loading label each time.
    if (const auto& stats = input.maintenanceStats) {
        return MaintenanceStatistics{
            {{"Metadata DB", formatFileByteCount(stats->estimatedMetadataDatabaseBytes)},
             {"Blob Bytes", formatFileByteCount(stats->blobReferenceStats.totalBytes)},
             {"Blob Count", std::to_string(stats->blobReferenceStats.blobCount)},
             {"Capture Attempts", std::to_string(stats->captureAttemptCount)}},
            maintenanceTime("Last Maintenance Run", stats->lastMaintenanceAt),
            maintenanceTime("Last Blob Compaction", stats->lastBlobCompactionAt)};
    }
    if (input.maintenanceStatsIsLoading) {
        return MaintenanceStatisticsLoading{};
    }
    // Reached only with no statistics and no load under way; the fixed text stands in when there
    // is no error either.
    return MaintenanceStatisticsMessage{
        input.maintenanceStatsError.value_or("No maintenance summary loaded yet.")};
}

StorageMaintenanceSection storageMaintenanceSection(const CleanupStorageMaintenanceInput& input) {
    StorageMaintenanceSection section;
    // The options follow the order allCases yields. Each keeps its policy beside the label, so the
    // selection can be matched by value and not by text.
    for (const auto policy : allCases<SnapshotRetentionPolicy>()) {
        section.options.push_back({policy, std::string(displayName(policy))});
    }
    section.selectedPolicy = input.retentionPolicy;
    section.policySubtitle = std::string(settingsSubtitle(input.retentionPolicy));
    section.statistics = maintenanceStatisticsArea(input);
    return section;
}

}  // namespace inkvault
