/*
 * Moves the selection between histories and snapshots, and deletes histories. Selecting a history
 * reads its snapshots in the background, selects the first and has selectedSnapshotLoader_ load
 * it; selecting a snapshot directly starts the same load. A deletion works from the store
 * outwards: the history is removed there, the event is recorded, and only then do the lists and
 * the selection in the model change. Selection fields are set before a wait, so a resumed
 * selectHistory can tell whether it is still current.
 */
#include <algorithm>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/app/HistoryDisplayName.hpp"

namespace inkvault {

MainTask<> AppModel::selectHistory(std::optional<UUID> historyID) {
    selectedHistoryID.set(historyID);
    // Dropped before the read, so that no snapshot of the previous history counts as selected
    // while the new list is on its way.
    selectedSnapshotID.set(std::nullopt);
    if (!historyID) {
        snapshotsForSelection.set({});
        selectedSnapshotLoader_.clearSelectedSnapshotPreview();
        selectedSnapshotRecoveryOperations.set({});
        co_return;
    }
    auto read = [core = core_, id = *historyID] { return core->histories->snapshots(id); };
    auto snapshots = co_await onBackground(read);
    if (!snapshots) {
        lastErrorMessage.set(snapshots.errorDescription());
        co_return;
    }
    if (selectedHistoryID() != historyID) {
        co_return;  // a later selection owns the snapshot list
    }
    snapshotsForSelection.set(std::move(snapshots.value()));
    const auto& list = snapshotsForSelection();
    // An empty list has no front(), so the selection stays at none; the load below runs in either
    // case.
    selectedSnapshotID.set(list.empty() ? std::nullopt : std::optional(list.front().id));
    co_await selectedSnapshotLoader_.loadSelectedSnapshot();
}

void AppModel::selectSnapshot(std::optional<UUID> snapshotID) {
    selectedSnapshotID.set(snapshotID);
    selectedSnapshotLoader_.resetSelectedSnapshotPreview(snapshotID);
    // The old entries go at once because revealRecoveryArtifact acts on the first one and would
    // otherwise open an artifact of the snapshot selected before.
    selectedSnapshotRecoveryOperations.set({});
    startTask(selectedSnapshotLoader_.loadSelectedSnapshot());
}

std::string AppModel::deletedHistoryGoneMessage(const HistorySummary& summary) {
    return "\"" + historyDisplayName(summary.history, summary.firstSnapshotPreviewText).title +
           "\" is no longer in Quillstash, so nothing was deleted.";
}

MainTask<> AppModel::deleteHistory(HistorySummary summary) {
    userActionStarted();
    const auto name = historyDisplayName(summary.history, summary.firstSnapshotPreviewText).title;
    // The summary may be older than the store: a history another process deleted or merged since
    // is not deleted again, nor reported as deleted.
    auto remove = [core = core_, id = summary.history.id]() -> std::optional<std::vector<BlobReference>> {
        if (!core->histories->history(id)) {
            // There are three outcomes to keep apart. A thrown error makes the whole result fail,
            // none means the history was already gone, and an empty vector means it was deleted
            // without leaving orphaned blobs.
            return std::nullopt;
        }
        return core->histories->deleteHistoryBundle(id);
    };
    auto removed = co_await onBackground(remove);
    if (!removed) {
        lastErrorMessage.set(removed.errorDescription());
        co_return;
    }
    if (!removed.value()) {
        lastErrorMessage.set(deletedHistoryGoneMessage(summary));
        co_return;
    }
    const auto& orphaned = *removed.value();
    if (!orphaned.empty()) {
        // Only the number of blobs is logged; nothing here removes their files.
        EventLog::LogDetails details{{"history_id", summary.history.id.uuidString()},
                                     {"orphaned_blob_count", std::to_string(orphaned.size())}};
        co_await appendLog("history_delete_blob_cleanup_deferred", HealthSeverity::info,
                           "Deferred physical cleanup of orphaned blob files after deleting history.",
                           std::move(details));
    }
    const HealthEvent event{
        .id = UUID::random(),
        .sourceID = std::nullopt,
        .eventType = "history_deleted",
        .severity = HealthSeverity::info,
        .message = "Deleted " + name + " and its " + counted(summary.snapshotCount, "snapshot") + ".",
        .createdAt = now(),
    };
    auto record = [core = core_, event] { core->events->appendHealthEvent(event); };
    auto recorded = co_await onBackground(record);
    if (!recorded) {
        lastErrorMessage.set(recorded.errorDescription());
        co_return;
    }
    co_await removeDeletedHistoryFromState(summary);
    bannerMessage.set("Deleted " + name + ".");
}

MainTask<> AppModel::removeDeletedHistoryFromState(HistorySummary summary) {
    const auto id = summary.history.id;
    auto remaining = histories();
    std::erase_if(remaining, [&](const HistorySummary& entry) { return entry.history.id == id; });
    histories.set(std::move(remaining));
    // This snapshot is held apart from the list of histories, so erasing the entry above does not
    // affect it.
    if (latestAcceptedSnapshot() && latestAcceptedSnapshot()->historyID == id) {
        latestAcceptedSnapshot.set(std::nullopt);
    }
    // With another history selected, its snapshots and preview stay as they are.
    if (selectedHistoryID() != id) {
        co_return;
    }
    // The first remaining history of any application.
    const auto next = histories().empty() ? std::nullopt : std::optional(histories().front().history.id);
    // Emptied before selectHistory waits for the store, because it leaves the snapshot list
    // untouched when its read fails, and the deleted history's snapshots would remain. With A, B
    // and C listed and B selected, deleting B moves on to A; deleting the last history passes
    // none, which ends in the cleared state.
    selectedHistoryID.set(std::nullopt);
    selectedSnapshotID.set(std::nullopt);
    snapshotsForSelection.set({});
    selectedSnapshotLoader_.clearSelectedSnapshotPreview();
    selectedSnapshotRecoveryOperations.set({});
    co_await selectHistory(next);
}

}  // namespace inkvault
