/*
 * Drains a queue of staged rows in rounds until a stop is requested. `run` first puts back claims
 * left from before, then retries the rows held in `unsettled_`, then claims and ingests new rows
 * until none waits; `finishRound` does the upkeep and picks the pause, which the wake source waits
 * out. A failed ingest goes through `recordFailure`, which requeues the row, marks it failed or
 * keeps it in `unsettled_`. Arrived names go into `pendingArrivals_` and claims are noted there
 * too, so a file still without its row can shorten the next pause.
 */
#include "InkvaultMonitor/StagedQueueWorker.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "InkvaultCore/capture/SnapshotIngestor.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Errors.hpp"
#include "platform/WorkProgress.hpp"

namespace inkvault {
namespace {

constexpr std::string_view queueCategory = "helper_queue";

}  // namespace

// `steadyNow_` is declared before `lastStaleClaimCheck_` and so is ready when it is called here;
// the parameter `steadyNow` has been moved from by then. Starting from the current time puts the
// first stale-claim check one full interval after construction.
StagedQueueWorker::StagedQueueWorker(StagedCandidateRepository queue, Ingest ingest,
                                     PreviewBackfill previewBackfill, DiscardStagedFile discardStagedFile,
                                     StagingWakeSource& wakeSource,
                                     std::shared_ptr<RuntimeDiagnosticsLogger> logger, const Clock& clock,
                                     std::string claimedBy, Timing timing, SteadyNow steadyNow)
    : queue_(std::move(queue)),
      ingest_(std::move(ingest)),
      previewBackfill_(std::move(previewBackfill)),
      discardStagedFile_(std::move(discardStagedFile)),
      wakeSource_(wakeSource),
      logger_(std::move(logger)),
      clock_(clock),
      claimedBy_(std::move(claimedBy)),
      timing_(timing),
      steadyNow_(std::move(steadyNow)),
      pendingArrivals_(timing.arrivals),
      lastStaleClaimCheck_(steadyNow_()) {}

// Makes the same queue call as `resetStaleClaims`, but with a cut-off that no claim is too young
// for. Called after this worker has claimed a row, it would release that row as well.
std::int64_t StagedQueueWorker::releaseAbandonedClaims() {
    // Every claim is older than the largest time there is.
    const Date everyClaim(std::numeric_limits<double>::max());
    const std::int64_t released = queue_.resetStaleClaims(everyClaim, clock_.now());
    if (released > 0) {
        logger_->append(queueCategory, HealthSeverity::info,
                        "Put claimed staged candidates of an earlier helper back in the queue.",
                        {{"count", std::to_string(released)}});
    }
    return released;
}

void StagedQueueWorker::releaseClaimsOfEndedHelpers() {
    // Before this helper claims anything: every claim there is belongs to a helper that has ended.
    try {
        (void)releaseAbandonedClaims();
    } catch (...) {
        // Rethrowing leaves `abandonedClaimsReleased_` false and skips the rest of the round in
        // `run`, so nothing is claimed before the release has been tried again.
        if (isBusyStoreFailure(std::current_exception())) {
            throw;  // tried again at the next round, once the database is free
        }
        logProblem(HealthSeverity::error,
                   "Claims of an earlier helper could not be put back; they go back once they are stale.",
                   {{"error", localizedDescription(std::current_exception())}});
    }
    // Also reached after a logged failure other than a busy database, so that a lasting error
    // there does not keep the queue from being served.
    abandonedClaimsReleased_ = true;
}

// True means that a row was claimed, not that its ingest succeeded, so the loop in `run` goes on
// to the next row after a failure.
bool StagedQueueWorker::processNext() {
    const auto candidate = queue_.claimNext(claimedBy_, clock_.now());
    if (!candidate) {
        return false;
    }
    // Noted by file name before the ingest, whatever its outcome: the row has been found, so its
    // file no longer calls for short rechecks.
    pendingArrivals_.noteClaimed(candidate->stagedRelativePath, steadyNow_());
    ingestClaimed(*candidate, /*isRetry=*/false);
    return true;
}

bool StagedQueueWorker::retryUnsettled() {
    if (unsettled_.empty()) {
        return false;
    }
    std::vector<StagedCandidate> held;
    // The rows are moved to a local list because `ingestClaimed` may append to `unsettled_` while
    // this loop runs. That would invalidate references into the vector and could make the loop
    // take the same row again in this round.
    held.swap(unsettled_);
    for (std::size_t index = 0; index < held.size(); ++index) {
        const StagedCandidate& candidate = held[index];
        bool stillClaimed = false;
        try {
            // Renewed first, so that the claim is not put back as stale while the disk stays full.
            stillClaimed = queue_.renewClaim(candidate.id, claimedBy_, clock_.now());
        } catch (...) {
            // The database still refuses writes: the rows wait for the next round.
            unsettled_.insert(unsettled_.end(), held.begin() + static_cast<std::ptrdiff_t>(index),
                              held.end());
            // The row whose renewal threw is kept together with those after it, behind any that
            // failed again earlier in this pass. With A, B and C held, if A fails again and
            // renewing B throws, `unsettled_` holds A, B, C.
            return true;
        }
        if (!stillClaimed) {
            logProblem(HealthSeverity::info,
                       "A staged candidate kept for another attempt is no longer claimed by this helper.",
                       {{"candidate_id", candidate.id.uuidString()},
                        {"staged_relative_path", candidate.stagedRelativePath}});
            continue;
        }
        ingestClaimed(candidate, /*isRetry=*/true);
    }
    return true;
}

// Ingesting and marking have separate handlers, because only a failed ingest may lead to a requeue
// or to the staged file being discarded.
void StagedQueueWorker::ingestClaimed(const StagedCandidate& candidate, bool isRetry) {
    const RuntimeDiagnosticsLogger::Details identity{
        {"candidate_id", candidate.id.uuidString()},
        {"staged_relative_path", candidate.stagedRelativePath},
        {"attempt_count", std::to_string(candidate.attemptCount)},
    };
    std::string hash;
    try {
        hash = ingest_(candidate);
    } catch (...) {
        recordFailure(candidate, std::current_exception(), identity, isRetry);
        return;
    }
    // The content is already ingested here, so a marking error must not reach `recordFailure`. The
    // row is not kept in `unsettled_` either: its claim is left to age until `resetStaleClaims`
    // puts it back.
    try {
        queue_.markIngested(candidate.id, hash, clock_.now());
    } catch (...) {
        auto details = identity;
        details.emplace("error", localizedDescription(std::current_exception()));
        details.emplace("content_hash", hash);
        logProblem(HealthSeverity::error, "An ingested staged candidate could not be marked ingested.",
                   details);
    }
}

void StagedQueueWorker::recordFailure(const StagedCandidate& candidate, const std::exception_ptr& error,
                                      RuntimeDiagnosticsLogger::Details details, bool isRetry) {
    const std::string message = localizedDescription(error);
    details.emplace("error", message);
    // Tested before `isRetryableFailure`, so a busy database leads to neither `requeue` nor
    // `markFailed`, both of which would need that same database.
    if (isBusyStoreFailure(error)) {
        // The staged file and the row are a version in hand, and the database will take them once
        // its holder lets go or is ended: the row stays claimed (no attempt is counted, no pause
        // of the queue's waited) and is tried again after the short pause. A blob the ingest
        // stored meanwhile is referenced by that try, which stores the same content.
        unsettled_.push_back(candidate);
        if (!isRetry) {
            logProblem(HealthSeverity::warning,
                       "A staged candidate could not be ingested while another process holds the database; "
                       "it is kept and tried again after the next pause.",
                       details);
        }
        return;
    }
    // Stays empty when `requeue` reports no status, which is logged as "no longer claimed" and
    // discards nothing.
    std::optional<StagedCandidateStatus> status;
    try {
        if (SnapshotIngestor::isRetryableFailure(error)) {
            // The queue decides the outcome: `requeue` may itself answer `failed`, and the staged
            // file is then discarded just as after `markFailed`.
            status = queue_.requeue(candidate.id, message, clock_.now());
        } else {
            queue_.markFailed(candidate.id, message, clock_.now());
            status = StagedCandidateStatus::failed;
        }
    } catch (...) {
        // Still claimed by this worker: tried again after the next pause rather than once the claim
        // is stale, so the version is captured soon after the cause (a full disk) has passed.
        unsettled_.push_back(candidate);
        if (!isRetry) {
            details.emplace("marking_error", localizedDescription(std::current_exception()));
            logProblem(HealthSeverity::error,
                       "A staged candidate could not be ingested, nor be put back or marked failed; it is "
                       "tried again after the next pause.",
                       details);
        }
        return;
    }
    // "staged": back in the queue for a later attempt; "failed": set aside for good.
    details.emplace("status", status ? std::string(rawValue(*status)) : "no longer claimed");
    logProblem(HealthSeverity::warning, "A staged candidate could not be ingested.", details);
    // Reached only once the queue has accepted the outcome. The paths that keep the row in
    // `unsettled_` return earlier, because the next attempt still needs the staged file.
    if (status == StagedCandidateStatus::failed) {
        discard(candidate);
    }
}

// An error here is logged and goes no further: the row is already settled, and an exception would
// leave `processNext` and cut the round short before the remaining rows.
void StagedQueueWorker::discard(const StagedCandidate& candidate) {
    try {
        discardStagedFile_(candidate);
    } catch (...) {
        logProblem(HealthSeverity::warning, "The staged file of a failed candidate could not be removed.",
                   {{"candidate_id", candidate.id.uuidString()},
                    {"error", localizedDescription(std::current_exception())},
                    {"staged_relative_path", candidate.stagedRelativePath}});
    }
}

void StagedQueueWorker::run(std::stop_token stopToken) {
    while (!stopToken.stop_requested()) {
        bool hadWork = false;
        bool failed = false;
        // Declared outside the block so that `work` is destroyed before the wait below, and the
        // pause is not part of the round's tracked work.
        std::chrono::nanoseconds pause{};
        {
            // The round is the helper's work: the heartbeat goes on only while it moves on (each
            // chunk an ingest reads or writes, each row it settles).
            auto work = WorkProgress::process().begin("staging queue round");
            try {
                if (!abandonedClaimsReleased_) {
                    releaseClaimsOfEndedHelpers();
                }
                // Kept rows go before new ones. The result also counts as work when none of them
                // could be settled, which gives the short pause.
                hadWork = retryUnsettled();
                while (!stopToken.stop_requested() && processNext()) {
                    hadWork = true;
                    work.advance();
                }
                // Skipped when anything above threw, so the flag is cleared by a round that got
                // through. Three held rounds followed by a good one log one warning and one info
                // entry.
                if (std::exchange(toldDatabaseHeld_, false)) {
                    logProblem(HealthSeverity::info, "The staging queue is read again.", {});
                }
            } catch (...) {
                failed = true;
                // Errors other than a busy database are logged in each round they occur and leave
                // `toldDatabaseHeld_` as it is.
                if (!isBusyStoreFailure(std::current_exception())) {
                    logProblem(HealthSeverity::error, "The staging queue could not be read.",
                               {{"error", localizedDescription(std::current_exception())}});
                } else if (!std::exchange(toldDatabaseHeld_, true)) {
                    logProblem(HealthSeverity::warning,
                               "The staging queue waits for the database, which another process holds; it "
                               "is read again after each pause until the database is free.",
                               {{"error", localizedDescription(std::current_exception())}});
                }
            }
            if (stopToken.stop_requested()) {
                return;
            }
            // Called outside the `try` above, so `finishRound` and `resetStaleClaims` have to
            // catch the errors of their own queue and preview calls; one that escaped would end
            // the loop.
            pause = finishRound(hadWork, failed);
        }
        // Only the names are used. `eventsLost` and `rowsQueued` need no handling, since returning
        // from the wait is enough: the next round reads the queue whatever woke it.
        const StagingArrivals arrivals = wakeSource_.wait(pause, stopToken);
        const auto now = steadyNow_();
        for (const std::string& name : arrivals.names) {
            pendingArrivals_.noteArrived(name, now);
        }
    }
}

// Takes the shortest pause that applies. With an active pause of 5 s and an idle one of 30 s, a
// quiet round gives 30 s, or 5 s without a watch; a recheck due in 10 ms brings either down to 10
// ms.
std::chrono::nanoseconds StagedQueueWorker::finishRound(bool hadWork, bool failed) {
    const auto now = steadyNow_();
    if (now - lastStaleClaimCheck_ >= timing_.staleClaimCheckInterval) {
        // Set before the attempt, so a failing reset is tried again after a whole interval rather
        // than in each round.
        lastStaleClaimCheck_ = now;
        resetStaleClaims();
    }
    const auto recheck = pendingArrivals_.recheckDelay(now);
    bool busy = hadWork || failed || !unsettled_.empty();
    // Previews wait until no row was handled or kept, nothing failed and no arrived file lacks its
    // row. A batch that was written counts as busy, so the next one follows after the short pause.
    if (!busy && !recheck) {
        try {
            busy = previewBackfill_();
        } catch (...) {
            busy = true;
            logProblem(HealthSeverity::error, "Missing previews could not be written.",
                       {{"error", localizedDescription(std::current_exception())}});
        }
    }
    auto pause = busy ? timing_.activeCyclePause : timing_.idleCyclePause;
    if (!wakeSource_.isWatching()) {
        pause = std::min(pause, timing_.activeCyclePause);
    }
    if (recheck) {
        pause = std::min(pause, *recheck);
    }
    return pause;
}

void StagedQueueWorker::resetStaleClaims() {
    try {
        const Date now = clock_.now();
        // The cut-off is the current time less the allowed age: with an age of 10 minutes, a check
        // at 12:00 uses 11:50. Rows in `unsettled_` have their claims renewed in each retry, which
        // keeps them from looking stale.
        const std::int64_t released = queue_.resetStaleClaims(now - timing_.staleClaimAge, now);
        if (released > 0) {
            logger_->append(queueCategory, HealthSeverity::warning,
                            "Put staged candidates back in the queue whose claim was held too long.",
                            {{"count", std::to_string(released)}});
        }
    } catch (...) {
        logProblem(HealthSeverity::error, "Stale claims of staged candidates could not be put back.",
                   {{"error", localizedDescription(std::current_exception())}});
    }
}

void StagedQueueWorker::logProblem(HealthSeverity severity, std::string_view message,
                                   RuntimeDiagnosticsLogger::Details details) {
    logger_->append(queueCategory, severity, message, details);
}

}  // namespace inkvault
