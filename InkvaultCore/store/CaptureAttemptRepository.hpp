#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "InkvaultCore/model/CaptureAttempt.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The capture attempts (`capture_attempt`): one per candidate the capture pipeline takes up.
class CaptureAttemptRepository {
  public:
    explicit CaptureAttemptRepository(MetadataStore& store, const Clock& clock = SystemClock::shared(),
                                      UUIDSource& uuidSource = RandomUUIDSource::shared());

    /// A new `scheduled` attempt first seen now, inserted and returned.
    CaptureAttempt recordScheduled(const UUID& sourceID, const std::string& candidatePath,
                                   const std::string& classifierVersion) const;
    /// `stabilized`, stabilized now.
    void markStabilized(const UUID& id) const;
    /// The final outcome and its reason (an absent reason clears a stored one); `stabilizedAt` stays.
    void finish(const UUID& id, CaptureAttemptOutcome outcome,
                const std::optional<std::string>& failureReason) const;

    /// Ends, as `failed` with `failureReason`, every attempt still `scheduled` or `stabilized` that
    /// was first seen before `firstSeenBefore`: the capture ended with its process and will never
    /// finish it. One statement, so an attempt that a live capture finishes meanwhile keeps that
    /// outcome. Returns how many attempts it ended.
    std::int64_t failUnfinishedAttempts(Date firstSeenBefore, const std::string& failureReason) const;

    /// The attempt first seen last; nothing when that row cannot be read (no older row is tried).
    std::optional<CaptureAttempt> latestAttempt() const;
    /// Deletes the attempts first seen strictly before `olderThan` and returns how many there were.
    std::int64_t prune(Date olderThan) const;
    /// Deletes at most `limit` of the attempts first seen strictly before `olderThan`, oldest first,
    /// in one statement, and returns how many it deleted (counted by that statement, so a pruning
    /// in another process at the same time is never counted twice).
    std::int64_t pruneOldest(Date olderThan, std::int64_t limit) const;
    std::int64_t count() const;

  private:
    MetadataStore& store_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
};

}  // namespace inkvault
