// The snapshot group: listing and previewing snapshots, their recovery operations, restoring a
// copy (CLIRestoreCopy.cpp), recovering through an Office application (CLIRecoverThroughOffice.cpp)
// and retrying the latest of them, and revealing what they left (CLIRevealOpen.cpp).
#include <algorithm>

#include "InkvaultApp/app/CLISnapshotPreviewResult.hpp"
#include "InkvaultApp/cli/CLICommandCase.hpp"
#include "InkvaultApp/cli/CLICommandTable.hpp"
#include "InkvaultApp/cli/CLIPhaseTwoExecutor.hpp"
#include "InkvaultApp/cli/CLIRecoverThroughOffice.hpp"
#include "InkvaultApp/cli/CLIRestoreCopy.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRevealOpen.hpp"
#include "InkvaultApp/cli/CLIRoutedRun.hpp"

namespace inkvault {

namespace {

using namespace CLIRowFlag;
using namespace CLIEffect;

// Shared by the rows that take nothing but a snapshot ID, so every handler paired with it must
// fetch the payload as CLIPayload::Snapshot.
CLIPayload::Snapshot readSnapshotID(const CLIWords& words) {
    return CLIPayload::Snapshot{words.uuid("--snapshot-id")};
}

CLIPayload::SnapshotPreview readPreview(const CLIWords& words) {
    const UUID historyID = words.uuid("--history-id");
    const UUID snapshotID = words.uuid("--snapshot-id");
    // Both IDs have the same type, so the compiler would not notice them swapped; snapshotPreview
    // unpacks the payload by position as history, snapshot, mode.
    return CLIPayload::SnapshotPreview{historyID, snapshotID,
                                       words.enumValue<CLISnapshotPreviewMode>("--mode", "full")};
}

CLIPayload::SnapshotRestoreCopy readRestoreCopy(const CLIWords& words) {
    const UUID snapshotID = words.uuid("--snapshot-id");
    return CLIPayload::SnapshotRestoreCopy{snapshotID, words.optionalPath("--destination")};
}

CLIInvocationResult snapshotList(const CLIRun& run) {
    const UUID& historyID = run.command().as<CLIPayload::History>().historyID;
    // Looked up first so that an unknown ID is reported as an error and not mistaken for a history
    // that has no snapshots.
    if (!run.context.histories.history(historyID)) {
        throw CLIError::historyNotFound(historyID);
    }
    return run.emit(
        listOf(run.context.histories.snapshots(historyID), CLISnapshotRecordSummary::fromSnapshot));
}

CLIInvocationResult snapshotPreview(const CLIRun& run) {
    const auto& [historyID, snapshotID, mode] = run.command().as<CLIPayload::SnapshotPreview>();
    const CLIRunContext& context = run.context;
    if (!context.histories.history(historyID)) {
        throw CLIError::historyNotFound(historyID);
    }
    // Copies that outlive the block below. The full snapshot list is a local of that block, so it
    // is released before the previews are loaded.
    std::optional<SnapshotRecord> selected;
    std::optional<SnapshotRecord> previous;
    {
        const auto snapshots = context.histories.snapshots(historyID);
        const auto found = std::ranges::find(snapshots, snapshotID, &SnapshotRecord::id);
        if (found == snapshots.end()) {
            // The ID is not in this history's list. A second lookup by ID alone tells a snapshot
            // that belongs elsewhere (mismatch) from one that does not exist at all (not found).
            if (context.histories.snapshot(snapshotID)) {
                throw CLIError::snapshotHistoryMismatch(historyID, snapshotID);
            }
            throw CLIError::snapshotNotFound(snapshotID);
        }
        selected = *found;
        // The entry after the selected one counts as the previous snapshot, which relies on the
        // list running from newest to oldest. With C, B, A listed, selecting B gives A; selecting
        // A, the last entry, leaves previous empty.
        if (std::next(found) != snapshots.end()) {
            previous = *std::next(found);
        }
    }
    const auto preview = context.histories.preview(selected->id);
    // With no previous snapshot there is no second lookup. An empty preview of either one is not
    // an error at this point; it is passed on as it is.
    const auto previousPreview = previous ? context.histories.preview(previous->id) : std::nullopt;
    return run.emit(
        makeCLISnapshotPreviewResult(historyID, snapshotID, mode, preview, previous, previousPreview));
}

CLIInvocationResult snapshotOperations(const CLIRun& run) {
    return run.emit(CLIPhaseTwoExecutor::runSnapshotOperations(
        run.command().as<CLIPayload::Snapshot>().snapshotID, run.context));
}

// The routed run is a named local so that it stays alive until the restore has returned and its
// result is emitted; the environment for the work comes from it and not from the context.
CLIInvocationResult snapshotRestoreCopy(const CLIRun& run) {
    CLIRoutedRun routed(run);
    const auto& payload = run.command().as<CLIPayload::SnapshotRestoreCopy>();
    std::optional<std::string> destination;
    if (payload.destinationPath) {
        destination = payload.destinationPath->value;
    }
    return run.emit(runSnapshotRestoreCopy(payload.snapshotID, destination, run.options(), run.context,
                                           routed.environment()));
}

CLIInvocationResult snapshotRecoverThroughWord(const CLIRun& run) {
    CLIRoutedRun routed(run);
    return run.emit(runSnapshotRecoverThroughWord(run.command().as<CLIPayload::Snapshot>().snapshotID,
                                                  run.context, routed.environment()));
}

// Repeats the kind of work the newest recorded operation did, by calling the same functions as the
// direct commands. The earlier outcome is not consulted, so an operation that succeeded is run
// again too.
CLIInvocationResult snapshotRetryLatestOperation(const CLIRun& run) {
    CLIRoutedRun routed(run);
    const UUID snapshotID = run.command().as<CLIPayload::Snapshot>().snapshotID;
    const auto latest = run.context.recovery.recentOperations(snapshotID, 1);
    if (latest.empty()) {
        throw CLIError::recoveryOperationNotFound(snapshotID);
    }
    const RecoveryOperation& operation = latest.front();
    // Every other kind is treated as a restored copy further down, so a new RecoveryOperationKind
    // would land there unless it gets its own branch.
    if (operation.kind == RecoveryOperationKind::recoverThroughWord) {
        return run.emit(runSnapshotRecoverThroughWord(snapshotID, run.context, routed.environment()));
    }
    // Without a recorded artifact there is no folder to reuse. The error names the restore-copy
    // command and its option because this command accepts no destination of its own.
    if (!operation.artifactPath) {
        throw CLIError::pathRequired("--destination", "snapshot.restoreCopy");
    }
    // The folder that holds the earlier copy.
    const std::string destination = std::filesystem::path(*operation.artifactPath).parent_path().string();
    // Only the folder is reused, not the file name: an artifact at /tmp/out/copy.docx gives the
    // destination /tmp/out.
    return run.emit(
        runSnapshotRestoreCopy(snapshotID, destination, run.options(), run.context, routed.environment()));
}

/// `snapshot reveal-latest-artifact` and `snapshot open-recovery-folder`.
template <auto reveal>
CLIInvocationResult snapshotReveal(const CLIRun& run) {
    // The function to call is a template argument, so each instantiation is an ordinary function
    // taking just the run, the shape the table needs for a handler.
    return run.emit(reveal(run.command().as<CLIPayload::Snapshot>().snapshotID, run.options().noOpen,
                           run.context, run.context.handlerEnvironment()));
}

}  // namespace

const CLICommandGroup& snapshotCommands() {
    static const CLICommandRow rows[]{
        // Each row pairs a reader with a handler, and the two must agree on the payload type:
        // readPreview yields the SnapshotPreview that snapshotPreview asks for.
        commandRow(CLICommandCase::snapshotList, "snapshot.list", "snapshot list --history-id <uuid>", 1,
                   readOnly, safeWhileRunning, parsedBy<readHistoryID>(), snapshotList),
        commandRow(CLICommandCase::snapshotPreview, "snapshot.preview",
                   "snapshot preview --history-id <uuid> --snapshot-id <uuid> --mode full|changes", 1,
                   readOnly, safeWhileRunning, parsedBy<readPreview>(), snapshotPreview),
        commandRow(CLICommandCase::snapshotOperations, "snapshot.operations",
                   "snapshot operations --snapshot-id <uuid>", 2, readOnly, safeWhileRunning,
                   parsedBy<readSnapshotID>(), snapshotOperations),
        commandRow(CLICommandCase::snapshotRestoreCopy, "snapshot.restoreCopy",
                   "snapshot restore-copy --snapshot-id <uuid> [--destination <path>]", 2, mutation,
                   bundledApp | openFinder | noOpen | interactive | safeWhileRunning,
                   parsedBy<readRestoreCopy>(), snapshotRestoreCopy),
        commandRow(CLICommandCase::snapshotRecoverThroughWord, "snapshot.recoverThroughWord",
                   "snapshot recover-through-word --snapshot-id <uuid>", 2, brokerRouted,
                   bundledApp | openWord | safeWhileRunning, parsedBy<readSnapshotID>(),
                   snapshotRecoverThroughWord),
        commandRow(CLICommandCase::snapshotRetryLatestOperation, "snapshot.retryLatestOperation",
                   "snapshot retry-latest-operation --snapshot-id <uuid>", 2, mutation,
                   bundledApp | openWord | openFinder | noOpen | safeWhileRunning, parsedBy<readSnapshotID>(),
                   snapshotRetryLatestOperation),
        commandRow(CLICommandCase::snapshotRevealLatestArtifact, "snapshot.revealLatestArtifact",
                   "snapshot reveal-latest-artifact --snapshot-id <uuid>", 2, readOnly,
                   openFinder | noOpen | safeWhileRunning, parsedBy<readSnapshotID>(),
                   snapshotReveal<runSnapshotRevealLatestArtifact>),
        commandRow(CLICommandCase::snapshotOpenRecoveryFolder, "snapshot.openRecoveryFolder",
                   "snapshot open-recovery-folder --snapshot-id <uuid>", 2, readOnly,
                   openFinder | noOpen | safeWhileRunning, parsedBy<readSnapshotID>(),
                   snapshotReveal<runSnapshotOpenRecoveryFolder>),
    };
    static constexpr CLIGroupWord words[]{{"snapshot", CLIGroupWord::atLeast, 2, "snapshot list|preview"}};
    static const CLICommandGroup group{rows, words};
    return group;
}

}  // namespace inkvault
