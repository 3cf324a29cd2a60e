#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "InkvaultCore/store/CaptureAttemptRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/ProtectedActionRequestRepository.hpp"
#include "InkvaultCore/store/RecoveryOperationRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

/// Puts right what a process leaves behind when it ends in the middle of its work (killed,
/// crashed, the machine went down): requests it left `running`, restore copies whose end it did
/// not record, captures it left unfinished, and copies in the staging folder that no queue row
/// names. Start-up maintenance runs each step.
///
/// Only work older than its window of `InterruptedWorkPolicy` is touched, so work that another
/// live process is doing meanwhile is left to that process; each change is one statement whose
/// condition is checked by the database as it writes. Every step that changes something says so in
/// the runtime log (category "interrupted_work"). Store errors pass through.
class InterruptedWorkCleanupService {
  public:
    static constexpr std::string_view logCategory = "interrupted_work";
    /// The error message of a request failed by `failAbandonedRequests`.
    static constexpr std::string_view abandonedRequestMessage =
        "The process that was carrying out this request ended before it finished. The request was not "
        "run again; ask for it again if it is still needed.";
    /// The message of a restore copy failed by `failAbandonedRestoreCopies`.
    static constexpr std::string_view abandonedRestoreCopyMessage =
        "Quillstash could not record how this restore ended: the process that ran it ended first, or the "
        "disk was too full to record it. A copy may already be in the destination folder.";
    /// The failure reason of a capture attempt ended by `settleInterruptedCaptures`.
    static constexpr std::string_view interruptedCaptureReason =
        "The capture was interrupted: the process that ran it ended before it finished.";

    /// The counts of `settleInterruptedCaptures`.
    struct InterruptedCaptures {
        std::int64_t captureAttemptsFailed = 0;
        std::int64_t sourcesSettled = 0;

        bool operator==(const InterruptedCaptures&) const = default;
    };

    InterruptedWorkCleanupService(StoragePaths storagePaths, MetadataStore& metadataStore,
                                  ProtectedActionRequestRepository protectedActionRequestRepository,
                                  RecoveryOperationRepository recoveryOperationRepository,
                                  CaptureAttemptRepository captureAttemptRepository,
                                  RecoverySourceRepository recoverySourceRepository,
                                  std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                                  const FileManager& fileManager = FileManager::defaultManager());

    /// Fails (with `abandonedRequestMessage`) every protected-action request still `running` that
    /// was taken more than `InterruptedWorkPolicy::abandonedRequestAge` before `now`: a request is
    /// only ever taken from `queued`, so it would otherwise stay running for ever and its requester
    /// wait for ever. It is not queued again, so its work never runs twice. Returns how many.
    std::int64_t failAbandonedRequests(Date now);

    /// Fails (with `abandonedRestoreCopyMessage`) every restore copy still `queued` or `running`
    /// that was last updated more than `InterruptedWorkPolicy::abandonedRestoreCopyAge` before
    /// `now`: its process ended before it recorded how the copy ended, or the store refused that
    /// record (a full disk), and nothing else would ever end it. Returns how many.
    std::int64_t failAbandonedRestoreCopies(Date now);

    /// Ends as `failed` the capture attempts still `scheduled` or `stabilized`, and sets back to
    /// `ready` the sources still `processing`, whose capture began more than
    /// `InterruptedWorkPolicy::interruptedCaptureAge` before `now`.
    InterruptedCaptures settleInterruptedCaptures(Date now);

    /// Removes the regular files directly in the staging folder that no `staged_candidate` row
    /// names and that have not changed for `InterruptedWorkPolicy::orphanedStagingFileAge` (by
    /// their status change time, which nothing can set back): copies whose row was never written and
    /// `.partial` files of copies that never finished. The copies whose rows the broker keeps in hand
    /// (`StagedRowsInHand`) and those noted as under way (`InterruptedStagingRecord`, the whole copies
    /// of an ended broker that the next one hands on) stay, however old; when those cannot be read,
    /// nothing is removed.
    /// Hidden items, folders and links are left alone. A folder that cannot be listed, or a file
    /// that cannot be removed, is logged and passed over; it never stops start-up. Returns how many
    /// files it removed.
    std::int64_t removeOrphanedStagingFiles(Date now);

  private:
    const StoragePaths storagePaths_;
    MetadataStore& metadataStore_;
    const ProtectedActionRequestRepository protectedActionRequestRepository_;
    const RecoveryOperationRepository recoveryOperationRepository_;
    const CaptureAttemptRepository captureAttemptRepository_;
    const RecoverySourceRepository recoverySourceRepository_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const FileManager& fileManager_;
};

}  // namespace inkvault
