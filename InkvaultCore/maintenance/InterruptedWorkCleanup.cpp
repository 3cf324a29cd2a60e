#include "InkvaultCore/maintenance/InterruptedWorkCleanup.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "InkvaultCore/model/HealthSeverity.hpp"
#include "InkvaultCore/model/InterruptedWorkPolicy.hpp"
#include "InkvaultCore/watch/InterruptedStagingRecord.hpp"
#include "InkvaultCore/watch/StagedRowsInHand.hpp"
#include "platform/Errors.hpp"
#include "platform/ISO8601.hpp"

namespace inkvault {
namespace {

/// When the item at `path` itself (not a link's target) last changed, if it is a regular file:
/// its status change time, which moves with every write, rename or change of its times and cannot
/// be set back, so a copy that is still being written or was just renamed always reads as new.
std::optional<Date> regularFileChangeDate(const FileManager& files, const std::filesystem::path& path) {
    try {
        const FileStatus status = files.itemStatus(path);
        return status.isRegularFile() ? std::optional<Date>(status.statusChangeDate) : std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace

InterruptedWorkCleanupService::InterruptedWorkCleanupService(
    StoragePaths storagePaths, MetadataStore& metadataStore,
    ProtectedActionRequestRepository protectedActionRequestRepository,
    RecoveryOperationRepository recoveryOperationRepository,
    CaptureAttemptRepository captureAttemptRepository, RecoverySourceRepository recoverySourceRepository,
    std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger, const FileManager& fileManager)
    : storagePaths_(std::move(storagePaths)),
      metadataStore_(metadataStore),
      protectedActionRequestRepository_(std::move(protectedActionRequestRepository)),
      recoveryOperationRepository_(std::move(recoveryOperationRepository)),
      captureAttemptRepository_(std::move(captureAttemptRepository)),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      fileManager_(fileManager) {}

std::int64_t InterruptedWorkCleanupService::failAbandonedRequests(Date now) {
    const Date runningBefore = now - InterruptedWorkPolicy::abandonedRequestAge;
    const auto failed = protectedActionRequestRepository_.failAbandonedRequests(
        runningBefore, std::string(abandonedRequestMessage), now);
    if (failed > 0 && diagnosticsLogger_) {
        diagnosticsLogger_->append(
            logCategory, HealthSeverity::warning,
            "Failed protected-action requests that a process which ended had left running.",
            {{"request_count", std::to_string(failed)}, {"running_before", formatISO8601(runningBefore)}});
    }
    return failed;
}

std::int64_t InterruptedWorkCleanupService::failAbandonedRestoreCopies(Date now) {
    const Date updatedBefore = now - InterruptedWorkPolicy::abandonedRestoreCopyAge;
    const auto failed = recoveryOperationRepository_.failAbandonedRestoreCopies(
        updatedBefore, std::string(abandonedRestoreCopyMessage), now);
    if (failed > 0 && diagnosticsLogger_) {
        diagnosticsLogger_->append(
            logCategory, HealthSeverity::warning, "Failed restore copies whose end was never recorded.",
            {{"operation_count", std::to_string(failed)}, {"updated_before", formatISO8601(updatedBefore)}});
    }
    return failed;
}

InterruptedWorkCleanupService::InterruptedCaptures InterruptedWorkCleanupService::settleInterruptedCaptures(
    Date now) {
    const Date begunBefore = now - InterruptedWorkPolicy::interruptedCaptureAge;
    const InterruptedCaptures settled{
        .captureAttemptsFailed = captureAttemptRepository_.failUnfinishedAttempts(
            begunBefore, std::string(interruptedCaptureReason)),
        .sourcesSettled = recoverySourceRepository_.settleInterruptedProcessing(begunBefore, now),
    };
    if (settled != InterruptedCaptures{} && diagnosticsLogger_) {
        diagnosticsLogger_->append(logCategory, HealthSeverity::warning,
                                   "Settled captures that a process which ended had left unfinished.",
                                   {{"capture_attempt_count", std::to_string(settled.captureAttemptsFailed)},
                                    {"begun_before", formatISO8601(begunBefore)},
                                    {"source_count", std::to_string(settled.sourcesSettled)}});
    }
    return settled;
}

std::int64_t InterruptedWorkCleanupService::removeOrphanedStagingFiles(Date now) {
    const std::filesystem::path& folder = storagePaths_.stagingDirectory();
    const auto log = [&](HealthSeverity severity, std::string_view message,
                         const RuntimeDiagnosticsLogger::Details& details) {
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append(logCategory, severity, message, details);
        }
    };
    std::vector<std::filesystem::path> entries;
    try {
        entries = fileManager_.contentsOfDirectory(folder, /*skipsHiddenFiles=*/true);
    } catch (...) {
        log(HealthSeverity::warning, "Could not list the staging folder to remove orphaned files.",
            {{"directory_path", folder.string()}, {"error", localizedDescription(std::current_exception())}});
        return 0;
    }
    // Old files first, the names the queue holds afterwards: a row written after this read belongs
    // to a copy made just now, which is not old.
    std::vector<std::filesystem::path> oldFiles;
    for (const auto& entry : entries) {
        const auto changed = regularFileChangeDate(fileManager_, entry);
        if (changed && Seconds(now - *changed) >= InterruptedWorkPolicy::orphanedStagingFileAge) {
            oldFiles.push_back(entry);
        }
    }
    if (oldFiles.empty()) {
        return 0;
    }
    // The whole copies that an ended broker left noted as under way, which the next broker hands on,
    // and the copies whose rows the broker keeps in hand while the database is held, have no row
    // yet, however long the hold lasts: they are the versions' only copies. Read in the order a
    // copy's name moves on (its note is taken back only once its row is in hand or queued, and a row
    // leaves the hand only once it is in the queue), so each is found in one of them.
    std::set<std::string> queuedNames;
    try {
        for (const auto& entry :
             InterruptedStagingRecord(folder / InterruptedStagingRecord::fileName, fileManager_).load()) {
            if (entry.underWay) {
                queuedNames.insert(entry.stagedName);
            }
        }
    } catch (...) {
        log(HealthSeverity::warning,
            "Could not read the copies noted as under way in the staging folder; no staging file is removed.",
            {{"directory_path", folder.string()}, {"error", localizedDescription(std::current_exception())}});
        return 0;
    }
    try {
        for (const auto& entry : StagedRowsInHand(folder, fileManager_).load()) {
            queuedNames.insert(entry.row.stagedRelativePath);
        }
    } catch (...) {
        log(HealthSeverity::warning,
            "Could not read the rows kept in hand in the staging folder; no staging file is removed.",
            {{"directory_path", folder.string()}, {"error", localizedDescription(std::current_exception())}});
        return 0;
    }
    for (const auto& row : metadataStore_.query("SELECT staged_relative_path FROM staged_candidate;")) {
        if (auto name = row.string("staged_relative_path")) {
            queuedNames.insert(std::move(*name));
        }
    }

    std::int64_t removed = 0;
    for (const auto& file : oldFiles) {
        if (queuedNames.contains(file.filename().string())) {
            continue;
        }
        try {
            fileManager_.removeFile(file);
            ++removed;
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::no_such_file_or_directory) {
                log(HealthSeverity::warning, "Could not remove an orphaned staging file.",
                    {{"error", error.what()}, {"path", file.string()}});
            }
        }
    }
    if (removed > 0) {
        log(HealthSeverity::info, "Removed staging files that no staged candidate names.",
            {{"directory_path", folder.string()}, {"file_count", std::to_string(removed)}});
    }
    return removed;
}

}  // namespace inkvault
