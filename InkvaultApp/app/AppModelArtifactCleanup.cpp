/*
 * Carries out a user's request to clean up tracked recovery artifacts. The request loads the
 * records due for cleanup, matches them to recovery folders in the background, has saved folders
 * that are not ready chosen again, then marks and queues the records and has the queue processed.
 * Nothing is marked or queued until every record has a match and the needed folders have been
 * chosen again. The running flag spans the whole request, waits included.
 */
#include <algorithm>
#include <map>
#include <set>

#include "InkvaultApp/app/AppModel.hpp"
#include "platform/MainTaskFailure.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

/// The tracked files matched to recovery folders.
struct CleanupMatches {
    // One record without a match is enough to set this, and the request then ends without queuing
    // the others either.
    bool hasUnmatchedRecords = false;
    /// The source matched for some record, by its identifier (a later match replaces an earlier one).
    std::map<UUID, RecoverySource> sourcesByID;
    /// The matched source's identifier, by record identifier.
    std::map<UUID, UUID> sourceByRecord;
    /// The matched sources that are saved sources, by display path and then identifier.
    std::vector<UUID> currentSourceIDs;
};

CleanupMatches matchCleanupRecords(const std::vector<RecoveryArtifactCleanupRecord>& records,
                                   const std::vector<RecoverySource>& sources, const FileManager& fileManager,
                                   const Clock& clock) {
    CleanupMatches matches;
    // A set, so several records in one folder ask for that folder once.
    std::set<UUID> current;
    for (const auto& record : records) {
        const auto resolved =
            RecoveryArtifactCleanupSourceResolver::resolve(record, sources, fileManager, clock);
        if (!resolved) {
            matches.hasUnmatchedRecords = true;
            continue;
        }
        const auto id = resolved->source.id;
        matches.sourcesByID.insert_or_assign(id, resolved->source);
        matches.sourceByRecord.insert_or_assign(record.id, id);
        // Sources without this mark stay in the maps and can still be the target of a request, but
        // their folder is not asked for again.
        if (resolved->usesCurrentRecoverySource) {
            current.insert(id);
        }
    }
    matches.currentSourceIDs.assign(current.begin(), current.end());
    // This order is the order of the folder panels. Equal paths are settled by identifier text, so
    // the result does not depend on the records' order. The lookups cannot miss, because an
    // identifier enters the set after its source entered sourcesByID.
    std::sort(matches.currentSourceIDs.begin(), matches.currentSourceIDs.end(),
              [&](const UUID& a, const UUID& b) {
                  const auto& pathA = matches.sourcesByID.at(a).displayPath;
                  const auto& pathB = matches.sourcesByID.at(b).displayPath;
                  return pathA != pathB ? pathA < pathB : a.uuidString() < b.uuidString();
              });
    return matches;
}

}  // namespace

