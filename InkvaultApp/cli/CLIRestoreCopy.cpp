/*
 * Writes a snapshot's content as a new file into a chosen folder and keeps an operation record in
 * step with the work. The destination is settled first, so a missing, cancelled or refused folder
 * leaves no operation behind. From there the file write is the dividing line: an error up to it
 * marks the operation failed and passes on unchanged, while an error in the bookkeeping just after
 * it is reported as a failure after a change. The log entry and the file manager come last.
 */
#include "InkvaultApp/cli/CLIRestoreCopy.hpp"

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIServiceControl.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

namespace {

constexpr std::string_view restoreCopyCommand = "snapshot.restoreCopy";

// Makes a relative folder absolute against the working directory before standardizing it, so `out`
// given in `/work` becomes `/work/out`. The `error_code` overload returns an empty path instead of
// throwing when that fails, and the folder is then standardized as it was given.
std::filesystem::path standardizedFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    const auto absolute = std::filesystem::absolute(folder, ignored);
    return standardizedPath((absolute.empty() ? folder : absolute).string());
}

}  // namespace

std::filesystem::path resolveRestoreDestination(const std::optional<std::string>& destinationPath,
                                                const CLIGlobalOptions& options, std::string_view command,
                                                const StoragePaths& storagePaths,
                                                const CLIActionEnvironment& environment) {
    std::filesystem::path folder;
    // A given path wins even under `--interactive`, so the chooser opens only when no path was
    // passed.
    if (destinationPath) {
        folder = standardizedFolder(*destinationPath);
    } else if (options.interactive) {
        const auto chosen = environment.handler.folderChooser.chooseFolder({
            .prompt = "Restore Here",
            .message = "Choose a destination folder. Quillstash will create a restored copy and will not "
                       "overwrite the original.",
            .startDirectory =
                AppModel::defaultRestoreDestination(environment.userHome, environment.handler.fileManager),
        });
        if (!chosen) {
            throw CLIError("interactive_cancelled", "The destination selection was cancelled.",
                           CLIExitCode::usage, {{"command", std::string(command)}});
        }
        folder = standardizedFolder(*chosen);
    } else {
        throw CLIError::pathRequired("--destination", command);
    }
    // Both ways of getting a folder meet here, so a chosen folder is held to the same rule as a
    // typed one. The check needs the standardized form, because a relative path does not show
    // where it really lies.
    refuseDestinationInsideStorageRoot(folder, storagePaths, command, "--destination");
    return folder;
}

CLIRecoveryActionResult runSnapshotRestoreCopy(const UUID& snapshotID,
                                               const std::optional<std::string>& destinationPath,
                                               const CLIGlobalOptions& options, const CLIRunContext& context,
                                               const CLIActionEnvironment& environment) {
    if (!environment.bundledAppLaunch) {
        throw CLIError::bundledAppRequired(restoreCopyCommand);
    }
    const auto snapshot = context.histories.snapshot(snapshotID);
    if (!snapshot) {
        throw CLIError::snapshotNotFound(snapshotID);
    }
    const auto folder = resolveRestoreDestination(destinationPath, options, restoreCopyCommand,
                                                  context.environment.storagePaths(), environment);

    RecoveryWork& operations = context.recovery;
    // Refused (a full disk), nothing is recorded and nothing is written.
    RecoveryOperation operation = operations.createOperation(
        snapshot->id, snapshot->sourceID, RecoveryOperationKind::restoreCopy, RecoveryOperationStatus::queued,
        "Queued a restore copy for " + snapshot->fileName + ".");

    std::filesystem::path copy;
    // The step to `running` is inside the block too: if the store refuses it, no copy is attempted
    // and the operation is marked failed like after a failed write.
    try {
        operations.updateOperation(operation.id, RecoveryOperationStatus::running,
                                   "Creating a restored copy of " + snapshot->fileName + ".", std::nullopt);
        copy = context.histories.restoreSnapshotCopy(*snapshot, folder, environment.stopToken);
    } catch (...) {
        // Held in a variable because it is needed twice: for the operation's message and, after
        // the nested try block, for the rethrow. An error from the nested update therefore cannot
        // take its place.
        const auto error = std::current_exception();
        // No copy was written. Where the store refuses this too, the start-up maintenance ends the
        // operation later (`InterruptedWorkCleanupService::failAbandonedRestoreCopies`).
        try {
            operations.updateOperation(operation.id, RecoveryOperationStatus::failed,
                                       localizedDescription(error), std::nullopt);
        } catch (...) {
            // The first error is the one the command reports.
        }
        std::rethrow_exception(error);
    }

    // The copy is written: the operation is done, and a failure from here on says so.
    const std::string copyName = copy.filename().string();
    // Used both for the normal result and for the error after the write, so either way the user
    // learns the name of the copy.
    const std::string restored = "Restored copy as " + copyName + ".";
    try {
        // When the update returns a record, it replaces the one from `createOperation`, so that
        // the result shows the completed state and the copy's path. An empty return keeps the
        // earlier record.
        if (auto completed =
                operations.updateOperation(operation.id, RecoveryOperationStatus::completed,
                                           "Restored a copy to " + copyName + ".", copy.string())) {
            operation = std::move(*completed);
        }
        context.events.appendHealthEvent(HealthEvent{
            environment.uuids.next(), snapshot->sourceID, "snapshot_restored", HealthSeverity::info,
            "Restored a copy of " + snapshot->fileName + " to " + copyName + ".",
            environment.handler.clock.now()});
    } catch (...) {
        throw failureAfterChange(restoreCopyCommand, restored, std::current_exception(), context.environment);
    }
    context.events.appendLog(
        "snapshot_restored", HealthSeverity::info, "Restored a snapshot copy.",
        {{"destination_path", copy.string()}, {"snapshot_id", snapshot->id.uuidString()}});
    // The outcome of the selection is not looked at: the copy counts as restored whether or not
    // the file manager could show it.
    if (!options.noOpen) {
        environment.handler.workspace.selectFile(copy);
    }
    return CLIRecoveryActionResult{std::string(restoreCopyCommand), restored,
                                   CLIRecoveryOperationRecord::fromRecoveryOperation(operation)};
}

}  // namespace inkvault
