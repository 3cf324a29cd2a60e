#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RecoverySourceRepository.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "platform/Date.hpp"
#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// The failures of the artifact cleanup itself; the message is the user-facing description that
/// the failed record keeps.
class RecoveryArtifactCleanupError : public DomainError {
  public:
    static constexpr const char* errorDomain = "Inkvault.RecoveryArtifactCleanup";
    enum Code : int {
        /// The record's folder belongs to no recovery source and does not exist.
        sourceNotFound = 1,
        /// The source's folder cannot be opened (its bookmark no longer resolves).
        folderNeedsReauthorization = 2,
        /// The tracked path names no single location (it is not absolute, or holds a NUL), so no
        /// item there can be taken for the file the system placed.
        notManagedArtifact = 3,
    };

    explicit RecoveryArtifactCleanupError(Code code);

    static std::string_view messageFor(Code code);
};

/// Removes the recovery files that the system placed into Office recovery folders once they are
/// due, under the folder access that the broker holds, and records each outcome on the tracked
/// record, as a health event and in the runtime log (category "recovery_artifact_cleanup").
///
/// A tracked path comes from the shared database, so it is outside input. Only a regular file
/// that carries the managed-artifact marker is removed, with `unlink`: a symbolic link is never
/// followed (nor removed) and a folder is never removed. Any other item at the path (a link, a
/// folder, the user's own file that replaced the placed one) is left in place; nothing of the
/// system's is left to remove, so the record is completed with a note that says so (a failure
/// would be reported for ever, since nothing would ever change). A path that names no single
/// location fails the record with code 3.
///
/// Every file operation goes through the given file manager.
///
/// Several processes may run cleanups at once (the broker's heartbeat, a queued cleanup request,
/// the start-up maintenance of another process). Every write to a record is made only while the
/// stored row is still the one this run read (same path, state and update time), in one immediate
/// transaction; the removal itself happens inside the transaction that completes the record. A run
/// that finds the row changed (settled by another run, or tracking a new file placed at the same
/// path) leaves the file and the record alone and returns without error, so a file is removed at
/// most once and never on the strength of a stale row, and no run overwrites a newer outcome.
///
/// Operations run one at a time in a process (a recursive mutex: the automatic run calls the
/// requested run, which calls `processRecord`).
class RecoveryArtifactCleanupProcessor {
  public:
    RecoveryArtifactCleanupProcessor(RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository,
                                     RecoverySourceRepository recoverySourceRepository,
                                     BookmarkAccessManager bookmarkAccessManager,
                                     HealthEventRepository healthEventRepository,
                                     std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                                     const FileManager& fileManager = FileManager::defaultManager(),
                                     const Clock& clock = SystemClock::shared(),
                                     UUIDSource& uuidSource = RandomUUIDSource::shared());
    virtual ~RecoveryArtifactCleanupProcessor() = default;
    RecoveryArtifactCleanupProcessor(const RecoveryArtifactCleanupProcessor&) = delete;
    RecoveryArtifactCleanupProcessor& operator=(const RecoveryArtifactCleanupProcessor&) = delete;

    /// Processes every `requested` record, longest waiting first, with one listing of the sources.
    /// The error of one record is dropped (the record carries it) and the next is processed; errors
    /// of the two reads pass through. A stop requested through `stopToken` is noticed before each
    /// record and ends the run with `CancellationError`; the records not reached stay `requested`
    /// for the next run.
    virtual void processRequestedCleanups(Date now, std::stop_token stopToken = {});

    /// Moves the `scheduled` records due at `now` whose source resolves and is `ready` to
    /// `requested` (failed records are left alone), then runs `processRequestedCleanups(now)`.
    /// Returns how many records it moved. Without any actionable record (due or failed) it returns
    /// 0 at once and processes nothing. Store errors pass through; `stopToken` reaches the requested
    /// run.
    virtual std::int64_t processAutomaticCleanups(Date now, std::stop_token stopToken = {});

    /// Removes the record's file, whatever the record's state, and marks the record `completed`
    /// (also when the file is already gone) or `failed`. With no `availableSources` the sources are
    /// listed here. Throws `RecoveryArtifactCleanupError` (codes 1 to 3), the file system's error
    /// of the removal or a store error when the record ended `failed` or could not be written.
    /// Returns without doing anything when the stored row is no longer `record` (see above).
    virtual void processRecord(const RecoveryArtifactCleanupRecord& record,
                               const std::optional<std::vector<RecoverySource>>& availableSources, Date now);

  private:
    /// Runs `write` in one immediate transaction when the stored row is still `expected`; false
    /// (nothing written) otherwise.
    template <class Write>
    bool writeIfUnchanged(const RecoveryArtifactCleanupRecord& expected, Write&& write);
    void appendHealthEvent(const RecoveryArtifactCleanupRecord& record, std::string_view eventType,
                           HealthSeverity severity, std::string_view message);
    void log(HealthSeverity severity, std::string_view message,
             const RuntimeDiagnosticsLogger::Details& details);

    RecoveryArtifactCleanupRepository recoveryArtifactCleanupRepository_;
    const RecoverySourceRepository recoverySourceRepository_;
    const BookmarkAccessManager bookmarkAccessManager_;
    const HealthEventRepository healthEventRepository_;
    const std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger_;
    const FileManager& fileManager_;
    const Clock& clock_;
    UUIDSource& uuidSource_;
    std::recursive_mutex mutex_;
};

}  // namespace inkvault
