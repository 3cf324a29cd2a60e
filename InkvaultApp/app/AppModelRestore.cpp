/*
 * Runs the user's recovery actions: writing a restored copy of the selected snapshot, revealing a
 * recovery artifact or a source's folder, and copying recent events to the pasteboard. The plain
 * methods check that what they need is there and hand longer work to startTask as a coroutine. The
 * coroutines push store and file work through onBackground, then publish the outcome through model
 * fields such as lastErrorMessage and bannerMessage. A restore takes its stored operation from
 * queued through running to completed or failed, so the store also knows about attempts that
 * produced no copy.
 */
#include "InkvaultApp/app/AppModel.hpp"

#include "platform/DownloadFolder.hpp"

namespace inkvault {

// Gives the restore picker its starting folder only; the result is optional and is passed to the
// picker as it is, even when empty.
std::optional<std::filesystem::path> AppModel::defaultRestoreDestination(const UserHome& userHome,
                                                                         const FileManager& fileManager) {
    return userDownloadDirectory(userHome, fileManager);
}

void AppModel::restoreSelectedSnapshotCopy() {
    userActionStarted();
    const auto snapshot = selectedSnapshot();
    if (!snapshot) {
        return;
    }
    const auto folder = environment_.folderPicker.chooseFolder({
        .prompt = "Restore Here",
        .message =
            "Choose a destination folder. Quillstash will create a restored copy and will not overwrite the "
            "original.",
        .directory = defaultRestoreDestination(environment_.userHome, environment_.fileManager),
        .canCreateDirectories = true,
    });
    // Without a chosen folder nothing starts, so neither an operation nor an event is recorded for
    // a picker that returned none.
    if (!folder) {
        return;
    }
    startTask(restoreSnapshotCopy(*snapshot, *folder));
}

// Both parameters are taken by value because the coroutine suspends: the caller's locals are gone
// by then, and the selection may have moved to another snapshot.
MainTask<> AppModel::restoreSnapshotCopy(SnapshotRecord snapshot, std::filesystem::path folder) {
    // Raised before the first suspension and lowered on both ways out, after a failure and after
    // the final refresh. A new early return has to lower it as well.
    restoreIsRunning.set(true);
    // Every step runs in order; the first failure fails the operation (when there is one) and ends
    // the restore. A copy already written stays: the model never deletes it.
    auto restore = [core = core_, snapshot, folder, &clock = environment_.clock] {
        // Stays empty until createOperation has returned, which tells the catch block whether
        // there is a stored operation to mark as failed.
        std::optional<UUID> operationID;
        try {
            const auto operation = core->recovery->createOperation(
                snapshot.id, snapshot.sourceID, RecoveryOperationKind::restoreCopy,
                RecoveryOperationStatus::queued, "Queued a restore copy for " + snapshot.fileName + ".");
            operationID = operation.id;
            (void)core->recovery->updateOperation(operation.id, RecoveryOperationStatus::running,
                                                  "Creating a restored copy of " + snapshot.fileName + ".",
                                                  std::nullopt);
            const auto copy = core->histories->restoreSnapshotCopy(snapshot, folder);
            // The messages use the name from the returned path rather than snapshot.fileName,
            // since the file that was written may carry a different name.
            const auto copyName = copy.filename().native();
            (void)core->recovery->updateOperation(operation.id, RecoveryOperationStatus::completed,
                                                  "Restored a copy to " + copyName + ".", copy.native());
            core->events->appendHealthEvent({
                .id = UUID::random(),
                .sourceID = snapshot.sourceID,
                .eventType = "snapshot_restored",
                .severity = HealthSeverity::info,
                .message = "Restored a copy of " + snapshot.fileName + " to " + copyName + ".",
                .createdAt = clock.now(),
            });
            return copy;
        } catch (...) {
            // Kept so that localizedDescription can read the error and the same exception can be
            // thrown again after the status update.
            const auto failure = std::current_exception();
            if (operationID) {
                try {
                    (void)core->recovery->updateOperation(*operationID, RecoveryOperationStatus::failed,
                                                          localizedDescription(failure), std::nullopt);
                } catch (...) {
                    // The first failure is the one reported.
                }
            }
            // Leaves the lambda as an exception and reaches the coroutine as an empty result,
            // whose errorDescription is then shown.
            std::rethrow_exception(failure);
        }
    };
    auto restored = co_await onBackground(restore);
    if (!restored) {
        lastErrorMessage.set(restored.errorDescription());
        restoreIsRunning.set(false);
        co_return;
    }
    const auto copy = restored.value();
    EventLog::LogDetails details{{"snapshot_id", snapshot.id.uuidString()},
                                 {"destination_path", copy.native()}};
    co_await appendLog("snapshot_restored", HealthSeverity::info, "Restored a snapshot copy.",
                       std::move(details));
    bannerMessage.set("Restored copy as " + copy.filename().native() + ".");
    (void)co_await revealFolderInFinder(copy, std::nullopt);
    co_await refresh(true);
    restoreIsRunning.set(false);
}

void AppModel::revealRecoveryArtifact() {
    userActionStarted();
    // The operations are held most recently updated first, so front() is the latest one. Older
    // entries are not searched when the latest has no artifact path.
    const auto& operations = selectedSnapshotRecoveryOperations();
    if (operations.empty() || !operations.front().artifactPath) {
        lastErrorMessage.set("Quillstash could not find the recovery artifact on disk.");
        return;
    }
    const auto snapshot = selectedSnapshot();
    // Stays empty when no snapshot is selected or no source resolves. The coroutine then selects
    // the file through the workspace instead of revealing it with its source.
    std::optional<RecoverySource> source;
    if (snapshot) {
        source = RecoverySourceResolver::resolve(*snapshot, recoverySources());
    }
    startTask(
        revealRecoveryArtifact(std::filesystem::path(*operations.front().artifactPath), std::move(source)));
}

MainTask<> AppModel::revealRecoveryArtifact(std::filesystem::path artifact,
                                            std::optional<RecoverySource> source) {
    // Checked off the main thread. A check that throws is reported with the same message as a file
    // that is gone.
    auto exists = [&fileManager = environment_.fileManager, artifact] {
        return fileManager.fileExists(artifact);
    };
    auto found = co_await onBackground(exists);
    if (!found || !found.value()) {
        lastErrorMessage.set("Quillstash could not find the recovery artifact on disk.");
        co_return;
    }
    if (source) {
        (void)co_await revealFolderInFinder(artifact, source);
        co_return;
    }
    auto select = [&workspace = environment_.workspace, artifact] { return workspace.selectFile(artifact); };
    (void)co_await onBackground(select);
}

void AppModel::openRecoveryFolder() {
    userActionStarted();
    const auto snapshot = selectedSnapshot();
    // A missing selection and an unresolved source both end as an empty optional, so the single
    // check below covers the two cases.
    const auto source = snapshot ? RecoverySourceResolver::resolve(*snapshot, recoverySources())
                                 : std::optional<RecoverySource>();
    if (!source) {
        lastErrorMessage.set("The original recovery folder for this snapshot is no longer available.");
        return;
    }
    startTask(revealIgnoringResult(std::filesystem::path(source->displayPath), source));
}

void AppModel::copyRecentEvents() {
    userActionStarted();
    environment_.pasteboard.setString(recentEventsText());
    bannerMessage.set("Copied recent events.");
}

}  // namespace inkvault
