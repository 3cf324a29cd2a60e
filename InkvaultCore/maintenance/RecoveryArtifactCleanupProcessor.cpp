#include "InkvaultCore/maintenance/RecoveryArtifactCleanupProcessor.hpp"

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/watch/ProtectedFolderAccessLog.hpp"
#include "platform/Cancellation.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {
namespace {

constexpr std::string_view logCategory = "recovery_artifact_cleanup";
constexpr std::string_view completedEventType = "recovery_artifact_cleanup_completed";
constexpr std::string_view failedEventType = "recovery_artifact_cleanup_failed";
constexpr std::string_view alreadyGoneEventMessage =
    "Completed cleanup for a tracked Office recovery artifact.";
constexpr std::string_view removedEventMessage =
    "Removed a tracked Office recovery artifact from the recovery folder.";
constexpr std::string_view failedEventMessage = "Quillstash could not remove a tracked recovery artifact.";
constexpr std::string_view alreadyGoneLogMessage =
    "Tracked recovery artifact was already gone and was marked cleaned.";
constexpr std::string_view removedLogMessage = "Removed a tracked Office recovery artifact.";
constexpr std::string_view failedLogMessage = "Cleanup failed for a tracked Office recovery artifact.";
constexpr std::string_view leftInPlaceNote =
    "Quillstash left the item at this path in place: it is no longer the recovery file Quillstash placed.";
constexpr std::string_view leftInPlaceEventMessage =
    "Completed cleanup for a tracked Office recovery artifact that had been replaced; the item now at its "
    "path was left in place.";
constexpr std::string_view leftInPlaceLogMessage =
    "Tracked recovery artifact had been replaced by an item Quillstash did not place; the item was left in "
    "place and the cleanup marked done.";
constexpr auto accessReason = ProtectedFolderAccessReason::cleanupArtifact;

/// Whether the stored row is still the one a run read: the same file, state and update time.
/// Every write of a run (its own included) changes the update time or the state, and so does a new
/// placement that reuses the path, so a run whose copy is older than the row must not act on it.
bool isUnchanged(const std::optional<RecoveryArtifactCleanupRecord>& stored,
                 const RecoveryArtifactCleanupRecord& expected) {
    return stored && stored->artifactPath == expected.artifactPath && stored->state == expected.state &&
           stored->updatedAt == expected.updatedAt;
}

/// An absolute path without NUL: the only form that names one location whatever the process's
/// current folder is, and that the system calls see whole.
bool namesOneLocation(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

/// Whether a failure says that nothing is at the path.
bool isGoneError(const std::system_error& error) {
    return error.code().category() == std::generic_category() &&
           (error.code().value() == ENOENT || error.code().value() == ENOTDIR);
}

/// True when nothing is at the path (`lstat` reports ENOENT or ENOTDIR). An item that cannot be
/// looked up for another reason (no permission) is not taken for gone, and neither is a path
/// that names no single location.
bool isGone(const FileManager& files, const std::string& path) {
    if (!namesOneLocation(path)) {
        return false;
    }
    try {
        (void)files.itemStatus(path);
        return false;
    } catch (const std::system_error& error) {
        return isGoneError(error);
    }
}

/// What became of a tracked path.
enum class RemovalOutcome {
    /// The file the system placed was there and is removed.
    removed,
    /// Nothing is at the path any more.
    alreadyGone,
    /// Another item is at the path (a link, a folder, a file without the marker: the user's own
    /// file replaced the placed one); nothing of the system's is left there, and the item stays.
    leftInPlace,
};

/// The completed event's and the log entry's message of an outcome.
struct CompletionTexts {
    std::string_view eventMessage;
    std::string_view logMessage;
};

CompletionTexts completionTexts(RemovalOutcome outcome) {
    switch (outcome) {
        case RemovalOutcome::removed:
            return {removedEventMessage, removedLogMessage};
        case RemovalOutcome::alreadyGone:
            return {alreadyGoneEventMessage, alreadyGoneLogMessage};
        case RemovalOutcome::leftInPlace:
            return {leftInPlaceEventMessage, leftInPlaceLogMessage};
    }
    return {};
}

/// Removes the item at `path` when it is a file the system placed: a regular file (`lstat`, so a
/// link is seen as a link) carrying the managed-artifact marker. Any other item is left in place.
/// Throws code 3 for a path that names no single location, and the POSIX error of `lstat`, of the
/// marker lookup (anything but a missing marker: a file whose marker cannot be read may still be
/// the placed one) or of `unlink`. `unlink` never follows a final link and never removes a folder,
/// so even an item swapped in after the checks can at worst be a link that is removed as itself.
RemovalOutcome removeManagedArtifact(const FileManager& files, const std::string& path) {
    if (!namesOneLocation(path)) {
        throw RecoveryArtifactCleanupError(RecoveryArtifactCleanupError::notManagedArtifact);
    }
    try {
        if (!files.itemStatus(path).isRegularFile()) {
            return RemovalOutcome::leftInPlace;
        }
        if (!files.hasExtendedAttribute(path, ManagedRecoveryArtifactMarker::attributeName)) {
            return RemovalOutcome::leftInPlace;
        }
        files.removeFile(path);
    } catch (const std::system_error& error) {
        if (isGoneError(error)) {
            return RemovalOutcome::alreadyGone;
        }
        throw;
    }
    return RemovalOutcome::removed;
}

}  // namespace

RecoveryArtifactCleanupError::RecoveryArtifactCleanupError(Code code)
    : DomainError(errorDomain, code, std::string(messageFor(code))) {}

std::string_view RecoveryArtifactCleanupError::messageFor(Code code) {
    switch (code) {
        case sourceNotFound:
            return "Quillstash could not find the recovery folder for this cleanup request.";
        case folderNeedsReauthorization:
            return "Quillstash needs the recovery folder to be reauthorized before this cleanup can "
                   "continue.";
        case notManagedArtifact:
            return "Quillstash left this item in place because it is not a recovery file that Quillstash "
                   "placed.";
    }
    return {};
}

RecoveryArtifactCleanupProcessor::RecoveryArtifactCleanupProcessor(
    RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository,
    RecoverySourceRepository recoverySourceRepository, BookmarkAccessManager bookmarkAccessManager,
    HealthEventRepository healthEventRepository, std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
    const FileManager& fileManager, const Clock& clock, UUIDSource& uuidSource)
    : recoveryArtifactCleanupRepository_(std::move(recoveryArtifactCleanupRepository)),
      recoverySourceRepository_(std::move(recoverySourceRepository)),
      bookmarkAccessManager_(std::move(bookmarkAccessManager)),
      healthEventRepository_(std::move(healthEventRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      fileManager_(fileManager),
      clock_(clock),
      uuidSource_(uuidSource) {}

template <class Write>
bool RecoveryArtifactCleanupProcessor::writeIfUnchanged(const RecoveryArtifactCleanupRecord& expected,
                                                        Write&& write) {
    return recoveryArtifactCleanupRepository_.withImmediateTransaction([&] {
        if (!isUnchanged(recoveryArtifactCleanupRepository_.record(expected.id), expected)) {
            return false;
        }
        write();
        return true;
    });
}

std::int64_t RecoveryArtifactCleanupProcessor::processAutomaticCleanups(Date now, std::stop_token stopToken) {
    const std::scoped_lock lock(mutex_);
    const auto interruption = recoveryArtifactCleanupRepository_.interruptStatementsOnStop(stopToken);
    // Read and mark in one transaction: a record that another run requests, settles or re-tracks
    // in between is never moved back to `requested` from this run's older copy.
    const auto requested = recoveryArtifactCleanupRepository_.withImmediateTransaction(
        [&]() -> std::optional<std::vector<UUID>> {
            const auto actionable = recoveryArtifactCleanupRepository_.actionableRecords(now);
            if (actionable.empty()) {
                return std::nullopt;
            }
            const auto sources = recoverySourceRepository_.listSources();
            std::vector<UUID> ids;
            for (const auto& record : actionable) {
                if (record.state != RecoveryArtifactCleanupState::scheduled) {
                    continue;  // failed records wait for a request from outside
                }
                const auto resolved =
                    RecoveryArtifactCleanupSourceResolver::resolve(record, sources, fileManager_, clock_);
                if (resolved && resolved->source.status == RecoverySourceStatus::ready) {
                    ids.push_back(record.id);
                }
            }
            if (!ids.empty()) {
                recoveryArtifactCleanupRepository_.markRequested(ids, now);
            }
            return ids;
        });
    if (!requested) {
        return 0;
    }
    processRequestedCleanups(now, std::move(stopToken));
    return static_cast<std::int64_t>(requested->size());
}

void RecoveryArtifactCleanupProcessor::processRequestedCleanups(Date now, std::stop_token stopToken) {
    const std::scoped_lock lock(mutex_);
    const auto interruption = recoveryArtifactCleanupRepository_.interruptStatementsOnStop(stopToken);
    const auto records = recoveryArtifactCleanupRepository_.requestedRecords();
    if (records.empty()) {
        return;
    }
    const std::optional<std::vector<RecoverySource>> sources = recoverySourceRepository_.listSources();
    for (const auto& record : records) {
        throwIfStopRequested(stopToken);
        try {
            processRecord(record, sources, now);
        } catch (const CancellationError&) {
            throw;  // a statement interrupted by the stop: the record stays requested
        } catch (...) {
            // The record carries its failure; the run goes on with the next one.
        }
    }
}

void RecoveryArtifactCleanupProcessor::processRecord(
    const RecoveryArtifactCleanupRecord& record,
    const std::optional<std::vector<RecoverySource>>& availableSources, Date now) {
    const std::scoped_lock lock(mutex_);
    const std::vector<RecoverySource> sources =
        availableSources ? *availableSources : recoverySourceRepository_.listSources();
    const std::string path = standardizedPath(record.artifactPath);
    const std::string cleanupID = record.id.uuidString();
    const std::string sourceID = record.sourceID.uuidString();
    RecoveryArtifactCleanupRecord expected = record;

    if (isGone(fileManager_, path)) {
        if (!writeIfUnchanged(expected,
                              [&] { recoveryArtifactCleanupRepository_.markCompleted(record.id, now); })) {
            return;
        }
        appendHealthEvent(record, completedEventType, HealthSeverity::info, alreadyGoneEventMessage);
        log(HealthSeverity::info, alreadyGoneLogMessage,
            {{"artifact_path", record.artifactPath}, {"cleanup_id", cleanupID}});
        return;
    }

    const auto resolved =
        RecoveryArtifactCleanupSourceResolver::resolve(record, sources, fileManager_, clock_);
    if (!resolved) {
        const RecoveryArtifactCleanupError error(RecoveryArtifactCleanupError::sourceNotFound);
        if (!writeIfUnchanged(expected, [&] {
                recoveryArtifactCleanupRepository_.markFailed(record.id, error.message(), now);
            })) {
            return;
        }
        log(HealthSeverity::error, "Cleanup failed because the recovery source could not be found.",
            {{"artifact_path", record.artifactPath}, {"cleanup_id", cleanupID}, {"source_id", sourceID}});
        throw error;
    }
    const RecoverySource& source = resolved->source;

    const auto access = bookmarkAccessManager_.acquireAccess(source, accessReason);
    if (!access) {
        const RecoveryArtifactCleanupError error(RecoveryArtifactCleanupError::folderNeedsReauthorization);
        if (!writeIfUnchanged(expected, [&] {
                recoveryArtifactCleanupRepository_.markFailed(record.id, error.message(), now);
            })) {
            return;
        }
        log(HealthSeverity::warning, "Cleanup failed because the recovery folder needs reauthorization.",
            {{"artifact_path", record.artifactPath}, {"cleanup_id", cleanupID}, {"source_id", sourceID}});
        throw error;
    }
    const ProtectedFolderAccessLease lease(*access, source.id, accessReason, diagnosticsLogger_.get());

    RemovalOutcome outcome = RemovalOutcome::alreadyGone;
    try {
        // The removal and the completion form one step under the database's write lock: a second
        // run that read the same row waits here and then finds it settled.
        const bool current = writeIfUnchanged(expected, [&] {
            outcome = removeManagedArtifact(fileManager_, path);
            recoveryArtifactCleanupRepository_.markCompleted(
                record.id, now,
                outcome == RemovalOutcome::leftInPlace
                    ? std::optional<std::string>(std::string(leftInPlaceNote))
                    : std::nullopt);
        });
        if (!current) {
            return;
        }
        expected.state = RecoveryArtifactCleanupState::completed;
        expected.updatedAt = now;
        appendHealthEvent(record, completedEventType, HealthSeverity::info,
                          completionTexts(outcome).eventMessage);
    } catch (const CancellationError&) {
        // Stopped, not failed: the transaction is undone and the record stays requested (a file
        // already removed is found gone by the next run).
        throw;
    } catch (...) {
        const auto failure = std::current_exception();
        const std::string description = localizedDescription(failure);
        if (!writeIfUnchanged(expected, [&] {
                recoveryArtifactCleanupRepository_.markFailed(record.id, description, now);
            })) {
            std::rethrow_exception(failure);
        }
        appendHealthEvent(record, failedEventType, HealthSeverity::warning, failedEventMessage);
        log(HealthSeverity::warning, failedLogMessage,
            {{"artifact_path", record.artifactPath}, {"cleanup_id", cleanupID}, {"error", description}});
        std::rethrow_exception(failure);
    }
    log(HealthSeverity::info, completionTexts(outcome).logMessage,
        {{"artifact_path", record.artifactPath}, {"cleanup_id", cleanupID}});
}

void RecoveryArtifactCleanupProcessor::appendHealthEvent(const RecoveryArtifactCleanupRecord& record,
                                                         std::string_view eventType, HealthSeverity severity,
                                                         std::string_view message) {
    healthEventRepository_.append(HealthEvent{uuidSource_.next(), record.sourceID, std::string(eventType),
                                              severity, std::string(message), clock_.now()});
}

void RecoveryArtifactCleanupProcessor::log(HealthSeverity severity, std::string_view message,
                                           const RuntimeDiagnosticsLogger::Details& details) {
    if (diagnosticsLogger_) {
        diagnosticsLogger_->append(logCategory, severity, message, details);
    }
}

}  // namespace inkvault
