/*
 * Turns the model's cleanup and maintenance state into plain values for the settings screen to
 * show. The needed state is first copied out of the model into one input struct, and the section
 * builders read only that struct, so they can run without a model. The storage section embeds the
 * statistics area, which is one of three variants: figures, a loading note or a message.
 */
#include "InkvaultApp/views/CleanupStorageMaintenanceView.hpp"

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/ViewFormatting.hpp"

namespace inkvault {

namespace {

MetadataLabel maintenanceTime(std::string title, const std::optional<Date>& time) {
    return {std::move(title), time ? formatAbbreviatedDateTime(*time) : "Never"};
}

}  // namespace

CleanupStorageMaintenanceInput cleanupStorageMaintenanceInput(const AppModel& model) {
    // The values are matched to the struct's fields by position. The two neighbouring flags,
    // running and offered, are both bool, so swapping them would still compile and would show the
    // wrong button.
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
    // A running request is tested first, so the disabled button replaces the clickable one even
    // while cleanup is still offered. When neither holds, the button stays empty.
    if (input.cleanupIsRunning) {
        section.button = CleanupButton{"Requesting Cleanup\u2026", false};
    } else if (input.shouldOfferCleanup) {
        section.button = CleanupButton{"Clean Up Recovery Artifacts", true};
    }
    return section;
}

MaintenanceStatisticsArea maintenanceStatisticsArea(const CleanupStorageMaintenanceInput& input) {
    // Figures win over the loading flag and the error: while some are present, a reload or a
    // failed load does not replace them on screen.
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
    // Reached without figures and without a load in progress; the fallback text covers the case
    // where no error was recorded either.
    return MaintenanceStatisticsMessage{
        input.maintenanceStatsError.value_or("No maintenance summary loaded yet.")};
}

StorageMaintenanceSection storageMaintenanceSection(const CleanupStorageMaintenanceInput& input) {
    StorageMaintenanceSection section;
    for (const auto policy : allCases<SnapshotRetentionPolicy>()) {
        section.options.push_back({policy, std::string(displayName(policy))});
    }
    section.selectedPolicy = input.retentionPolicy;
    section.policySubtitle = std::string(settingsSubtitle(input.retentionPolicy));
    section.statistics = maintenanceStatisticsArea(input);
    return section;
}

}  // namespace inkvault
