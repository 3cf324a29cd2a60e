/*
 * Words the cleanup summary for the user and finds the source through which a tracked file's
 * folder can be reached. The text methods work nothing out: they pick a sentence by advisoryState
 * and insert the count that belongs to that state, so whoever fills the summary must keep the
 * state and the counts in step. The resolver is independent of the summary; it goes from the most
 * certain match to the least certain one and gives no value when the choice is ambiguous.
 */
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"

#include <algorithm>

#include "InkvaultCore/model/UnicodeText.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {
namespace {

// Only exactly 1 takes the singular: 0 gives "0 tracked artifacts" and 3 gives "3 tracked
// artifacts".
std::string trackedArtifacts(std::int64_t count) {
    return count == 1 ? std::string("1 tracked artifact") : std::to_string(count) + " tracked artifacts";
}

}  // namespace

std::string_view RecoveryArtifactCleanupSummary::settingsTitle() const {
    switch (advisoryState) {
        case RecoveryArtifactCleanupAdvisoryState::clean:
            return "No cleanup needed";
        case RecoveryArtifactCleanupAdvisoryState::scheduled:
            return "Cleanup will be recommended soon";
        case RecoveryArtifactCleanupAdvisoryState::actionRequired:
            // The same state covers a cleanup that simply waits its turn and one held up by a
            // folder; hasNonReadySources tells them apart here, in settingsMessage and in
            // bannerText.
            return hasNonReadySources ? "Cleanup needs attention" : "Cleanup pending";
        case RecoveryArtifactCleanupAdvisoryState::cleanupInProgress:
            return "Cleanup in progress";
        case RecoveryArtifactCleanupAdvisoryState::cleanupFailed:
            return "Cleanup needs attention";
    }
    return {};
}

std::string RecoveryArtifactCleanupSummary::settingsMessage() const {
    switch (advisoryState) {
        case RecoveryArtifactCleanupAdvisoryState::clean:
            return "Quillstash does not have any tracked recovery artifacts waiting for cleanup.";
        case RecoveryArtifactCleanupAdvisoryState::scheduled:
            return trackedArtifacts(scheduledSoonCount) +
                   " will become eligible for cleanup after the safety delay.";
        case RecoveryArtifactCleanupAdvisoryState::actionRequired:
            if (hasNonReadySources) {
                return trackedArtifacts(staleTrackedArtifactCount) +
                       " can be cleaned up, but one or more recovery folders need attention first.";
            }
            return trackedArtifacts(staleTrackedArtifactCount) +
                   " is eligible for cleanup and will be removed automatically in the background.";
        case RecoveryArtifactCleanupAdvisoryState::cleanupInProgress:
            return "Quillstash is automatically cleaning up " + trackedArtifacts(requestedCount) +
                   " in the background.";
        case RecoveryArtifactCleanupAdvisoryState::cleanupFailed:
            return "Quillstash could not finish cleaning up " + trackedArtifacts(failedCount) + ".";
    }
    return {};
}

// No value means that no banner is due. Due files whose folders are all ready stay silent, because
// their cleanup runs in the background without the user.
std::optional<std::string_view> RecoveryArtifactCleanupSummary::bannerText() const {
    switch (advisoryState) {
        case RecoveryArtifactCleanupAdvisoryState::actionRequired:
            if (hasNonReadySources) {
                return "Quillstash has recovery artifacts it created for previous Recover Through Office App "
                       "actions, "
                       "but a recovery folder needs attention before cleanup can continue.";
            }
            return std::nullopt;
        case RecoveryArtifactCleanupAdvisoryState::cleanupFailed:
            return "Quillstash could not finish cleaning up some tracked recovery artifacts. Review cleanup "
                   "in "
                   "Settings.";
        case RecoveryArtifactCleanupAdvisoryState::clean:
        case RecoveryArtifactCleanupAdvisoryState::scheduled:
        case RecoveryArtifactCleanupAdvisoryState::cleanupInProgress:
            return std::nullopt;
    }
    return std::nullopt;
}

namespace RecoveryArtifactCleanupSourceResolver {

std::optional<ResolvedRecoveryArtifactCleanupSource> resolve(
    const RecoveryArtifactCleanupRecord& record, const std::vector<RecoverySource>& availableSources,
    const FileManager& fileManager, const Clock& clock) {
    // A match by identifier wins outright: neither the source's path nor its enabled flag is
    // looked at, so the source may by now point to another folder than the one in artifactPath.
    const auto own = std::find_if(availableSources.begin(), availableSources.end(),
                                  [&](const RecoverySource& source) { return source.id == record.sourceID; });
    if (own != availableSources.end()) {
        return ResolvedRecoveryArtifactCleanupSource{*own, true};
    }

    const std::string folderPath = standardizedPath(deletingLastPathComponent(record.artifactPath));
    const std::string folderKey = nfcNormalized(folderPath);
    // Holds pointers into availableSources, which stays unchanged during the call; the chosen
    // source is copied into the result, so no pointer outlives it.
    std::vector<const RecoverySource*> onFolder;
    for (const auto& source : availableSources) {
        if (nfcNormalized(standardizedPath(source.displayPath)) == folderKey) {
            onFolder.push_back(&source);
        }
    }

    // A single source on the folder is taken even when it is disabled or unconfirmed. Those flags
    // serve only to choose among several.
    if (onFolder.size() == 1) {
        return ResolvedRecoveryArtifactCleanupSource{*onFolder.front(), true};
    }
    if (onFolder.size() > 1) {
        const RecoverySource* usable = nullptr;
        for (const auto* source : onFolder) {
            if (source->enabled && source->isConfirmed()) {
                if (usable != nullptr) {
                    // A second usable source makes the choice ambiguous, and giving up keeps the
                    // result independent of the order of the list. With three sources on the
                    // folder, one usable gives that one, two usable give nothing.
                    return std::nullopt;
                }
                usable = source;
            }
        }
        if (usable == nullptr) {
            // Configured sources exist here but none is usable, so the ad-hoc source below is
            // deliberately not reached.
            return std::nullopt;
        }
        return ResolvedRecoveryArtifactCleanupSource{*usable, true};
    }

    bool isDirectory = false;
    // Both tests are needed: a plain file at this path exists too, but cannot serve as a folder.
    if (!fileManager.fileExists(folderPath, &isDirectory) || !isDirectory) {
        return std::nullopt;
    }
    RecoverySource adHoc;
    // Keeps the record's identifier so that the result still ties back to the record, although the
    // search above has shown that no available source carries it.
    adHoc.id = record.sourceID;
    adHoc.displayPath = folderPath;
    adHoc.sourceType = RecoverySourceType::customFolder;
    adHoc.isUserConfirmedDefault = false;
    adHoc.enabled = true;
    adHoc.status = RecoverySourceStatus::ready;
    adHoc.createdAt = clock.now();
    adHoc.updatedAt = clock.now();
    // The false flag is how a caller tells this made-up source from a configured one.
    return ResolvedRecoveryArtifactCleanupSource{std::move(adHoc), false};
}

}  // namespace RecoveryArtifactCleanupSourceResolver

}  // namespace inkvault
