#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "InkvaultCore/model/Record.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The state of one tracked recovery file that the system placed into an Office folder.
enum class RecoveryArtifactCleanupState { scheduled, requested, completed, failed };

constexpr auto enumCases(RecoveryArtifactCleanupState) {
    using enum RecoveryArtifactCleanupState;
    return std::to_array<EnumCase<RecoveryArtifactCleanupState>>({
        {scheduled, "scheduled"},
        {requested, "requested"},
        {completed, "completed"},
        {failed, "failed"},
    });
}

/// The overall cleanup state that a summary reports.
enum class RecoveryArtifactCleanupAdvisoryState {
    clean,
    scheduled,
    actionRequired,
    cleanupInProgress,
    cleanupFailed
};

constexpr auto enumCases(RecoveryArtifactCleanupAdvisoryState) {
    using enum RecoveryArtifactCleanupAdvisoryState;
    return std::to_array<EnumCase<RecoveryArtifactCleanupAdvisoryState>>({
        {clean, "clean"},
        {scheduled, "scheduled"},
        {actionRequired, "actionRequired"},
        {cleanupInProgress, "cleanupInProgress"},
        {cleanupFailed, "cleanupFailed"},
    });
}

namespace RecoveryArtifactCleanupPolicy {

/// Time after its placement at which a tracked file may be removed automatically, so that the
/// Office application has time to pick it up first.
inline constexpr std::chrono::minutes eligibilityDelay{10};

}  // namespace RecoveryArtifactCleanupPolicy

/// Tracks one recovery file placed into an Office folder until it is removed (a row of
/// `recovery_artifact_cleanup`; at most one per path).
struct RecoveryArtifactCleanupRecord {
    UUID id;
    std::optional<UUID> recoveryOperationID;
    UUID snapshotID;
    UUID sourceID;
    std::string artifactPath;
    Date eligibleAt;
    RecoveryArtifactCleanupState state = RecoveryArtifactCleanupState::scheduled;
    std::optional<std::string> lastErrorMessage;
    Date createdAt;
    Date updatedAt;
    std::optional<Date> completedAt;

    bool operator==(const RecoveryArtifactCleanupRecord&) const = default;
};

constexpr auto recordFields(std::type_identity<RecoveryArtifactCleanupRecord>) {
    using R = RecoveryArtifactCleanupRecord;
    return std::tuple{
        field("id", &R::id, "id"),
        field("recoveryOperationID", &R::recoveryOperationID, "recovery_operation_id"),
        field("snapshotID", &R::snapshotID, "snapshot_id"),
        field("sourceID", &R::sourceID, "source_id"),
        field("artifactPath", &R::artifactPath, "artifact_path"),
        field("eligibleAt", &R::eligibleAt, "eligible_at"),
        field("state", &R::state, "state"),
        field("lastErrorMessage", &R::lastErrorMessage, "last_error_message"),
        field("createdAt", &R::createdAt, "created_at"),
        field("updatedAt", &R::updatedAt, "updated_at"),
        field("completedAt", &R::completedAt, "completed_at"),
    };
}

/// The state of every tracked file that is not completed, with the texts the settings screen, the
/// banner and the command line show for it.
struct RecoveryArtifactCleanupSummary {
    RecoveryArtifactCleanupAdvisoryState advisoryState = RecoveryArtifactCleanupAdvisoryState::clean;
    /// Scheduled records whose `eligibleAt` has come.
    std::int64_t staleTrackedArtifactCount = 0;
    /// Scheduled records whose `eligibleAt` is still ahead.
    std::int64_t scheduledSoonCount = 0;
    std::int64_t requestedCount = 0;
    std::int64_t failedCount = 0;
    std::vector<UUID> affectedSourceIDs;
    bool hasNonReadySources = false;
    std::optional<Date> latestEligibleAt;

    /// True when some record is due or failed.
    bool isActionable() const { return staleTrackedArtifactCount > 0 || failedCount > 0; }
    std::string_view settingsTitle() const;
    std::string settingsMessage() const;
    std::optional<std::string_view> bannerText() const;

    bool operator==(const RecoveryArtifactCleanupSummary&) const = default;
};

/// The source through which a tracked file's folder is reached.
struct ResolvedRecoveryArtifactCleanupSource {
    RecoverySource source;
    /// False when `source` is made up for a folder that exists but belongs to no configured source.
    bool usesCurrentRecoverySource = false;

    bool operator==(const ResolvedRecoveryArtifactCleanupSource&) const = default;
};

namespace RecoveryArtifactCleanupSourceResolver {

/// The record's own source when it is configured; else the one configured source on the file's
/// folder (the one enabled and confirmed source when there are several); else, when the folder
/// exists, an ad-hoc source for it (`clock` gives its times). Nothing when none of these applies.
/// The file manager is consulted only when no configured source is on the folder. Folders are
/// compared after `standardizedPath` and NFC, so a precomposed and a decomposed accent match while
/// letter case still counts.
std::optional<ResolvedRecoveryArtifactCleanupSource> resolve(
    const RecoveryArtifactCleanupRecord& record, const std::vector<RecoverySource>& availableSources,
    const FileManager& fileManager, const Clock& clock);

}  // namespace RecoveryArtifactCleanupSourceResolver

}  // namespace inkvault