MainTask<> AppModel::requestRecoveryArtifactCleanup() {
    userActionStarted();
    // Raised before the first wait. Each exit below has to lower it, either directly or through
    // fail, or the request would look as if it still ran.
    recoveryArtifactCleanupIsRunning.set(true);
    // Reports and lowers the flag but does not end the coroutine, so each use is followed by
    // co_return.
    const auto fail = [this](std::string description) {
        lastErrorMessage.set(std::move(description));
        recoveryArtifactCleanupIsRunning.set(false);
    };
    if (!isRunningFromAppBundle()) {
        fail(DomainError(errorDomain, 103, std::string(developmentBuildMessage)).what());
        co_return;
    }
    auto load = [core = core_, currentTime = now()] {
        return core->maintenance->actionableCleanupRecords(currentTime);
    };
    auto loaded = co_await onBackground(load);
    if (!loaded) {
        fail(loaded.errorDescription());
        co_return;
    }
    const auto records = std::move(loaded.value());
    if (records.empty()) {
        bannerMessage.set("No tracked recovery artifacts need cleanup right now.");
        co_await refresh(true);
        recoveryArtifactCleanupIsRunning.set(false);
        co_return;
    }
    // The resolver looks at folders on the disk, so it runs off the main thread.
    auto match = [records, sources = recoverySources(), &fileManager = environment_.fileManager,
                  &clock = environment_.clock] {
        return matchCleanupRecords(records, sources, fileManager, clock);
    };
    // The work holds copies of the records and sources, so changes to the model during the wait do
    // not reach it.
    auto matched = co_await onBackground(match);
    if (!matched) {
        fail(matched.errorDescription());
        co_return;
    }
    const auto matches = std::move(matched.value());
    if (matches.hasUnmatchedRecords) {
        fail(
            "Quillstash could not match one or more tracked cleanup artifacts to a current recovery folder.");
        co_return;
    }
    // Saved folders that are not ready are chosen again first, one panel after another; the
    // statuses are those the request started with.
    for (const auto& id : matches.currentSourceIDs) {
        const auto& source = matches.sourcesByID.at(id);
        // A ready folder opens no panel. A refused one ends the request without fail, since a
        // cancelled panel needs no message and a wrong choice has already set its own.
        if (source.status != RecoverySourceStatus::ready && !co_await reauthorizeCleanupFolder(source)) {
            recoveryArtifactCleanupIsRunning.set(false);
            co_return;
        }
    }
    auto request = [core = core_, records, sourceByRecord = matches.sourceByRecord, currentTime = now()] {
        std::vector<UUID> ids;
        for (const auto& record : records) {
            ids.push_back(record.id);
        }
        // Marking comes first, so if it throws, no request has been queued.
        core->maintenance->markCleanupRecordsRequested(ids, currentTime);
        for (const auto& record : records) {
            const auto matchedSource = sourceByRecord.find(record.id);
            // The matched source takes precedence over the one stored in the record: a record that
            // names A but was resolved to B is queued for B.
            core->recovery->enqueueRequest(
                ProtectedActionKind::cleanupArtifact,
                matchedSource != sourceByRecord.end() ? matchedSource->second : record.sourceID,
                record.snapshotID, std::nullopt, record.id);
        }
    };
    auto requested = co_await onBackground(request);
    if (!requested) {
        fail(requested.errorDescription());
        co_return;
    }
    // The requests are already queued here, and a failure reports its text without taking them
    // back.
    if (const auto passFailure = co_await failureDescription(brokerRuntime_.processProtectedActionsNow())) {
        fail(*passFailure);
        co_return;
    }
    bannerMessage.set("Requested cleanup for tracked recovery artifacts.");
    lastErrorMessage.set(std::nullopt);
    co_await refresh(true);
    recoveryArtifactCleanupIsRunning.set(false);
}

// Returns false when the panel is cancelled or another folder is chosen; otherwise the result is
// that of saving the folder. The source is taken by value, so it lives in the coroutine across the
// wait.
MainTask<bool> AppModel::reauthorizeCleanupFolder(RecoverySource source) {
    const auto expected = standardizedPath(source.displayPath);
    const auto chosen = environment_.folderPicker.chooseFolder({
        .prompt = "Reauthorize Folder",
        .message = "To clean up tracked recovery artifacts, select this same recovery folder again so "
                   "Quillstash can "
                   "reach it.",
        .directory = std::filesystem::path(expected),
        .canCreateDirectories = false,
    });
    if (!chosen) {
        co_return false;
    }
    // Both sides are standardized, so a mere difference in spelling that this removes does not
    // count as another folder.
    if (standardizedPath(chosen->native()) != expected) {
        lastErrorMessage.set("Select the same recovery folder to continue cleanup.");
        co_return false;
    }
    // The existing identifier goes along because the matched records refer to it.
    co_return co_await persistRecoverySource(*chosen, source.sourceType, source.isUserConfirmedDefault,
                                             source.id);
}

}  // namespace inkvault
