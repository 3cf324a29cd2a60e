#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/service/InkvaultContainer.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StagedCandidateRepository.hpp"
#include "InkvaultMonitor/PendingArrivals.hpp"
#include "InkvaultMonitor/StagingFolderWatch.hpp"
#include "platform/Date.hpp"
#include "platform/MainExecutor.hpp"

namespace inkvault {

/// The pauses and upkeep intervals of `StagedQueueWorker`.
struct StagedQueueTiming {
    std::chrono::nanoseconds activeCyclePause{RuntimeLivenessPolicy::helperActiveCycleSleepNanoseconds};
    std::chrono::nanoseconds idleCyclePause{RuntimeLivenessPolicy::helperIdleCycleSleepNanoseconds};
    PendingArrivals::Timing arrivals;
    /// How often claims older than `staleClaimAge` are put back.
    std::chrono::nanoseconds staleClaimCheckInterval = std::chrono::minutes(1);
    /// The age after which start-up maintenance puts a claim back too.
    Seconds staleClaimAge = InkvaultContainer::staleClaimAge;
};

/// The helper's work on the staging queue: it claims the waiting rows oldest first, ingests each
/// one and marks it `ingested` with the content's hash, or, when the ingest fails, puts it back for
/// a later attempt or marks it `failed` with the error's description (and then removes its staged
/// file, which nothing reads again); when the queue is empty it writes missing previews in small
/// batches, and now and then it puts claims back that have been held too long.
///
/// A row whose ingest failed because another process held the database (busy or locked), and one
/// whose ingest failed and which could be neither put back nor marked failed (a full disk refuses
/// both), stays claimed by this worker, which tries it again at the start of each round,
/// after the short pause, for as long as it still holds the claim: once the disk has room again
/// the version is captured within one pause. Between rounds it waits for a file to arrive in
/// `Staging`, or for the loop's pause to pass (5 s after a round with work, 30 s after an idle
/// one), so it wakes at once for new work and still finds rows whose arrival it did not see.
///
/// Runs on one thread. Errors never end the loop: each is written to the runtime log (category
/// "helper_queue") and the loop goes on after the short pause.
class StagedQueueWorker {
  public:
    /// Ingests the staged file of a claimed row; returns its content's SHA-256.
    using Ingest = std::function<std::string(const StagedCandidate& candidate)>;
    /// Writes one small batch of missing previews when some snapshot lacks the current one;
    /// whether there was any.
    using PreviewBackfill = std::function<bool()>;
    /// Removes the staged file of a row just marked failed.
    using DiscardStagedFile = std::function<void(const StagedCandidate& candidate)>;
    using SteadyNow = std::function<ContinuousClock::time_point()>;

    using Timing = StagedQueueTiming;

    /// `wakeSource` must outlive the worker. `claimedBy` is the text the helper's claims carry.
    StagedQueueWorker(StagedCandidateRepository queue, Ingest ingest, PreviewBackfill previewBackfill,
                      DiscardStagedFile discardStagedFile, StagingWakeSource& wakeSource,
                      std::shared_ptr<RuntimeDiagnosticsLogger> logger, const Clock& clock,
                      std::string claimedBy, Timing timing = {}, SteadyNow steadyNow = &ContinuousClock::now);

    /// Puts every claim back in the queue and returns how many there were. Only right while this
    /// helper holds the storage root's helper lock and has claimed nothing yet: every claim then
    /// belongs to a helper that has ended. Throws the queue's errors.
    std::int64_t releaseAbandonedClaims();

    /// Claims the oldest waiting row, ingests it and marks it; false when no row waits. After a
    /// failed ingest the row goes back to the queue when a later attempt may succeed
    /// (`SnapshotIngestor::isRetryableFailure`; the queue lets it wait, and sets it aside after its
    /// last attempt) and is marked failed otherwise, except after a busy or locked database: that
    /// row stays claimed, no further attempt counted, and is kept for `retryUnsettled`; either way the
    /// failure is logged, and a row marked failed has its staged file discarded. A row that can be neither
    /// put back nor marked failed stays claimed and is kept for `retryUnsettled`. A failure to mark an
    /// ingested row is logged and leaves it claimed, so it goes back to the queue later. Throws the claim's
    /// errors.
    bool processNext();

    /// Tries the rows kept by `processNext` again, each whose claim this worker still holds (the
    /// claim is renewed first); a row whose claim is gone is dropped. Returns whether any row was
    /// kept before the call. A failure to renew a claim (the database still refuses writes) keeps
    /// the rows for the next round.
    bool retryUnsettled();

    /// How many rows are kept for `retryUnsettled`.
    std::size_t unsettledCount() const { return unsettled_.size(); }

    /// Serves the queue until a stop is requested. A row being ingested when the stop comes is
    /// finished and marked first; no row is claimed after the stop. Its first round puts back the
    /// claims of earlier helpers (`releaseAbandonedClaims`) before it claims anything, and while
    /// that fails (another process holds the database) each round tries it again first and claims
    /// nothing. A round that meets a held database says so in the runtime log once, until a round
    /// reads the queue again.
    void run(std::stop_token stopToken);

  private:
    /// `releaseAbandonedClaims` once; a held database is thrown, to be tried again next round, and
    /// any other failure is logged and leaves the claims to go back once they are stale.
    void releaseClaimsOfEndedHelpers();
    /// The pause before the next round, and the round's upkeep (stale claims, previews).
    std::chrono::nanoseconds finishRound(bool hadWork, bool failed);
    /// Ingests a claimed row and marks it by the outcome.
    void ingestClaimed(const StagedCandidate& candidate, bool isRetry);
    /// Puts the row back or marks it failed after its ingest threw `error`, and logs it (a retried
    /// row that still cannot be settled is not logged again).
    void recordFailure(const StagedCandidate& candidate, const std::exception_ptr& error,
                       RuntimeDiagnosticsLogger::Details details, bool isRetry);
    void discard(const StagedCandidate& candidate);
    void resetStaleClaims();
    void logProblem(HealthSeverity severity, std::string_view message,
                    RuntimeDiagnosticsLogger::Details details);

    StagedCandidateRepository queue_;
    Ingest ingest_;
    PreviewBackfill previewBackfill_;
    DiscardStagedFile discardStagedFile_;
    StagingWakeSource& wakeSource_;
    std::shared_ptr<RuntimeDiagnosticsLogger> logger_;
    const Clock& clock_;
    std::string claimedBy_;
    Timing timing_;
    SteadyNow steadyNow_;
    PendingArrivals pendingArrivals_;
    ContinuousClock::time_point lastStaleClaimCheck_;
    /// Claimed rows whose failed ingest could be neither put back nor marked failed.
    std::vector<StagedCandidate> unsettled_;
    /// Whether the claims of earlier helpers were put back.
    bool abandonedClaimsReleased_ = false;
    /// Whether the runtime log was told that the queue waits for a held database (since a round
    /// last read it).
    bool toldDatabaseHeld_ = false;
};

}  // namespace inkvault
