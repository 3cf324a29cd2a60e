/*
 * Condenses the cleanup records still open into one summary: counts by state, the latest due time,
 * the sources concerned and a single advisory state. `load` tallies record by record while
 * collecting source identifiers, then checks the collected sources against the listing, and
 * derives the advisory state last because it depends on the finished counts. Records and sources
 * are read by two separate calls with no transaction around them here, so a concurrent write can
 * fall in between.
 */
#include "InkvaultCore/maintenance/RecoveryArtifactCleanupStatus.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace inkvault {

RecoveryArtifactCleanupStatusService::RecoveryArtifactCleanupStatusService(
    RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository,
    RecoverySourceRepository recoverySourceRepository, const FileManager& fileManager, const Clock& clock)
    : recoveryArtifactCleanupRepository_(std::move(recoveryArtifactCleanupRepository)),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      fileManager_(fileManager),
      clock_(clock) {}

RecoveryArtifactCleanupSummary RecoveryArtifactCleanupStatusService::load(Date now) {
    const auto records = recoveryArtifactCleanupRepository_.nonCompletedRecords();
    RecoveryArtifactCleanupSummary summary;
    if (records.empty()) {
        return summary;
    }
    const auto sources = recoverySourceRepository_.listSources();

    // Keyed by the identifier's canonical text, so the map's order is the summary's order.
    std::map<std::string, UUID> affected;
    for (const auto& record : records) {
        if (!summary.latestEligibleAt || *summary.latestEligibleAt < record.eligibleAt) {
            summary.latestEligibleAt = record.eligibleAt;
        }

        const auto resolved =
            RecoveryArtifactCleanupSourceResolver::resolve(record, sources, fileManager_, clock_);
        // An unresolved record is flagged here, because the later check would miss it if its own
        // source is listed as ready. A record resolved without `usesCurrentRecoverySource` adds no
        // affected source but is still counted below.
        if (!resolved) {
            affected.emplace(record.sourceID.uuidString(), record.sourceID);
            summary.hasNonReadySources = true;
        } else if (resolved->usesCurrentRecoverySource) {
            affected.emplace(resolved->source.id.uuidString(), resolved->source.id);
        }

        switch (record.state) {
            case RecoveryArtifactCleanupState::scheduled:
                // The bound is inclusive: with `now` at 12:00, a record due at 12:00 is stale and
                // one due at 12:01 is still scheduled.
                if (record.eligibleAt <= now) {
                    summary.staleTrackedArtifactCount += 1;
                } else {
                    summary.scheduledSoonCount += 1;
                }
                break;
            case RecoveryArtifactCleanupState::requested:
                summary.requestedCount += 1;
                break;
            case RecoveryArtifactCleanupState::failed:
                summary.failedCount += 1;
                break;
            case RecoveryArtifactCleanupState::completed:
                break;
        }
    }

    for (const auto& entry : affected) {
        const UUID& sourceID = entry.second;
        const auto listed = std::find_if(sources.begin(), sources.end(),
                                         [&](const RecoverySource& source) { return source.id == sourceID; });
        // A source missing from the listing counts as not ready.
        if (listed == sources.end() || listed->status != RecoverySourceStatus::ready) {
            summary.hasNonReadySources = true;
        }
        summary.affectedSourceIDs.push_back(sourceID);
    }

    using enum RecoveryArtifactCleanupAdvisoryState;
    // The order sets the precedence: 0 failed, 2 stale and 3 requested give `actionRequired`, and
    // a single failed record would turn that into `cleanupFailed`.
    if (summary.failedCount > 0) {
        summary.advisoryState = cleanupFailed;
    } else if (summary.staleTrackedArtifactCount > 0) {
        summary.advisoryState = actionRequired;
    } else if (summary.requestedCount > 0) {
        summary.advisoryState = cleanupInProgress;
    } else if (summary.scheduledSoonCount > 0) {
        summary.advisoryState = scheduled;
    } else {
        summary.advisoryState = clean;
    }
    return summary;
}

}  // namespace inkvault
