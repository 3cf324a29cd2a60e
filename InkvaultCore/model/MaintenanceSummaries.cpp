/*
 * Turns the counts of maintenance passes into yes-or-no answers and sentences for the user. The
 * retention and compaction messages list every count, zeros included, while the manual summary
 * uses `didChange` to choose which of them to show. The history cleanup builds its sentence only
 * from counts above zero.
 */
#include "InkvaultCore/model/MaintenanceSummaries.hpp"

#include <string_view>

namespace inkvault {
namespace {

/// "1 stored snapshot" for exactly one; "0 stored snapshots", "2 stored snapshots" otherwise.
std::string countPhrase(std::int64_t count, std::string_view singular, std::string_view pluralSuffix) {
    // The singular text already contains its number, while the plural suffix starts with a space:
    // 3 and " health events" give "3 health events".
    if (count == 1) {
        return std::string(singular);
    }
    return std::to_string(count) + std::string(pluralSuffix);
}

}  // namespace

// One count above zero is enough, even if only empty histories were removed.
bool RetentionMaintenanceSummary::didChange() const {
    return captureAttemptsPruned > 0 || healthEventsPruned > 0 || recoveryOperationsPruned > 0 ||
           snapshotsPruned > 0 || historiesDeleted > 0;
}

std::string RetentionMaintenanceSummary::userFacingMessage() const {
    return "Retention maintenance pruned " +
           countPhrase(captureAttemptsPruned, "1 capture attempt", " capture attempts") + ", " +
           countPhrase(healthEventsPruned, "1 health event", " health events") + ", " +
           countPhrase(recoveryOperationsPruned, "1 recovery activity entry", " recovery activity entries") +
           ", and " + countPhrase(snapshotsPruned, "1 stored snapshot", " stored snapshots") +
           ", and removed " + countPhrase(historiesDeleted, "1 empty history", " empty histories") + ".";
}

bool BlobCompactionSummary::didChange() const {
    return orphanedBlobReferencesRemoved > 0 || orphanedBlobFilesDeleted > 0 || strayBlobFilesDeleted > 0;
}

std::string BlobCompactionSummary::userFacingMessage() const {
    return "Blob compaction removed " +
           countPhrase(orphanedBlobReferencesRemoved, "1 orphaned blob reference",
                       " orphaned blob references") +
           ", " + countPhrase(orphanedBlobFilesDeleted, "1 orphaned blob file", " orphaned blob files") +
           ", and " + countPhrase(strayBlobFilesDeleted, "1 stray blob file", " stray blob files") + ".";
}

// A part that changed nothing is dropped, because its own message would be a row of zeros. With no
// retention changes and 3 stray files deleted, the user reads only "Blob compaction removed 0
// orphaned blob references, 0 orphaned blob files, and 3 stray blob files."
std::string ManualMaintenanceSummary::userFacingMessage() const {
    const bool retentionChanged = retention.didChange();
    const bool compactionChanged = blobCompaction.didChange();
    if (retentionChanged && compactionChanged) {
        return retention.userFacingMessage() + " " + blobCompaction.userFacingMessage();
    }
    if (retentionChanged) {
        return retention.userFacingMessage();
    }
    if (compactionChanged) {
        return blobCompaction.userFacingMessage();
    }
    return "Maintenance finished. Nothing needed pruning or compaction.";
}

bool HistoryCleanupSummary::didChange() const {
    return mergedHistoryCount > 0 || deletedHistoryCount > 0 || canonicalizedHistoryCount > 0 ||
           deletedTemplateHistoryCount > 0;
}

std::string HistoryCleanupSummary::userFacingMessage() const {
    std::string parts;
    // Appends one phrase to `parts`. The number stands after the verb in these phrases, so the
    // plural takes a prefix as well as a suffix, unlike `countPhrase`.
    const auto add = [&](std::int64_t count, std::string_view one, std::string_view prefix,
                         std::string_view pluralSuffix) {
        if (count < 1) {
            return;
        }
        // The joining word goes in only before a second or third phrase, so skipped counts leave
        // no stray "and".
        if (!parts.empty()) {
            parts += " and ";
        }
        parts += count == 1 ? std::string(one)
                            : std::string(prefix) + std::to_string(count) + std::string(pluralSuffix);
    };
    // The merge phrase takes its number from `deletedHistoryCount`; `mergedHistoryCount` gets no
    // phrase, as a pass reports the same count in both.
    add(deletedHistoryCount, "merged 1 duplicate recovery history", "merged ",
        " duplicate recovery histories");
    add(canonicalizedHistoryCount, "standardized 1 surviving title", "standardized ", " surviving titles");
    add(deletedTemplateHistoryCount, "removed 1 template-only capture", "removed ",
        " template-only captures");
    if (parts.empty()) {
        return "Recovery-history cleanup did not need to change anything.";
    }
    // With counts 2, 1 and 0 the result is "Cleaned up legacy recovery histories: merged 2
    // duplicate recovery histories and standardized 1 surviving title."
    return "Cleaned up legacy recovery histories: " + parts + ".";
}

}  // namespace inkvault
