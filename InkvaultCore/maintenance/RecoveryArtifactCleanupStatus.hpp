#pragma once

#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Sums up the recovery files the system placed into Office folders and has not removed yet: how
/// many are overdue, due later, being removed or failed, which recovery sources they concern,
/// whether any of those cannot be used now, and the advisory state the window and the command line
/// turn into text. The window loads it on every refresh.
///
/// It only reads and keeps no state, so any thread may call it and loads are independent. Errors of
/// the two reads pass through unchanged; no partial summary is returned.
class RecoveryArtifactCleanupStatusService {
  public:
    /// `fileManager` and `clock` are handed to the cleanup source resolver (the real file system
    /// and the wall clock unless a test stands in).
    RecoveryArtifactCleanupStatusService(RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository,
                                         RecoverySourceRepository recoverySourceRepository,
                                         const FileManager& fileManager = FileManager::defaultManager(),
                                         const Clock& clock = SystemClock::shared());
    virtual ~RecoveryArtifactCleanupStatusService() = default;

    /// The summary of every scheduled, requested and failed record as the first read returns them:
    /// - a scheduled record due at or before `now` is stale, a later one scheduled soon;
    /// - `latestEligibleAt` is the latest due time of all of them, whatever their state;
    /// - a record whose source cannot be resolved makes its own `sourceID` affected; one resolved to
    ///   a configured source makes that source affected (found by its folder, it may be another
    ///   than the record's); one whose folder exists but belongs to no source affects none;
    /// - `hasNonReadySources` when a record's source cannot be resolved or an affected source is
    ///   missing or not `ready`;
    /// - the advisory state is the first of failed, action required (stale), in progress
    ///   (requested), scheduled (soon) whose count is above 0, else clean;
    /// - affected sources appear once each, ordered by their identifiers' text.
    /// Without records the summary is clean and the sources are not read.
    virtual RecoveryArtifactCleanupSummary load(Date now);

  private:
    RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository_;
    const RecoverySourceRepository recoverySourceRepository_;
    const FileManager& fileManager_;
    const Clock& clock_;
};

}  // namespace inkvault
