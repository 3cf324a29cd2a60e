/*
 * Turns activity in watched recovery folders into candidate files for a handler, and remembers per
 * source which versions were accounted for. reconcileWatches settles which folders are held and
 * installs them; their events go through activityQueue_ to passes, which compare fingerprints and
 * give changed files to the stabilization scheduler. The outcome of handling a stable file decides
 * whether it is recorded, retried, deferred or left to the next pass. stateMutex_ guards folders
 * and accesses, fingerprintMutex_ the candidate memory, and keptMutex_ the writes a held database
 * refused; none of them is taken while another is held.
 */
#include "InkvaultCore/watch/WatchCoordinator.hpp"

#include <algorithm>
#include <utility>

#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "InkvaultCore/watch/CandidateDeferred.hpp"
#include "InkvaultCore/watch/ProtectedFolderAccessLog.hpp"
#include "InkvaultCore/watch/WatchPathRouter.hpp"
#include "platform/Base64.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

/// The pause before the offer that follows the given number of failed handlings of a candidate.
std::chrono::seconds failedCandidateRetryPause(int failures) {
    // The pause doubles with each failure: one failure gives the first pause, two give twice and
    // three give four times that. The clamp keeps the shift between 0 and 20, so a count of 0 (a
    // deferred candidate that never failed) also gives the first pause and a large count cannot
    // overflow the shift.
    return WatchCoordinator::failedCandidateFirstRetryPause * (1 << std::clamp(failures - 1, 0, 20));
}

}  // namespace

// Condenses what decides access to a source into one string, which reconcileSource compares to
// tell whether a permission problem was already reported for this state. The status is left out on
// purpose of that use: writing needsPermission must not make the source look changed. A confirmed,
// enabled source without a bookmark ends in "|1|1|none".
std::string permissionFingerprint(const RecoverySource& source) {
    std::string bookmark = "none";
    if (source.bookmarkData) {
        const Bytes& data = *source.bookmarkData;
        // The bookmark is represented by its length and its first 24 bytes. The minimum keeps
        // shorter data in bounds: 10 bytes give "10:" followed by the Base64 of all 10.
        const Bytes head(data.begin(),
                         data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 24)));
        bookmark = std::to_string(data.size()) + ":" + base64Encode(head);
    }
    return source.displayPath + "|" + std::string(rawValue(source.sourceType)) + "|" +
           (source.isUserConfirmedDefault ? "1" : "0") + "|" + (source.enabled ? "1" : "0") + "|" + bookmark;
}

