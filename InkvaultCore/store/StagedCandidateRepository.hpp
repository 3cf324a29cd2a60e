#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The staging queue between the broker and the helper (`staged_candidate`). Rows are never
/// deleted; the marking operations select a row by identifier alone, whatever its status (stored
/// in upper or lower case), and an identifier without a row changes nothing.
class StagedCandidateRepository {
  public:
    /// What a waiting row that cannot be read is marked failed with when a claim comes across it.
    static constexpr std::string_view unreadableCandidateMessage =
        "The staged candidate could not be read (a required value is missing or invalid) and was "
        "set aside.";

    /// How many claims a row gets: after this many failed attempts, `requeue` marks it failed.
    static constexpr std::int64_t ingestAttemptLimit = 5;
    /// How long a requeued row waits before it can be claimed again after its first failed
    /// attempt; the pause doubles with every further failed attempt (2, 4, 8 and 16 minutes).
    static constexpr std::chrono::seconds firstRequeuePause{120};

    explicit StagedCandidateRepository(MetadataStore& store);

    /// Inserts the record, replacing a row with the same identifier whole.
    void insert(const StagedCandidate& candidate) const;
    /// Back to `staged`, error cleared; claim, attempt count and hash stay.
    void markStaged(const UUID& id, Date now) const;

    /// Claims the oldest waiting row inside one immediate transaction, so two processes never take
    /// the same row; the row read is the row updated (by its rowid, whatever the form of its
    /// identifier). A waiting row that cannot be read is marked failed (with
    /// `unreadableCandidateMessage`) and the next one is tried, so one bad row never stops the queue.
    /// A row that `requeue` put back waits until its pause has passed at `now`.
    std::optional<StagedCandidate> claimNext(const std::string& claimedBy, Date now) const;

    /// Puts a claimed (`ingesting`) row back after an attempt that failed in a way that may pass:
    /// `staged` with the claim cleared and `message` noted with `now` as the error's time, so the
    /// next claim waits the pause of its failed attempts (`firstRequeuePause`, doubled per further
    /// attempt). A row whose claims have reached `ingestAttemptLimit` is marked `failed` instead,
    /// keeping its claim. Returns the status the row now has; nothing when no claimed row has the
    /// identifier (any letter case).
    std::optional<StagedCandidateStatus> requeue(const UUID& id, const std::string& message, Date now) const;

    /// Renews the claim of a row that `claimedBy` holds (`ingesting` and claimed by it): its claim
    /// and update times become `now`, so no reset of stale claims takes it meanwhile. False when
    /// the row is no longer claimed by `claimedBy` (put back, settled or claimed by another).
    bool renewClaim(const UUID& id, const std::string& claimedBy, Date now) const;

    /// `ingested` with the hash (NULL when absent), error cleared.
    void markIngested(const UUID& id, const std::optional<std::string>& sha256, Date now) const;
    void markFailed(const UUID& id, const std::string& message, Date now) const;

    /// Puts claims made before `olderThan` back in the queue (noting "Reset stale ingest claim."
    /// unless a message is already there) and returns how many there were.
    std::int64_t resetStaleClaims(Date olderThan, Date now) const;

    /// Those of `stagedRelativePaths` that name the staged file of a settled row (`ingested` or
    /// `failed`) and of no row still waiting or being ingested, in no particular order. Reads every
    /// row of the queue (the paths have no index): for start-up, not for every round.
    std::vector<std::string> settledStagedFileNames(
        const std::vector<std::string>& stagedRelativePaths) const;

    /// Whether a row of any status names `stagedRelativePath` as its staged file. Reads every row
    /// of the queue (the paths have no index): for start-up, not for every round.
    bool namesStagedFile(const std::string& stagedRelativePath) const;
    /// Those of `stagedRelativePaths` that a row of any status names as its staged file, in no
    /// particular order. Reads every row of the queue (the paths have no index): for start-up, not
    /// for every round.
    std::vector<std::string> namedStagedFiles(const std::vector<std::string>& stagedRelativePaths) const;

    /// The readable rows of a status, oldest first.
    std::vector<StagedCandidate> candidates(StagedCandidateStatus withStatus) const;

    /// The rows that wait to be captured (`staged` or `ingesting`): how many, and the largest size
    /// of a file they name (0 without one).
    struct Uncaptured {
        std::int64_t count = 0;
        std::int64_t largestObservedSize = 0;

        bool operator==(const Uncaptured&) const = default;
    };
    Uncaptured uncaptured() const;

    /// Until the result is destroyed, a stop requested through `stopToken` interrupts the statement
    /// of this repository's store that the calling thread runs at that moment.
    [[nodiscard]] MetadataStore::StatementInterruption interruptStatementsOnStop(
        std::stop_token stopToken) const {
        return store_.interruptStatementsOnStop(std::move(stopToken));
    }

  private:
    MetadataStore& store_;
};

}  // namespace inkvault