bool directoryMapsEqual(const WatchedDirectoryMap& first, const WatchedDirectoryMap& second) {
    // With equal sizes, finding every key of the second map in the first proves that both hold the
    // same sources. Without this check, a source present only in the first map would go unnoticed.
    if (first.size() != second.size()) {
        return false;
    }
    for (const auto& [sourceID, url] : second) {
        const auto found = first.find(sourceID);
        if (found == first.end() ||
            standardizedPath(found->second.native()) != standardizedPath(url.native())) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<WatchCoordinator> WatchCoordinator::create(
    RecoverySourceRepository recoverySourceRepository, HealthEventRepository healthEventRepository,
    WatchBaselineRepository watchBaselineRepository,
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger, BookmarkAccessManager bookmarkAccessManager,
    CandidateClassifier candidateClassifier, StabilizationScheduler& stabilizationScheduler,
    StableCandidateHandler snapshotIngestor, std::shared_ptr<WatchBackend> backend,
    StableCandidateHandler stableCandidateHandler, const Clock& clock, UUIDSource& uuidSource,
    Executor& executor, const FileManager& fileManager,
    std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites) {
    // The coordinator has to be owned by a shared_ptr. Its methods call shared_from_this for tasks
    // that must keep it alive, which throws without such an owner, and weak_from_this for those
    // that must not.
    return std::shared_ptr<WatchCoordinator>(new WatchCoordinator(
        std::move(recoverySourceRepository), std::move(healthEventRepository),
        std::move(watchBaselineRepository), std::move(diagnosticsLogger), std::move(bookmarkAccessManager),
        std::move(candidateClassifier), stabilizationScheduler, std::move(snapshotIngestor),
        std::move(backend), std::move(stableCandidateHandler), clock, uuidSource, executor, fileManager,
        std::move(heldDatabaseWrites)));
}

WatchCoordinator::WatchCoordinator(
    RecoverySourceRepository recoverySourceRepository, HealthEventRepository healthEventRepository,
    WatchBaselineRepository watchBaselineRepository,
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger, BookmarkAccessManager bookmarkAccessManager,
    CandidateClassifier candidateClassifier, StabilizationScheduler& stabilizationScheduler,
    StableCandidateHandler snapshotIngestor, std::shared_ptr<WatchBackend> backend,
    StableCandidateHandler stableCandidateHandler, const Clock& clock, UUIDSource& uuidSource,
    Executor& executor, const FileManager& fileManager,
    std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites)
    : recoverySourceRepository_(std::move(recoverySourceRepository)),
      healthEventRepository_(std::move(healthEventRepository)),
      watchBaselineRepository_(std::move(watchBaselineRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      bookmarkAccessManager_(std::move(bookmarkAccessManager)),
      candidateClassifier_(std::move(candidateClassifier)),
      stabilizationScheduler_(stabilizationScheduler),
      snapshotIngestor_(std::move(snapshotIngestor)),
      backend_(std::move(backend)),
      stableCandidateHandler_(std::move(stableCandidateHandler)),
      clock_(clock),
      uuidSource_(uuidSource),
      executor_(executor),
      fileManager_(fileManager),
      heldDatabaseWrites_(std::move(heldDatabaseWrites)) {}

WatchCoordinator::~WatchCoordinator() {
    // A task that is about to pass over a batch finds the queue closed; one that runs a pass holds
    // the coordinator, so this runs after it (or at its end, on its thread).
    std::lock_guard lock(activityQueue_->mutex);
    // The backend's handler and posted tasks share the queue and can outlive the coordinator. Once
    // it is closed, enqueueActivity drops what they bring and a posted task ends without posting
    // another.
    activityQueue_->closed = true;
    activityQueue_->batches.clear();
}

// Needs only the queue and a weak reference, so an event can arrive while the coordinator is going
// away and does not keep it alive. The draining flag ensures that one task at a time works through
// the queue.
void WatchCoordinator::enqueueActivity(const std::shared_ptr<ActivityQueue>& queue,
                                       const std::weak_ptr<WatchCoordinator>& owner, Executor& executor,
                                       std::vector<UUID> batch) {
    {
        std::lock_guard lock(queue->mutex);
        if (queue->closed) {
            return;
        }
        queue->batches.push_back(std::move(batch));
        // The first batch finds the flag false, sets it and posts a task. Batches that come while
        // it is true are only added, because the task under way looks at the queue again before it
        // ends.
        if (std::exchange(queue->draining, true)) {
            return;
        }
    }
    // Posted after the lock is released, since the task locks the same mutex. The task holds the
    // executor by reference, so the executor has to outlive it.
    executor.post([queue, owner, &executor] { passOverNextBatch(queue, owner, executor); });
}

// Takes one batch, passes over its sources and posts itself again if more is waiting. Other tasks
// of the executor get a turn between batches, and batches of one queue are handled in order
// without overlapping.
void WatchCoordinator::passOverNextBatch(const std::shared_ptr<ActivityQueue>& queue,
                                         const std::weak_ptr<WatchCoordinator>& owner, Executor& executor) {
    // True when nothing is left to pass over; the next task may then be posted by `enqueueActivity`.
    const auto drained = [&queue] {
        // The caller must hold the queue's mutex. Finding the queue empty and clearing the flag
        // have to be one step: a batch added in between would see the flag still set, post no task
        // and stay in the queue until later activity.
        if (queue->closed || queue->batches.empty()) {
            queue->draining = false;
            return true;
        }
        return false;
    };
    std::vector<UUID> batch;
    {
        std::lock_guard lock(queue->mutex);
        if (drained()) {
            return;
        }
        batch = std::move(queue->batches.front());
        queue->batches.pop_front();
    }
    // The coordinator is held for the length of the pass, so it cannot be destroyed in the middle
    // of it. If it is already gone, the batch is dropped.
    if (const auto coordinator = owner.lock()) {
        // The broker's heartbeat goes on only while its passes move on (`WorkProgress`).
        const auto work = WorkProgress::process().begin("pass over the watched folders");
        coordinator->handleDirectoryActivity(batch);
    }
    {
        // The flag stayed set during the pass, so activity that arrived meanwhile was only queued.
        // This second look finds it and posts the task for it.
        std::lock_guard lock(queue->mutex);
        if (drained()) {
            return;
        }
    }
    executor.post([queue, owner, &executor] { passOverNextBatch(queue, owner, executor); });
}

// The caller must hold stateMutex_. Removes the source's access and reason, stops the access and
// returns what is to be logged, so that the logging can wait until the lock is released. The
// folder in activeDirectoryURLs_ is left alone; a caller that gives up the folder as well erases
// it afterwards.
std::optional<WatchCoordinator::ReleasedAccess> WatchCoordinator::releaseLocked(const UUID& sourceID) {
    std::shared_ptr<SecurityScopedAccess> access;
    if (const auto found = activeSecurityScopedAccesses_.find(sourceID);
        found != activeSecurityScopedAccesses_.end()) {
        access = std::move(found->second);
        activeSecurityScopedAccesses_.erase(found);
    }
    std::optional<ProtectedFolderAccessReason> reason;
    if (const auto found = activeAccessReasons_.find(sourceID); found != activeAccessReasons_.end()) {
        reason = found->second;
        activeAccessReasons_.erase(found);
    }
    // A folder held without a security-scoped access can still have a reason. That reason is gone
    // by now, but nothing was released and there is nothing to log.
    if (!access) {
        return std::nullopt;
    }
    if (access->isActive()) {
        access->stop();
    }
    if (!reason) {
        return std::nullopt;
    }
    // The path for the log entry comes from the folder map, so callers must not erase or replace
    // the source's folder before they call this method.
    const auto folder = activeDirectoryURLs_.find(sourceID);
    return ReleasedAccess{
        sourceID, *reason,
        folder == activeDirectoryURLs_.end() ? std::string("unknown") : folder->second.native()};
}

// Callers use this after releasing stateMutex_, so that writing the log does not hold up other
// threads. Empty entries are skipped, which lets them pass the results of releaseLocked as they
// are.
void WatchCoordinator::logReleases(const std::vector<std::optional<ReleasedAccess>>& releases) {
    for (const auto& release : releases) {
        if (release) {
            logProtectedFolderAccess(diagnosticsLogger_.get(), ProtectedFolderAccessChange::released,
                                     release->sourceID, release->reason, release->directoryPath);
        }
    }
}

// Puts a new access in the place of the one the source held. The old one is stopped and logged as
// released before the new one is logged as acquired. The folder itself is not set here: callers
// store it afterwards, so that the release is logged with the old path.
void WatchCoordinator::registerProtectedFolderAccess(const ResolvedRecoverySourceAccess& access,
                                                     const UUID& sourceID,
                                                     ProtectedFolderAccessReason reason) {
    std::optional<ReleasedAccess> released;
    {
        std::lock_guard lock(stateMutex_);
        released = releaseLocked(sourceID);
        if (access.securityScopedAccess) {
            activeSecurityScopedAccesses_[sourceID] = access.securityScopedAccess;
        } else {
            activeSecurityScopedAccesses_.erase(sourceID);
        }
        // Recorded even when there is no security-scoped access. reconcileSource takes a recorded
        // reason as a sign that access was already arranged and does not acquire it again on each
        // round.
        activeAccessReasons_[sourceID] = reason;
    }
    logReleases({released});
    if (access.securityScopedAccess) {
        logProtectedFolderAccess(diagnosticsLogger_.get(), ProtectedFolderAccessChange::acquired, sourceID,
                                 reason, access.url.native());
    }
}

// Gives up the access and its reason but keeps the folder in activeDirectoryURLs_. Passes go on
// using that folder, and the next reconcileWatches finds no reason recorded and tries to acquire
// access again.
void WatchCoordinator::releaseProtectedFolderAccess(const UUID& sourceID) {
    std::optional<ReleasedAccess> released;
    {
        std::lock_guard lock(stateMutex_);
        released = releaseLocked(sourceID);
    }
    logReleases({released});
}

// Sets a folder and an optional access for a source directly, without validating the folder. The
// remembered permission problem is cleared too, so a later loss of access is reported again even
// though the source itself did not change.
void WatchCoordinator::registerTemporaryAccess(const UUID& sourceID, const std::filesystem::path& url,
                                               std::shared_ptr<SecurityScopedAccess> securityScopedAccess) {
    std::optional<ReleasedAccess> released;
    {
        std::lock_guard lock(stateMutex_);
        released = releaseLocked(sourceID);
        // Without an access no reason is stored either, so a later reconcileSource that keeps this
        // folder still tries to acquire one.
        if (securityScopedAccess) {
            activeSecurityScopedAccesses_[sourceID] = std::move(securityScopedAccess);
            activeAccessReasons_[sourceID] = ProtectedFolderAccessReason::watchInstall;
        }
        activeDirectoryURLs_[sourceID] = std::filesystem::path(standardizedPath(url.native()));
        blockedPermissionFingerprints_.erase(sourceID);
    }
    logReleases({released});
}

// Keeps the claim alive until another one replaces it or stopAll lets it go. Its type is hidden
// because the coordinator only owns it and never looks inside.
void WatchCoordinator::holdWhileWatching(std::shared_ptr<const void> claim) {
    std::lock_guard lock(stateMutex_);
    watchClaim_ = std::move(claim);
}

// The order matters. The backend is stopped first, so that no handler call can add a batch after
// the queue is emptied. Then the scheduled candidates are cancelled, the accesses released and the
// candidate memory cleared, and the claim goes last. Writes the database refused are not
// discarded: they stay in kept_ for a later attempt.
void WatchCoordinator::stopAll() {
    backend_->stop();
    {
        std::lock_guard lock(activityQueue_->mutex);
        // The queue is emptied but not closed, unlike in the destructor, so watches installed
        // later can go on using it.
        activityQueue_->batches.clear();
    }
    stabilizationScheduler_.cancelAll();
    std::vector<std::optional<ReleasedAccess>> releases;
    {
        std::lock_guard lock(stateMutex_);
        // The identifiers are copied first, because releaseLocked erases from the very map that is
        // being walked.
        std::vector<UUID> held;
        for (const auto& [sourceID, access] : activeSecurityScopedAccesses_) {
            held.push_back(sourceID);
        }
        for (const auto& sourceID : held) {
            // Has to happen before activeDirectoryURLs_ is cleared below, or each release would be
            // logged with the path "unknown".
            releases.push_back(releaseLocked(sourceID));
        }
        activeSecurityScopedAccesses_.clear();
        activeAccessReasons_.clear();
        activeDirectoryURLs_.clear();
        blockedPermissionFingerprints_.clear();
    }
    {
        std::lock_guard lock(fingerprintMutex_);
        lastSeenCandidateFingerprints_.clear();
        seededInitialCandidateBaselineSourceIDs_.clear();
        failedCandidates_.clear();
    }
    logReleases(releases);
    std::shared_ptr<const void> claim;
    {
        std::lock_guard lock(stateMutex_);
        // Moved into a local variable, so that whatever the claim does when it is released happens
        // at the end of the method, with the lock no longer held.
        claim = std::move(watchClaim_);
    }
    // Let go last: the watches and their folders' access are given up by now.
}

// Clears only what is in memory. The source counts as not seeded afterwards, so its next pass
// reads the stored baseline: it resumes from it when it belongs to the same folder and is a first
// pass otherwise. Takes fingerprintMutex_, so the caller must not hold it.
void WatchCoordinator::forgetCandidateState(const UUID& sourceID) {
    std::lock_guard lock(fingerprintMutex_);
    lastSeenCandidateFingerprints_.erase(sourceID);
    seededInitialCandidateBaselineSourceIDs_.erase(sourceID);
    failedCandidates_.erase(sourceID);
}

// Drops all that is held in memory for the source: access, reason, folder, reported permission
// problem and candidate memory. The release comes before the folder is erased because its log
// entry needs the path. The backend is not told here; reconcileWatches installs the new list when
// it sees that the folders differ. Must be called with neither stateMutex_ nor fingerprintMutex_
// held.
void WatchCoordinator::purgeSource(const UUID& sourceID) {
    std::optional<ReleasedAccess> released;
    {
        std::lock_guard lock(stateMutex_);
        released = releaseLocked(sourceID);
        activeDirectoryURLs_.erase(sourceID);
        blockedPermissionFingerprints_.erase(sourceID);
    }
    forgetCandidateState(sourceID);
    logReleases({released});
}

// Runs one pass for each source named. Writes left over from a held database are tried first, so
// that older results go in before the ones this pass produces.
void WatchCoordinator::handleDirectoryActivity(const std::vector<UUID>& sourceIDs) {
    writeKept();
    // The set removes repeats: a batch of A, B and A leads to one pass over A and one over B.
    for (const auto& sourceID : std::set<UUID>(sourceIDs.begin(), sourceIDs.end())) {
        handleSourceActivity(sourceID);
        noteWorkProgress();
    }
}

// Runs the pass over one source: reads it afresh, finds its folder or acquires access to it, and
// hands both to handleCandidateActivity. A source that cannot be read or no longer exists is
// skipped without a status, since there may be no record to write it to.
void WatchCoordinator::handleSourceActivity(const UUID& sourceID) {
    std::optional<RecoverySource> source;
    try {
        source = recoverySourceRepository_.source(sourceID);
    } catch (const std::exception&) {
        return;
    }
    if (!source) {
        return;
    }

    std::optional<std::filesystem::path> folder;
    {
        // The path is copied under the lock and used after it, because acquiring, validating and
        // listing a folder can be slow.
        std::lock_guard lock(stateMutex_);
        if (const auto held = activeDirectoryURLs_.find(sourceID); held != activeDirectoryURLs_.end()) {
            folder = held->second;
        }
    }
    // No folder is held, for example because an event was still queued when the source was purged.
    // Access is then acquired on the spot, and the folder is registered only once it has been
    // validated.
    if (!folder) {
        const auto access =
            bookmarkAccessManager_.acquireAccess(*source, ProtectedFolderAccessReason::directoryEvent);
        if (!access) {
            writeStatus(sourceID, RecoverySourceStatus::needsPermission, "permission_denied",
                        permissionDeniedMessage, std::nullopt, std::nullopt);
            return;
        }
        const auto validation = bookmarkAccessManager_.validate(*source, access->url, fileManager_);
        if (!validation.isUsable()) {
            writeStatus(sourceID, RecoverySourceStatus::needsAttention, validation.errorCode,
                        validation.errorMessage, std::nullopt, std::nullopt);
            // This access was never registered, so no later release would find it. It has to be
            // stopped here.
            if (access->securityScopedAccess) {
                access->securityScopedAccess->stop();
            }
            return;
        }
        registerProtectedFolderAccess(*access, sourceID, ProtectedFolderAccessReason::directoryEvent);
        {
            std::lock_guard lock(stateMutex_);
            activeDirectoryURLs_[sourceID] = *validation.resolvedURL;
        }
        folder = *validation.resolvedURL;
    }

    // Replaced by ready at the end of the pass only if no candidate is handed on; otherwise the
    // source stays in processing when the pass ends.
    writeStatus(sourceID, RecoverySourceStatus::processing, std::nullopt, std::nullopt, clock_.now(),
                std::nullopt);
    handleCandidateActivity(*source, *folder);
}

// Compares a folder with what is known about it and hands on what is new. The stored baseline is
// read first, the listing and comparison run under fingerprintMutex_, and the stored baseline, the
// log and the scheduler are dealt with after that lock is released. The pass ends in one of three
// ways: the folder proved unusable, candidates were scheduled, or nothing had changed and the
// source is ready.
void WatchCoordinator::handleCandidateActivity(const RecoverySource& source,
                                               const std::filesystem::path& folder) {
    // How this pass compares the folder: with this coordinator's previous pass, with what an
    // earlier pass (of this process or another) accounted for in the folder, as the very first
    // pass over the folder, or, when what was kept cannot be read, handing on every candidate.
    enum class PassKind { ongoing, resumed, first, unknown };

    // Read before the listing step, which never waits for the database. Another pass may seed the
    // source meanwhile; the listing step then finds it seeded and goes on from there.
    std::optional<WatchBaseline> kept;
    bool keptUnreadable = false;
    bool seededBefore = false;
    {
        std::lock_guard lock(fingerprintMutex_);
        seededBefore = seededInitialCandidateBaselineSourceIDs_.contains(source.id);
    }
    // The stored baseline matters only until the first pass of this coordinator over the source.
    // After that the fingerprints in memory are the newer ones, and the database is not read
    // again.
    if (!seededBefore) {
        try {
            kept = watchBaselineRepository_.baseline(source.id);
        } catch (const std::exception& error) {
            keptUnreadable = true;
            log("watch_baseline_failed", HealthSeverity::warning,
                "Could not read which recovery files were already seen; every candidate is handed on.",
                {{"error", error.what()}, {"source_id", source.id.uuidString()}});
        }
    }

    std::size_t visibleEntryCount = 0;
    std::size_t candidateCount = 0;
    bool isBaselinePass = false;
    PassKind passKind = PassKind::ongoing;
    std::vector<std::filesystem::path> handedOn;
    CandidateFingerprints baselineFingerprints;
    std::vector<std::string> gonePaths;
    std::optional<RecoverySourceValidation> failedValidation;
    {
        // Held from the listing until the new fingerprints are stored. Two passes over the same
        // source could otherwise both compare with the old fingerprints and hand on the same
        // version twice.
        std::lock_guard lock(fingerprintMutex_);
        std::vector<std::filesystem::path> entries;
        try {
            entries = listCandidateEntries(folder, source.sourceType, fileManager_);
        } catch (const std::exception&) {
            // A folder that can no longer be listed is checked the way a new access is; only a
            // folder that still validates counts as empty. Otherwise a deleted watched folder
            // would read as an empty one and its source would show ready for ever.
            auto validation = bookmarkAccessManager_.validate(source, folder, fileManager_);
            if (!validation.isUsable()) {
                failedValidation = std::move(validation);
            }
        }
        if (!failedValidation) {
            const auto selected = selectRecoveryCandidates(entries, source.sourceType);
            // Stays empty for a first pass and for an unknown one, so that no candidate counts as
            // seen before.
            CandidateFingerprints previous;
            if (seededInitialCandidateBaselineSourceIDs_.contains(source.id)) {
                passKind = PassKind::ongoing;
                if (const auto found = lastSeenCandidateFingerprints_.find(source.id);
                    found != lastSeenCandidateFingerprints_.end()) {
                    previous = found->second;
                }
            } else if (kept && standardizedPath(kept->directoryPath) == standardizedPath(folder.native())) {
                // A stored baseline is used only if it was made for this same folder. If the
                // source now points elsewhere, its old paths say nothing about the new folder and
                // the pass counts as a first one.
                passKind = PassKind::resumed;
                previous = kept->fingerprints;
            } else {
                passKind = keptUnreadable ? PassKind::unknown : PassKind::first;
            }
            // Files already present are passed over only in a true first pass of a source that
            // asks for it. A pass whose stored baseline could not be read never does so, because a
            // file it skipped might be one that was not handled yet.
            isBaselinePass = passKind == PassKind::first && shouldSeedInitialBaseline(source);
            auto outcome =
                candidatesToProcess(selected, previous, isBaselinePass, baselineReferenceDate(source));
            // Adds candidates whose earlier handling failed or was put off and whose time has
            // come. The comparison alone would leave them out, since their contents did not
            // change.
            offerFailedCandidatesAgain(source.id, outcome, clock_.now());
            std::set<std::string> selectedPaths;
            for (const auto& candidate : selected) {
                selectedPaths.insert(candidate.native());
            }
            // A path known before but not selected now is gone. With a and b known and b and c
            // selected, a is collected here while c is simply new.
            for (const auto& [path, fingerprint] : previous) {
                if (!selectedPaths.contains(path)) {
                    gonePaths.push_back(path);
                }
            }
            if (isBaselinePass) {
                // What the baseline skips is accounted for; what it hands on is recorded once queued.
                baselineFingerprints = outcome.fingerprints;
                // If three fingerprinted candidates are found and one is handed on, the other two
                // remain in the stored baseline. Should the process end before the third is
                // handled, a later process still sees it as new.
                for (const auto& candidate : outcome.candidates) {
                    baselineFingerprints.erase(candidate.native());
                }
            }
            // Unlike the stored baseline, the memory also includes the candidates handed on now.
            // The next pass therefore does not schedule the same version a second time while the
            // first is being handled; a version that has to come back is removed again by
            // handCandidateToNextPass or offered through failedCandidates_.
            lastSeenCandidateFingerprints_[source.id] = std::move(outcome.fingerprints);
            seededInitialCandidateBaselineSourceIDs_.insert(source.id);
            visibleEntryCount = entries.size();
            candidateCount = selected.size();
            handedOn = std::move(outcome.candidates);
        }
    }

    if (failedValidation) {
        // Released before the status is written: a reconciling pass that reads the new status finds
        // the folder no longer held, so it validates it again instead of keeping it as ready.
        purgeSource(source.id);
        writeStatus(source.id, RecoverySourceStatus::needsAttention, failedValidation->errorCode,
                    failedValidation->errorMessage, std::nullopt, std::nullopt);
        return;
    }

    // Saved before anything is handed on, so a candidate queued meanwhile is recorded after it. A
    // pass that could not read what was kept handed everything on: it records the folder alone (and
    // keeps what is recorded for it), so a later process goes on from what gets queued now.
    if (passKind == PassKind::first || passKind == PassKind::unknown) {
        BaselineWrite seed;
        seed.kind = BaselineWrite::Kind::seed;
        seed.sourceID = source.id;
        seed.directoryPath = folder.native();
        // Empty unless this was a baseline pass. A first pass that skips nothing, like one that
        // could not read the stored baseline, records only the folder.
        seed.fingerprints = std::move(baselineFingerprints);
        seed.at = clock_.now();
        writeBaseline(std::move(seed));
    } else if (!gonePaths.empty()) {
        // Removes vanished files from the stored baseline. A file that comes back with the same
        // contents would otherwise be taken by a later process for one already dealt with.
        BaselineWrite forget;
        forget.kind = BaselineWrite::Kind::forget;
        forget.sourceID = source.id;
        forget.paths = std::move(gonePaths);
        writeBaseline(std::move(forget));
    }

    const std::string directoryPath = folder.native();
    const std::string sourceID = source.id.uuidString();
    if (isBaselinePass && candidateCount > 0) {
        log("directory_activity_seeded_baseline", HealthSeverity::info,
            handedOn.empty()
                ? "Seeded the initial candidate baseline and skipped importing pre-existing recovery "
                  "files."
                : "Seeded the initial candidate baseline, importing fresh recovery files while "
                  "skipping older pre-existing files.",
            {{"candidate_count", std::to_string(candidateCount)},
             {"directory_path", directoryPath},
             {"fresh_candidate_count", std::to_string(handedOn.size())},
             {"source_id", sourceID}});
    } else if (passKind == PassKind::resumed && candidateCount > 0) {
        log("directory_activity_resumed_baseline", HealthSeverity::info,
            "Compared the recovery folder with what was seen before it was last watched.",
            {{"candidate_count", std::to_string(candidateCount)},
             {"directory_path", directoryPath},
             {"fresh_candidate_count", std::to_string(handedOn.size())},
             {"source_id", sourceID}});
    }

    if (!handedOn.empty()) {
        // Each scheduled callback holds the coordinator, which therefore lives at least until the
        // scheduler lets go of the callback.
        const std::shared_ptr<WatchCoordinator> self = shared_from_this();
        for (const auto& candidate : handedOn) {
            stabilizationScheduler_.schedule(
                source, candidate,
                [self](const RecoverySource& stableSource, const std::filesystem::path& candidateURL,
                       std::stop_token stopToken) {
                    self->handleStableCandidate(stableSource, candidateURL, std::move(stopToken));
                });
        }
        // Leaves without writing ready, as the candidates just scheduled still have to be handled.
        return;
    }

    if (candidateCount > 0) {
        log("directory_activity_no_changed_candidates", HealthSeverity::info,
            "Recovery folder activity only touched candidates already seen with the same contents.",
            {{"candidate_count", std::to_string(candidateCount)},
             {"directory_path", directoryPath},
             {"source_id", sourceID}});
    } else {
        log("directory_activity_no_candidates", HealthSeverity::info,
            "Recovery folder activity did not yield any candidate files.",
            {{"directory_path", directoryPath},
             {"source_id", sourceID},
             {"visible_entry_count", std::to_string(visibleEntryCount)}});
    }
    // Also ends the needsAttention left by an earlier failure, once a pass finds nothing to hand
    // on. The activity time is renewed, while the time of the last successful access is not given.
    writeStatus(source.id, RecoverySourceStatus::ready, std::nullopt, std::nullopt, clock_.now(),
                std::nullopt);
}

// Gives candidatesToProcess a date to go with the baseline flag: the last snapshot for the two
// fixed source types and none for the others. The switch names every type and has no default, so
// that compilers can warn when a type is added and not considered here.
std::optional<Date> WatchCoordinator::baselineReferenceDate(const RecoverySource& source) const {
    switch (source.sourceType) {
        case RecoverySourceType::excelAutoRecoveryFixed:
        case RecoverySourceType::powerPointAutoRecoveryFixed:
            return source.lastSnapshotAt;
        case RecoverySourceType::wordAutoRecoverySuggested:
        case RecoverySourceType::customFolder:
            break;
    }
    return std::nullopt;
}

// Runs the handler on a stable file and sorts the outcome. Success clears earlier failures and
// records the version; a cancelled task leaves no trace; a file that changed or a busy database
// sends the candidate to the next pass; a deferral keeps it with the time the handler gave.
// Anything else is reported and counted as a failure. The specific exceptions must be caught
// before std::exception, or they would all count as failures.
void WatchCoordinator::handleStableCandidate(const RecoverySource& source,
                                             const std::filesystem::path& candidateURL,
                                             std::stop_token stopToken) {
    // Taken before the copy: a version written after it differs from what is recorded below, so at
    // worst a later process queues it once more (the ingestor drops a repeat of a history's latest
    // content); recording a later fingerprint could pass over a version that was never queued.
    const auto work = WorkProgress::process().begin("staging a stable candidate");
    const auto fingerprint = candidateFingerprint(candidateURL);
    try {
        // A handler that was given takes the place of the ingestor; the two are never both called
        // for one candidate.
        if (stableCandidateHandler_) {
            stableCandidateHandler_(source, candidateURL, std::move(stopToken));
        } else {
            snapshotIngestor_(source, candidateURL, std::move(stopToken));
        }
    } catch (const CancellationError&) {
        // The scheduler replaced or cancelled the candidate's task: nothing to report.
        return;
    } catch (const SourceChangedDuringCopyError&) {
        // Still being written: not a failure, and not to be dropped either.
        handCandidateToNextPass(source, candidateURL, /*changedWhileCopied=*/true);
        return;
    } catch (const CandidateDeferred& deferred) {
        // Left for later by the handler: not handled, so not accounted for, and offered again.
        deferCandidate(source, candidateURL, deferred, fingerprint);
        return;
    } catch (const MetadataStoreError& error) {
        if (error.isBusy()) {
            // The database is held: no failure of the candidate, which the next pass hands on again.
            {
                // tellHeld reads and changes kept_, which this mutex guards. The lock ends with
                // this block, before handCandidateToNextPass takes other locks.
                const std::lock_guard lock(keptMutex_);
                tellHeld(error);
            }
            handCandidateToNextPass(source, candidateURL, /*changedWhileCopied=*/false);
            return;
        }
        reportStableCandidateFailure(source, candidateURL, error);
        noteFailedCandidate(source, candidateURL);
        return;
    } catch (const std::exception& error) {
        reportStableCandidateFailure(source, candidateURL, error);
        noteFailedCandidate(source, candidateURL);
        return;
    } catch (...) {
        // An exception that is not a std::exception carries no text, so one is made up for the
        // report. Catching it here also keeps it from leaving through the scheduler's callback.
        reportStableCandidateFailure(source, candidateURL, std::runtime_error("unknown error"));
        noteFailedCandidate(source, candidateURL);
        return;
    }
    forgetFailedCandidate(source.id, candidateURL);
    // A source that is not confirmed and enabled queues nothing; its candidates stay unaccounted.
    if (fingerprint && source.enabled && source.isConfirmed()) {
        recordAccountedCandidate(source, candidateURL, *fingerprint);
    }
}

// Removes the candidate's fingerprint from memory, so that the next pass sees it as new, and then
// asks for such a pass. It does not count as a failure, so a file that keeps changing or a
// database that stays busy does not use up the candidate's retries.
void WatchCoordinator::handCandidateToNextPass(const RecoverySource& source,
                                               const std::filesystem::path& candidateURL,
                                               bool changedWhileCopied) {
    {
        std::lock_guard lock(fingerprintMutex_);
        if (const auto seen = lastSeenCandidateFingerprints_.find(source.id);
            seen != lastSeenCandidateFingerprints_.end()) {
            seen->second.erase(candidateURL.native());
        }
        // The pass hands it on as new: it is offered there, and no longer as one left for room.
        if (const auto offers = failedCandidates_.find(source.id); offers != failedCandidates_.end()) {
            // Only an offer left for room is dropped. The entry of a real failure stays, so its
            // count goes on if the same version fails again.
            if (const auto offer = offers->second.find(candidateURL.native());
                offer != offers->second.end() && offer->second.forRoom) {
                offers->second.erase(offer);
                if (offers->second.empty()) {
                    failedCandidates_.erase(offers);
                }
            }
        }
    }
    bool watched = false;
    {
        // Without a held folder, as after stopAll or purgeSource, no pass is requested. The
        // removed fingerprint alone then has no effect until the source is passed over again.
        std::lock_guard lock(stateMutex_);
        watched = activeDirectoryURLs_.contains(source.id);
    }
    if (changedWhileCopied) {
        log("candidate_changed_while_copied", HealthSeverity::info,
            "A recovery candidate changed while it was copied; the next pass over its folder hands it on "
            "again.",
            {{"candidate_path", candidateURL.native()}, {"source_id", source.id.uuidString()}});
    }
    if (watched) {
        // Goes through the queue instead of starting the pass directly: this code may run inside a
        // candidate's own task, and the pass then takes its turn behind the batches already
        // waiting.
        enqueueActivity(activityQueue_, weak_from_this(), executor_, {source.id});
    }
}

void WatchCoordinator::recordAccountedCandidate(const RecoverySource& source,
                                                const std::filesystem::path& candidateURL,
                                                const std::string& fingerprint) {
    // The version is queued or in hand, which is durable: it is accounted for, whenever the
    // database takes the record.
    BaselineWrite record;
    record.kind = BaselineWrite::Kind::record;
    record.sourceID = source.id;
    record.candidatePath = candidateURL.native();
    record.fingerprint = fingerprint;
    record.at = clock_.now();
    writeBaseline(std::move(record));
}

// The caller must hold fingerprintMutex_. An unknown source and an unknown file give the same
// empty result, which callers take to mean that there is nothing to offer again.
std::optional<std::string> WatchCoordinator::lastSeenFingerprint(
    const UUID& sourceID, const std::filesystem::path& candidateURL) const {
    if (const auto seen = lastSeenCandidateFingerprints_.find(sourceID);
        seen != lastSeenCandidateFingerprints_.end()) {
        if (const auto found = seen->second.find(candidateURL.native()); found != seen->second.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

// Counts a failure against the version last seen and sets when it may be tried again. Passes pick
// the candidate up through offerFailedCandidatesAgain until the limit is exceeded. Takes
// fingerprintMutex_ itself and writes the log only after releasing it.
void WatchCoordinator::noteFailedCandidate(const RecoverySource& source,
                                           const std::filesystem::path& candidateURL) {
    std::optional<int> gaveUpAfter;
    {
        std::lock_guard lock(fingerprintMutex_);
        const std::optional<std::string> fingerprint = lastSeenFingerprint(source.id, candidateURL);
        auto& failures = failedCandidates_[source.id];
        if (!fingerprint) {
            // No longer listed, its source forgotten, or without a fingerprint (which every pass
            // hands on anyway): nothing to offer again.
            failures.erase(candidateURL.native());
        } else {
            FailedCandidate& failed = failures[candidateURL.native()];
            // The count belongs to one version of the file. A different fingerprint starts again
            // from 0, and the increment below makes that 1. The offer number is carried over so
            // that an offer under way still finds its entry.
            if (failed.fingerprint != *fingerprint) {
                failed = FailedCandidate{*fingerprint, 0, Date(), false, {}, failed.offering};
            }
            // A failure is offered again by the passes, stabilized like any candidate.
            failed.forRoom = false;
            failed.failures += 1;
            // The limit counts retries, not attempts: with a limit of 3, the fourth failure ends
            // it. The fingerprint stays in memory, so this coordinator does not hand on the same
            // version again unless its candidate memory is cleared, while a changed file starts
            // afresh.
            if (failed.failures > failedCandidateRetryLimit) {
                gaveUpAfter = failed.failures;
                failures.erase(candidateURL.native());
            } else {
                failed.retryAt = clock_.now() + failedCandidateRetryPause(failed.failures);
            }
        }
        // Looking up the source above creates an entry for it if there was none. Removing empty
        // ones keeps failedCandidates_ limited to sources that have something to offer.
        if (failures.empty()) {
            failedCandidates_.erase(source.id);
        }
    }
    if (gaveUpAfter) {
        log("candidate_processing_gave_up", HealthSeverity::warning,
            "Quillstash stopped retrying a recovery candidate whose processing kept failing.",
            {{"attempts", std::to_string(*gaveUpAfter)},
             {"candidate_path", candidateURL.native()},
             {"source_id", source.id.uuidString()}});
    }
}

// Keeps a candidate the handler put off, together with the time it named. The failure count is not
// raised. Candidates left for room are offered again by offerLeftForRoom without being stabilized
// first; the others wait for a pass like a failed one.
void WatchCoordinator::deferCandidate(const RecoverySource& source, const std::filesystem::path& candidateURL,
                                      const CandidateDeferred& deferred,
                                      const std::optional<std::string>& stableFingerprint) {
    std::lock_guard lock(fingerprintMutex_);
    const std::optional<std::string> fingerprint = lastSeenFingerprint(source.id, candidateURL);
    auto& offers = failedCandidates_[source.id];
    if (!fingerprint) {
        offers.erase(candidateURL.native());  // no longer listed: a later listing hands it on anyway
    } else {
        FailedCandidate& offer = offers[candidateURL.native()];
        // A new version starts with a clean entry but keeps the number of an offer under way, as
        // in noteFailedCandidate. For the same version the earlier failure count remains.
        if (offer.fingerprint != *fingerprint) {
            offer = FailedCandidate{*fingerprint, 0, Date(), false, {}, offer.offering};
        }
        offer.retryAt = deferred.retryAt();
        // Without a fingerprint of the version found stable, it is stabilized again when offered.
        offer.forRoom = deferred.forRoom() && stableFingerprint.has_value();
        // The version that was found stable. handleCandidateLeftForRoom compares the file with it
        // to decide whether stabilizing can be skipped.
        offer.stableFingerprint = stableFingerprint.value_or(std::string());
    }
    if (offers.empty()) {
        failedCandidates_.erase(source.id);
    }
}

// Handles one offer posted by offerLeftForRoom. It first checks that the offer still stands, then
// either handles the file at once or returns it to the passes, and finally clears the offer number
// so that the entry, if it still exists, can be offered again.
void WatchCoordinator::handleCandidateLeftForRoom(const RecoverySource& source,
                                                  const std::filesystem::path& candidateURL,
                                                  const std::string& stableFingerprint, std::uint64_t offer) {
    // The offer under way, found where it was left: only while the coordinator still watches (its
    // watches stopped, every candidate is forgotten).
    const auto offered = [&](const auto& onEntry) {
        // The lock is taken anew for each lookup and not held in between, because handling the
        // candidate reads files and takes the same lock itself. The entry is looked up again each
        // time, since it may have been removed meanwhile.
        std::lock_guard lock(fingerprintMutex_);
        const auto offers = failedCandidates_.find(source.id);
        if (offers == failedCandidates_.end()) {
            return false;
        }
        const auto entry = offers->second.find(candidateURL.native());
        // A different number means that this offer no longer owns the entry. An offer numbered 7
        // does nothing if the entry was removed, or now carries 0 or 8.
        if (entry == offers->second.end() || entry->second.offering != offer) {
            return false;
        }
        onEntry(entry->second);
        return true;
    };
    if (!offered([](FailedCandidate&) {})) {
        return;
    }
    // An unchanged file needs no second stabilization and goes straight to the handler. The empty
    // stop token never asks it to stop. A file without a fingerprint never equals the stored one
    // and takes the other branch.
    if (candidateFingerprint(candidateURL) == stableFingerprint) {
        handleStableCandidate(source, candidateURL, {});
    } else {
        // A new version (or none): the pass over its folder hands it on, stabilized.
        handCandidateToNextPass(source, candidateURL, /*changedWhileCopied=*/false);
    }
    // Its outcome is noted: the candidate may be offered again.
    (void)offered([](FailedCandidate& entry) { entry.offering = 0; });
}

// Offers the named candidates at once, even before their retry time. An empty list offers nothing:
// the set passed on is then present but empty, which differs from passing none, where every
// candidate qualifies.
void WatchCoordinator::offerCandidatesLeftForRoom(const std::vector<std::filesystem::path>& candidates) {
    std::set<std::string> only;
    for (const auto& candidate : candidates) {
        only.insert(candidate.native());
    }
    offerLeftForRoom(only, /*dueOnly=*/false);
}

// Works in three steps: it collects and marks the matching candidates under the lock, loads their
// sources without it, and posts one task for each candidate. No set means that every path matches,
// and dueOnly leaves out those whose time has not come. A candidate already on offer is passed
// over.
void WatchCoordinator::offerLeftForRoom(const std::optional<std::set<std::string>>& only, bool dueOnly) {
    struct Offer {
        UUID sourceID;
        std::string path;
        std::string stableFingerprint;
        std::uint64_t number = 0;
    };
    std::vector<Offer> offers;
    {
        std::lock_guard lock(fingerprintMutex_);
        const Date now = clock_.now();
        for (auto& [sourceID, candidates] : failedCandidates_) {
            for (auto& [path, candidate] : candidates) {
                if (candidate.forRoom && candidate.offering == 0 && (!dueOnly || now >= candidate.retryAt) &&
                    (!only || only->contains(path))) {
                    // Not offered again while this offer is handled.
                    candidate.offering = ++lastRoomOffer_;
                    // The number travels with the task, which can then tell its own offer from a
                    // later one of the same file. A number of 0 in an entry means that no offer is
                    // under way.
                    offers.push_back(Offer{sourceID, path, candidate.stableFingerprint, candidate.offering});
                }
            }
        }
    }
    // Each source is read once at most, and a failed read is remembered as empty. Five offers from
    // two sources lead to two reads, not five.
    std::map<UUID, std::optional<RecoverySource>> sources;
    for (const auto& offer : offers) {
        auto source = sources.find(offer.sourceID);
        if (source == sources.end()) {
            std::optional<RecoverySource> loaded;
            try {
                loaded = recoverySourceRepository_.source(offer.sourceID);
            } catch (const std::exception&) {
                // Not known now: offered again at a later look or pass.
            }
            source = sources.emplace(offer.sourceID, std::move(loaded)).first;
        }
        if (!source->second) {
            // No task will be posted for this offer, so its mark is taken back here; the candidate
            // could never be offered again otherwise. The number is compared first so that a newer
            // offer is left alone.
            std::lock_guard lock(fingerprintMutex_);
            if (const auto candidates = failedCandidates_.find(offer.sourceID);
                candidates != failedCandidates_.end()) {
                if (const auto entry = candidates->second.find(offer.path);
                    entry != candidates->second.end() && entry->second.offering == offer.number) {
                    entry->second.offering = 0;
                }
            }
            continue;
        }
        // Each on the executor, so that their files are read and copied side by side.
        executor_.post([self = shared_from_this(), source = *source->second, offer] {
            self->handleCandidateLeftForRoom(source, std::filesystem::path(offer.path),
                                             offer.stableFingerprint, offer.number);
        });
    }
}

// Called after a success, so that a later failure of the same file counts from 1 again. The
// source's entry goes too once it has no candidates left.
void WatchCoordinator::forgetFailedCandidate(const UUID& sourceID,
                                             const std::filesystem::path& candidateURL) {
    std::lock_guard lock(fingerprintMutex_);
    const auto found = failedCandidates_.find(sourceID);
    if (found != failedCandidates_.end() && found->second.erase(candidateURL.native()) > 0 &&
        found->second.empty()) {
        failedCandidates_.erase(found);
    }
}

// Joins waiting candidates to the result of a pass and drops those that no longer apply. Runs
// inside the pass's listing step, so the caller already holds fingerprintMutex_ and it must not be
// locked here.
void WatchCoordinator::offerFailedCandidatesAgain(const UUID& sourceID, CandidatesToProcess& outcome,
                                                  Date now) {
    const auto found = failedCandidates_.find(sourceID);
    if (found == failedCandidates_.end()) {
        return;
    }
    bool offered = false;
    for (auto it = found->second.begin(); it != found->second.end();) {
        FailedCandidate& failed = it->second;
        const auto current = outcome.fingerprints.find(it->first);
        // The count goes with the entry. If a file failed twice and then changed, the comparison
        // has already handed on the new version, which starts without failures.
        if (current == outcome.fingerprints.end() || current->second != failed.fingerprint) {
            // Gone, or changed, and a changed file is handed on as such.
            it = found->second.erase(it);
            continue;
        }
        const std::filesystem::path candidate(it->first);
        // One left for room is offered without the passes (`offerLeftForRoom`).
        if (!failed.forRoom && now >= failed.retryAt &&
            std::find(outcome.candidates.begin(), outcome.candidates.end(), candidate) ==
                outcome.candidates.end()) {
            // Reached only if the comparison did not choose the file itself, so one pass does not
            // schedule it twice.
            outcome.candidates.push_back(candidate);
            // Not offered again while this offer is handled; its outcome sets the next time.
            failed.retryAt = now + failedCandidateRetryPause(failed.failures);
            offered = true;
        }
        ++it;
    }
    if (found->second.empty()) {
        failedCandidates_.erase(found);
    }
    if (offered) {
        // The additions were appended at the end, so the list is put back in path order.
        sortedByPath(outcome.candidates);
    }
}

// Finds sources that need a pass although nothing happened in their folder. One due candidate is
// enough, hence the break. Those left for room are ignored because reconcileWatches offers them
// separately through offerLeftForRoom.
std::set<UUID> WatchCoordinator::sourcesWithDueCandidates(Date now) const {
    std::lock_guard lock(fingerprintMutex_);
    std::set<UUID> due;
    for (const auto& [sourceID, failures] : failedCandidates_) {
        for (const auto& [path, failed] : failures) {
            if (!failed.forRoom && now >= failed.retryAt) {
                due.insert(sourceID);
                break;
            }
        }
    }
    return due;
}

// Reports one failure in three places: the runtime log, the source's status and its health events.
// Whether the candidate is tried again is decided by noteFailedCandidate, which the callers run
// afterwards.
void WatchCoordinator::reportStableCandidateFailure(const RecoverySource& source,
                                                    const std::filesystem::path& candidateURL,
                                                    const std::exception& error) {
    const std::string description = error.what();
    log("candidate_processing_failed", HealthSeverity::error,
        "Quillstash could not process a stabilized recovery candidate.",
        {{"candidate_path", candidateURL.native()},
         {"error", description},
         {"source_id", source.id.uuidString()},
         {"source_path", source.displayPath}});
    writeStatus(source.id, RecoverySourceStatus::needsAttention, "candidate_processing_failed", description,
                clock_.now(), std::nullopt);
    appendHealthEvent(source.id, "candidate_processing_failed", HealthSeverity::warning,
                      "Failed to process " + lastPathComponent(candidateURL.native()) + ": " + description);
}

// Brings the held folders in line with the confirmed, enabled sources. It purges sources that are
// gone, settles each remaining one through reconcileSource, installs the full list if any folder
// changed, and then runs the passes that are due. It can be called again at any interval: with
// nothing changed, the backend is left as it is.
void WatchCoordinator::reconcileWatches() {
    writeKept();
    std::vector<RecoverySource> sources;
    try {
        sources = recoverySourceRepository_.confirmedEnabledSources();
    } catch (const std::exception&) {
        // Treated as no sources: every watched folder is released.
    }
    std::set<UUID> readIDs;
    for (const auto& source : sources) {
        readIDs.insert(source.id);
    }

    WatchedDirectoryMap startingMap;
    std::vector<UUID> gone;
    {
        std::lock_guard lock(stateMutex_);
        // Copied before any source is purged. A purged source then makes the two maps differ at
        // the end, and the backend receives a list without it.
        startingMap = activeDirectoryURLs_;
        for (const auto& [sourceID, url] : activeDirectoryURLs_) {
            if (!readIDs.contains(sourceID)) {
                gone.push_back(sourceID);
            }
        }
    }
    // Done after the lock is released, because purgeSource takes the same mutex and erases from
    // the map walked above.
    for (const auto& sourceID : gone) {
        purgeSource(sourceID);
    }

    std::vector<WatchedDirectory> watched;
    std::set<UUID> newlyRegistered;
    for (const auto& source : sources) {
        reconcileSource(source, startingMap, watched, newlyRegistered);
    }

    WatchedDirectoryMap currentMap;
    {
        std::lock_guard lock(stateMutex_);
        currentMap = activeDirectoryURLs_;
    }
    if (!directoryMapsEqual(startingMap, currentMap)) {
        // The list replaces the earlier one, so it has to name every folder and not just the new
        // ones. The handler holds the queue but only a weak reference to the coordinator; a strong
        // one would form a cycle, as the coordinator owns the backend.
        backend_->installWatchedDirectories(watched, [queue = activityQueue_, owner = weak_from_this(),
                                                      &executor = executor_](std::vector<UUID> sourceIDs) {
            enqueueActivity(queue, owner, executor, std::move(sourceIDs));
        });
    }
    // A source whose failed candidate is due gets a pass too, so a quiet folder still offers it.
    std::set<UUID> passes = newlyRegistered;
    for (const auto& sourceID : sourcesWithDueCandidates(clock_.now())) {
        // A source whose folder was lost in this round gets no pass, even if one of its candidates
        // is due.
        if (currentMap.contains(sourceID)) {
            passes.insert(sourceID);
        }
    }
    if (!passes.empty()) {
        // Runs after the watches are installed. A file that arrives in between is found by this
        // pass or by its event; the other order would leave a gap. The passes run on the calling
        // thread and not through the queue.
        handleDirectoryActivity(std::vector<UUID>(passes.begin(), passes.end()));
    }
    offerLeftForRoom(std::nullopt, /*dueOnly=*/true);
}

// Settles one source. A folder that is already held under the source's own path is kept as it is;
// otherwise access is taken over or acquired and then validated. On success the folder is added to
// watched; on failure the source is given up and left out of the list. Folders that are new to
// this coordinator are also added to newlyRegistered.
void WatchCoordinator::reconcileSource(const RecoverySource& source, const WatchedDirectoryMap& startingMap,
                                       std::vector<WatchedDirectory>& watched,
                                       std::set<UUID>& newlyRegistered) {
    const UUID& sourceID = source.id;
    const std::string fingerprint = permissionFingerprint(source);
    // A permission problem already reported for this state of the source is not reported again,
    // but its folder is still tried on every pass: access can come back without any change to the
    // source (the folder's permissions mended on disk, a folder that appears).
    bool permissionProblemReported = false;
    {
        std::lock_guard lock(stateMutex_);
        // After a start the memory is empty while the stored status may already say
        // needsPermission. The problem then counts as reported for the present state, which
        // prevents a second health event for it.
        if (source.status == RecoverySourceStatus::needsPermission &&
            !blockedPermissionFingerprints_.contains(sourceID)) {
            blockedPermissionFingerprints_[sourceID] = fingerprint;
        }
        // A changed source, for example one with a new bookmark, has another fingerprint, so a
        // problem that persists is reported once more for the new state.
        const auto blocked = blockedPermissionFingerprints_.find(sourceID);
        permissionProblemReported =
            blocked != blockedPermissionFingerprints_.end() && blocked->second == fingerprint;
    }

    const auto started = startingMap.find(sourceID);
    // The quick way applies only if the held folder is the one displayPath names. A folder held
    // under another path, such as one a bookmark resolved to, goes the longer way below and is
    // validated in every round.
    if (!permissionProblemReported && started != startingMap.end() &&
        standardizedPath(started->second.native()) ==
            standardizedPath(recoveryFolderURL(source.displayPath).native())) {
        // Keep the folder: it is the source's own path and is already watched.
        const std::filesystem::path& kept = started->second;
        bool holdsReason = false;
        {
            std::lock_guard lock(stateMutex_);
            holdsReason = activeAccessReasons_.contains(sourceID);
        }
        // Access is acquired only if no reason is recorded yet, and registered only if it leads to
        // the folder being kept.
        if (!holdsReason) {
            if (const auto access =
                    bookmarkAccessManager_.acquireAccess(source, ProtectedFolderAccessReason::watchInstall);
                access && standardizedPath(access->url.native()) == standardizedPath(kept.native())) {
                registerProtectedFolderAccess(*access, sourceID, ProtectedFolderAccessReason::watchInstall);
            }
        }
        {
            std::lock_guard lock(stateMutex_);
            // The path refers into the caller's copy of the map, so it stays valid while
            // activeDirectoryURLs_ is changed.
            activeDirectoryURLs_[sourceID] = kept;
        }
        watched.push_back(WatchedDirectory{sourceID, kept});
        // Only statuses that speak of a pause or a problem are lifted. A ready source needs no
        // write, and processing is left alone because a pass or a candidate may still be under
        // way.
        switch (source.status) {
            case RecoverySourceStatus::paused:
            case RecoverySourceStatus::needsPermission:
            case RecoverySourceStatus::invalid:
            case RecoverySourceStatus::needsAttention:
                writeStatus(sourceID, RecoverySourceStatus::ready, std::nullopt, std::nullopt, std::nullopt,
                            clock_.now());
                break;
            case RecoverySourceStatus::ready:
            case RecoverySourceStatus::processing:
                break;
        }
        std::lock_guard lock(stateMutex_);
        blockedPermissionFingerprints_.erase(sourceID);
        return;
    }

    std::optional<ResolvedRecoverySourceAccess> access;
    {
        std::lock_guard lock(stateMutex_);
        // A folder held already is taken over together with its access, if it has one, instead of
        // acquiring a second access. It still goes through the validation below.
        if (const auto held = activeDirectoryURLs_.find(sourceID); held != activeDirectoryURLs_.end()) {
            const auto scoped = activeSecurityScopedAccesses_.find(sourceID);
            access = ResolvedRecoverySourceAccess{
                held->second, scoped == activeSecurityScopedAccesses_.end() ? nullptr : scoped->second};
        }
    }
    if (!access) {
        access = bookmarkAccessManager_.acquireAccess(source, ProtectedFolderAccessReason::watchInstall);
    }
    if (!access) {
        // The status and the health event are written once for each state of the source. The
        // release and the clearing that follow happen in every round.
        if (!permissionProblemReported) {
            writeStatus(sourceID, RecoverySourceStatus::needsPermission, "permission_denied",
                        permissionDeniedMessage, std::nullopt, std::nullopt);
            appendHealthEvent(sourceID, "source_permission_denied", HealthSeverity::warning,
                              permissionDeniedMessage);
        }
        std::optional<ReleasedAccess> released;
        {
            std::lock_guard lock(stateMutex_);
            released = releaseLocked(sourceID);
            activeDirectoryURLs_.erase(sourceID);
            // Remembered after the report, so that the next round with the same fingerprint stays
            // silent. It is erased once the folder is watched again.
            blockedPermissionFingerprints_[sourceID] = fingerprint;
        }
        forgetCandidateState(sourceID);
        logReleases({released});
        return;
    }

    // Also covers a folder that was held before, which is how one that has been deleted or
    // replaced since the last round is noticed.
    const auto validation = bookmarkAccessManager_.validate(source, access->url, fileManager_);
    if (!validation.isUsable()) {
        writeStatus(sourceID, RecoverySourceStatus::needsAttention, validation.errorCode,
                    validation.errorMessage, std::nullopt, std::nullopt);
        appendHealthEvent(sourceID, "source_invalid", HealthSeverity::warning,
                          validation.errorMessage.value_or("Recovery folder needs attention."));
        purgeSource(sourceID);
        return;
    }

    const std::filesystem::path& resolvedURL = *validation.resolvedURL;
    bool isWatchedThere = false;
    {
        std::lock_guard lock(stateMutex_);
        const auto current = activeDirectoryURLs_.find(sourceID);
        isWatchedThere =
            current != activeDirectoryURLs_.end() && current->second.native() == resolvedURL.native();
    }
    // A folder that is already held there keeps its access and its candidate memory, so its next
    // pass goes on from the last one. Only a new or moved folder is registered and starts over.
    if (!isWatchedThere) {
        registerProtectedFolderAccess(*access, sourceID, ProtectedFolderAccessReason::watchInstall);
        {
            std::lock_guard lock(stateMutex_);
            activeDirectoryURLs_[sourceID] = resolvedURL;
        }
        // Its next pass is a first pass again.
        forgetCandidateState(sourceID);
        // Files that are already in the folder cause no event, so reconcileWatches passes over it
        // once right after the watches are installed.
        newlyRegistered.insert(sourceID);
    }
    watched.push_back(WatchedDirectory{sourceID, resolvedURL});
    writeStatus(sourceID, RecoverySourceStatus::ready, std::nullopt, std::nullopt, std::nullopt,
                clock_.now());
    std::lock_guard lock(stateMutex_);
    // Access works again, so if it is lost later that counts as a new problem and is reported.
    blockedPermissionFingerprints_.erase(sourceID);
}

// Writes a status without waiting for a held database. If the database refuses, the status is
// kept, one for each source, and written later; if the write fails in another way, it is dropped.
// Callers carry on in the same way in all these cases.
void WatchCoordinator::writeStatus(const UUID& sourceID, RecoverySourceStatus status,
                                   const std::optional<std::string>& errorCode,
                                   const std::optional<std::string>& errorMessage,
                                   std::optional<Date> lastActivityAt,
                                   std::optional<Date> lastSuccessfulAccessAt) {
    StatusWrite write{status, errorCode, errorMessage, lastActivityAt, lastSuccessfulAccessAt, clock_.now()};
    const std::lock_guard lock(keptMutex_);
    // If a kept status has an activity time of 10:00 and the new one gives only an access time of
    // 10:05, the merged status carries both times and the new state. Writing the new one alone
    // would lose the 10:00.
    if (const auto kept = kept_.statuses.find(sourceID); kept != kept_.statuses.end()) {
        // The latest status replaces the kept one; a time point it does not give stays as kept.
        if (!write.lastActivityAt) {
            write.lastActivityAt = kept->second.lastActivityAt;
        }
        if (!write.lastSuccessfulAccessAt) {
            write.lastSuccessfulAccessAt = kept->second.lastSuccessfulAccessAt;
        }
        kept_.statuses.erase(kept);
    }
    // True means refused, so the merged status goes back into the store. Otherwise the database is
    // taking writes and the rest of what was kept can follow.
    if (writeStatusLocked(sourceID, write, /*kept=*/false)) {
        kept_.statuses.insert_or_assign(sourceID, std::move(write));
    } else {
        writeKeptLocked();
    }
}

// The caller must hold keptMutex_. Returns true only if the database refused the write and it has
// to be kept; false covers both success and a failure that is not worth repeating.
bool WatchCoordinator::writeStatusLocked(const UUID& sourceID, const StatusWrite& write, bool kept) {
    try {
        return !writeWithoutWaiting([&] {
            // A kept status is written later than it was made, so its original time goes along
            // with it. A fresh one needs no such time.
            if (kept) {
                (void)recoverySourceRepository_.updateStatusMadeAt(
                    write.madeAt, sourceID, write.status, write.errorCode, write.errorMessage,
                    write.lastActivityAt, write.lastSuccessfulAccessAt);
                return;
            }
            recoverySourceRepository_.updateStatus(sourceID, write.status, write.errorCode,
                                                   write.errorMessage, write.lastActivityAt, std::nullopt,
                                                   write.lastSuccessfulAccessAt);
        });
    } catch (const std::exception&) {
        // A failed status write leaves the pass to go on as if it had succeeded.
        return false;
    }
}

// Returns true if the write has to be kept, like writeStatusLocked, and also expects keptMutex_ to
// be held. A write that fails for a reason other than a held database is logged and counts as
// finished; kept, it would stay at the front and block every write behind it.
bool WatchCoordinator::writeBaselineLocked(const BaselineWrite& write) {
    try {
        return !writeWithoutWaiting([&] {
            switch (write.kind) {
                case BaselineWrite::Kind::seed:
                    watchBaselineRepository_.seed(write.sourceID, write.directoryPath, write.fingerprints,
                                                  write.at);
                    break;
                case BaselineWrite::Kind::forget:
                    watchBaselineRepository_.forget(write.sourceID, write.paths);
                    break;
                case BaselineWrite::Kind::record:
                    watchBaselineRepository_.record(write.sourceID, write.candidatePath, write.fingerprint,
                                                    write.at);
                    break;
            }
        });
    } catch (const std::exception& error) {
        if (write.kind == BaselineWrite::Kind::record) {
            log("watch_baseline_failed", HealthSeverity::warning,
                "Could not save that a recovery candidate was queued; a later process may queue it again.",
                {{"candidate_path", write.candidatePath},
                 {"error", error.what()},
                 {"source_id", write.sourceID.uuidString()}});
        } else {
            log("watch_baseline_failed", HealthSeverity::warning,
                "Could not save which recovery files were seen in the folder.",
                {{"error", error.what()}, {"source_id", write.sourceID.uuidString()}});
        }
        return false;
    }
}

// Writes a baseline change, or lines it up behind those already waiting. Seeds, records and
// removals build on one another, so a new one must not overtake an older one even if the database
// would take it now.
void WatchCoordinator::writeBaseline(BaselineWrite write) {
    const std::lock_guard lock(keptMutex_);
    if (kept_.baseline.empty()) {
        if (writeBaselineLocked(write)) {
            kept_.baseline.push_back(std::move(write));
        } else {
            writeKeptLocked();
        }
        return;
    }
    // Behind the ones kept, in order. A candidate accounted for again while its earlier record
    // waits (and nothing of its source came in between) replaces that record.
    if (write.kind == BaselineWrite::Kind::record) {
        // Searches from the newest backwards and skips other sources. If a record for file x of
        // source A waits, followed by one for source B, a new record for x replaces the first in
        // its place, so repeated versions do not lengthen the queue.
        for (auto it = kept_.baseline.rbegin(); it != kept_.baseline.rend(); ++it) {
            if (it->sourceID != write.sourceID) {
                continue;
            }
            if (it->kind == BaselineWrite::Kind::record && it->candidatePath == write.candidatePath) {
                *it = std::move(write);
                writeKeptLocked();
                return;
            }
            // A seed or removal of the same source lies in between. Replacing a record in front of
            // it would let that later step undo the new record, so the new one goes to the end
            // instead.
            if (it->kind != BaselineWrite::Kind::record) {
                break;
            }
        }
    }
    kept_.baseline.push_back(std::move(write));
    writeKeptLocked();
}

// Returns false if the database refused the write, after making sure this was logged. The caller
// must hold keptMutex_, because tellHeld changes kept_.
bool WatchCoordinator::writeWithoutWaiting(const std::function<void()>& write) {
    if (const auto refused = heldDatabaseWrites_->write(write)) {
        tellHeld(*refused);
        return false;
    }
    return true;
}

// Logs the first refusal of a hold and stays silent for the rest. writeKeptLocked resets the flag
// once everything kept has been written, so the next hold is announced again. The caller must hold
// keptMutex_.
void WatchCoordinator::tellHeld(const std::exception& error) {
    if (std::exchange(kept_.holdSaid, true)) {
        return;
    }
    log("watch_database_held", HealthSeverity::warning,
        "The database is held: the watch keeps what it could not write (source statuses, the candidates "
        "it accounted for, its events) and writes it once the database takes it, without waiting for it.",
        {{"error", error.what()}});
}

void WatchCoordinator::writeKept() {
    const std::lock_guard lock(keptMutex_);
    writeKeptLocked();
}

// Writes what was kept: statuses first, then baseline changes in their order, then events. It
// stops at the first refusal and leaves that entry and all later ones for the next call. The
// caller must hold keptMutex_.
void WatchCoordinator::writeKeptLocked() {
    std::size_t written = 0;
    for (auto it = kept_.statuses.begin(); it != kept_.statuses.end();) {
        // True means that the database still refuses, so trying the remaining entries would be
        // pointless. An entry is erased only after this check, and so is not lost.
        if (writeStatusLocked(it->first, it->second, /*kept=*/true)) {
            return;
        }
        it = kept_.statuses.erase(it);
        ++written;
    }
    while (!kept_.baseline.empty()) {
        if (writeBaselineLocked(kept_.baseline.front())) {
            return;
        }
        kept_.baseline.erase(kept_.baseline.begin());
        ++written;
    }
    while (!kept_.events.empty()) {
        try {
            if (!writeWithoutWaiting([&] { healthEventRepository_.append(kept_.events.front()); })) {
                return;
            }
        } catch (const std::exception&) {
            // Dropped, as an event that fails at once is.
        }
        kept_.events.erase(kept_.events.begin());
        ++written;
    }
    // Reached only when nothing is left to write. The entry is logged only if the hold was
    // announced before, so each warning is followed by one message that it is over.
    if (std::exchange(kept_.holdSaid, false)) {
        log("watch_database_held", HealthSeverity::info,
            "The database takes the watch's writes again; what it refused meanwhile is written.",
            {{"written_count", std::to_string(written)}});
    }
}

// The identifier and the time are set here, before any writing, so an event that has to wait still
// tells when it happened.
void WatchCoordinator::appendHealthEvent(const UUID& sourceID, const std::string& eventType,
                                         HealthSeverity severity, const std::string& message) {
    HealthEvent event{uuidSource_.next(), sourceID, eventType, severity, message, clock_.now()};
    const std::lock_guard lock(keptMutex_);
    // If earlier events are waiting, the new one joins them at the end. Writing it directly could
    // put it in front of older ones.
    if (!kept_.events.empty()) {
        kept_.events.push_back(std::move(event));
        writeKeptLocked();
        return;
    }
    try {
        if (writeWithoutWaiting([&] { healthEventRepository_.append(event); })) {
            writeKeptLocked();
        } else {
            kept_.events.push_back(std::move(event));
        }
    } catch (const std::exception&) {
        // What follows the event still happens.
    }
}

// Does nothing without a logger. It is also called while keptMutex_ is held, so the logger must
// not call back into the methods that write through kept_.
void WatchCoordinator::log(std::string_view category, HealthSeverity severity, std::string_view message,
                           const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(category, severity, message, details);
    }
}

// Returns a copy made under the lock, as the accessors below do. The caller can read it freely,
// but it may be out of date at once. The accesses themselves are shared and can still be stopped
// by the coordinator.
std::map<UUID, std::shared_ptr<SecurityScopedAccess>> WatchCoordinator::activeSecurityScopedAccesses() const {
    std::lock_guard lock(stateMutex_);
    return activeSecurityScopedAccesses_;
}

std::map<UUID, ProtectedFolderAccessReason> WatchCoordinator::activeAccessReasons() const {
    std::lock_guard lock(stateMutex_);
    return activeAccessReasons_;
}

WatchedDirectoryMap WatchCoordinator::activeDirectoryURLs() const {
    std::lock_guard lock(stateMutex_);
    return activeDirectoryURLs_;
}

std::map<UUID, std::string> WatchCoordinator::blockedPermissionFingerprints() const {
    std::lock_guard lock(stateMutex_);
    return blockedPermissionFingerprints_;
}

// The candidate memory has its own mutex. A pass holds that one while it lists a folder, so this
// call may have to wait for a listing to finish.
std::map<UUID, CandidateFingerprints> WatchCoordinator::lastSeenCandidateFingerprints() const {
    std::lock_guard lock(fingerprintMutex_);
    return lastSeenCandidateFingerprints_;
}

std::set<UUID> WatchCoordinator::seededInitialCandidateBaselineSourceIDs() const {
    std::lock_guard lock(fingerprintMutex_);
    return seededInitialCandidateBaselineSourceIDs_;
}

}  // namespace inkvault
