/*
 * Loads what is shown for the selected snapshot: its preview and its recent recovery operations.
 * Both loaders take a copy of the selected snapshot, read the store through onBackground and
 * compare the selection again after resuming, so a slow answer for an earlier snapshot is dropped
 * instead of appearing under a later one. The preview methods share preparedPreviewSnapshotID_,
 * which names the snapshot whose preview was last published and lets a repeated load stop early. A
 * pending preview is the exception: it is published, but read again on the next load.
 */
#include <algorithm>

#include "InkvaultApp/app/AppModel.hpp"

namespace inkvault {

namespace {

/// How many recent recovery operations of the selected snapshot are shown.
constexpr std::int64_t recentOperationLimit = 5;

/// The selected snapshot's recent operations; when the latest has stalled past its timeout, it is
/// failed first with its timed-out message (naming the snapshot's application), the broker requests
/// still waiting for it are failed too, the event is logged, and the list is read again.
std::vector<RecoveryOperation> loadRecentOperationsFailingStalled(const AppModelCore& core,
                                                                  const SnapshotRecord& snapshot,
                                                                  OfficeRecoveryApplication application,
                                                                  const Clock& clock) {
    auto operations = core.recovery->recentOperations(snapshot.id, recentOperationLimit);
    // Nothing can have stalled in an empty list, and front() below needs at least one element.
    if (operations.empty()) {
        return operations;
    }
    // Only the latest operation is tested for a timeout; an older unfinished one in the list keeps
    // its status.
    const auto latest = operations.front();
    const auto message = latest.staleFailureMessage(clock.now(), application);
    if (!message) {
        return operations;
    }
    core.recovery->updateOperation(latest.id, RecoveryOperationStatus::failed, *message, latest.artifactPath);
    core.recovery->failOutstandingRequests(latest.id, *message, clock.now());
    // The variable latest was read before the update, so the logged status is the one the
    // operation stalled in, for example running, and not failed.
    core.events->appendLog("snapshot_recovery_operation_timed_out", HealthSeverity::warning,
                           "A recovery operation timed out and was marked failed.",
                           {{"snapshot_id", snapshot.id.uuidString()},
                            {"operation_id", latest.id.uuidString()},
                            {"kind", std::string(rawValue(latest.kind))},
                            {"status", std::string(rawValue(latest.status))}});
    // A second read picks up the status, message and order as they are now stored; the list read
    // above still shows the stalled state.
    return core.recovery->recentOperations(snapshot.id, recentOperationLimit);
}

}  // namespace

// Full reset for when no snapshot is selected. It also forgets preparedPreviewSnapshotID_, so
// choosing the same snapshot later reads its preview afresh.
void AppModel::clearSelectedSnapshotPreview() {
    selectedSnapshotPreviewLines.set({});
    selectedSnapshotPreviewMode.set(SnapshotPreviewDisplayMode::fullDocument);
    selectedSnapshotPreviewNotice.set(std::nullopt);
    selectedSnapshotPreviewIsLoading.set(false);
    selectedSnapshotPreviewError.set(std::nullopt);
    preparedPreviewSnapshotID_ = std::nullopt;
}

void AppModel::resetSelectedSnapshotPreview(std::optional<UUID> snapshotID) {
    // Choosing the prepared snapshot again keeps what is on screen. Two empty optionals compare
    // equal too, so resetting to none after a clear does nothing.
    if (preparedPreviewSnapshotID_ == snapshotID) {
        return;
    }
    selectedSnapshotPreviewLines.set({});
    selectedSnapshotPreviewMode.set(SnapshotPreviewDisplayMode::fullDocument);
    selectedSnapshotPreviewNotice.set(std::nullopt);
    selectedSnapshotPreviewError.set(std::nullopt);
    // Only a real snapshot has a load to wait for. preparedPreviewSnapshotID_ still names the
    // earlier snapshot here; it moves on when a load publishes its result.
    selectedSnapshotPreviewIsLoading.set(snapshotID.has_value());
}

// The list runs from newest to oldest, so the previous snapshot is the next element. With C, B, A
// in the list, asking for B gives A, while asking for A or for an identifier not in the list gives
// none.
std::optional<SnapshotRecord> AppModel::previousSnapshot(const UUID& before) const {
    const auto& list = snapshotsForSelection();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const SnapshotRecord& snapshot) { return snapshot.id == before; });
    if (found == list.end() || std::next(found) == list.end()) {
        return std::nullopt;
    }
    return *std::next(found);
}

MainTask<> AppModel::loadSelectedSnapshotPreview() {
    const auto snapshot = selectedSnapshot();
    if (!snapshot) {
        clearSelectedSnapshotPreview();
        co_return;
    }
    const auto snapshotID = snapshot->id;
    // A matching identifier alone does not prove that the preview is on screen. Going from A to B
    // and back to A before B has loaded leaves the identifier at A while the fields were emptied
    // for B. The second branch therefore also wants lines, a notice or a final error before it
    // stops; otherwise the preview is read again.
    if (preparedPreviewSnapshotID_ != snapshotID) {
        resetSelectedSnapshotPreview(snapshotID);
    } else if (!selectedSnapshotPreviewLines().empty() || selectedSnapshotPreviewNotice() ||
               (selectedSnapshotPreviewError() && *selectedSnapshotPreviewError() != previewPendingText)) {
        // What is shown for this snapshot is final.
        selectedSnapshotPreviewIsLoading.set(false);
        co_return;
    }

    // Also reached when a pending preview is tried again, so the pending text is removed while the
    // new read runs.
    selectedSnapshotPreviewIsLoading.set(true);
    selectedSnapshotPreviewError.set(std::nullopt);
    auto readPreview = [core = core_, snapshotID] { return core->histories->preview(snapshotID); };
    auto stored = co_await onBackground(readPreview);
    // Another selection was made during the read. The preview fields and the loading flag now
    // belong to that one, so this load leaves them alone.
    if (selectedSnapshotID() != snapshotID) {
        co_return;
    }

    // Collects an error from either read, this snapshot's preview or the previous one's; the block
    // after the switch then replaces everything shown with it.
    std::optional<std::string> failure;
    if (!stored) {
        failure = stored.errorDescription();
    } else if (!stored.value()) {
        // Nothing is stored for this snapshot yet. It still becomes the prepared one below, but
        // the check at the top does not count the pending text as final, so the next load asks the
        // store again.
        selectedSnapshotPreviewLines.set({});
        selectedSnapshotPreviewMode.set(SnapshotPreviewDisplayMode::fullDocument);
        selectedSnapshotPreviewNotice.set(std::nullopt);
        selectedSnapshotPreviewError.set(std::string(previewPendingText));
    } else {
        // Refers into stored, which lives in the coroutine frame and so remains valid across the
        // second read below.
        const auto& preview = *stored.value();
        switch (preview.kind) {
            case SnapshotPreviewKind::empty:
                selectedSnapshotPreviewLines.set({});
                selectedSnapshotPreviewMode.set(SnapshotPreviewDisplayMode::fullDocument);
                selectedSnapshotPreviewNotice.set(preview.notice);
                selectedSnapshotPreviewError.set("This snapshot did not contain readable preview text.");
                break;
            case SnapshotPreviewKind::unreadable:
                selectedSnapshotPreviewLines.set({});
                selectedSnapshotPreviewMode.set(SnapshotPreviewDisplayMode::fullDocument);
                selectedSnapshotPreviewNotice.set(preview.notice);
                selectedSnapshotPreviewError.set(
                    preview.notice.value_or("Quillstash could not render a safe preview for this snapshot."));
                break;
            case SnapshotPreviewKind::text: {
                const auto previous = previousSnapshot(snapshotID);
                std::optional<SnapshotPreview> previousPreview;
                // The oldest snapshot has no predecessor, and both optionals go on empty. A
                // predecessor without a stored preview is passed on with an empty previousPreview.
                if (previous) {
                    auto readPrevious = [core = core_, previousID = previous->id] {
                        return core->histories->preview(previousID);
                    };
                    auto previousRead = co_await onBackground(readPrevious);
                    // The second read suspended again, so the selection has to be compared again
                    // before anything is published.
                    if (selectedSnapshotID() != snapshotID) {
                        co_return;
                    }
                    if (previousRead) {
                        previousPreview = std::move(previousRead.value());
                    } else {
                        // A failed read of the previous snapshot also discards this snapshot's
                        // text: the error is shown instead of content without its comparison.
                        failure = previousRead.errorDescription();
                    }
                }
                if (!failure) {
                    auto content = makeSnapshotPreviewContent(preview, previous, previousPreview);
                    selectedSnapshotPreviewLines.set(std::move(content.lines));
                    selectedSnapshotPreviewMode.set(content.mode);
                    selectedSnapshotPreviewNotice.set(std::move(content.notice));
                    selectedSnapshotPreviewError.set(std::nullopt);
                }
                break;
            }
        }
    }

    if (failure) {
        selectedSnapshotPreviewLines.set({});
        selectedSnapshotPreviewMode.set(SnapshotPreviewDisplayMode::fullDocument);
        selectedSnapshotPreviewNotice.set(std::nullopt);
        // All fields are settled before appendLog suspends, so a load that starts meanwhile finds
        // a finished state. The error then counts as final, and loading this snapshot again does
        // not repeat the read while it stays prepared.
        preparedPreviewSnapshotID_ = snapshotID;
        selectedSnapshotPreviewIsLoading.set(false);
        selectedSnapshotPreviewError.set(*failure);
        EventLog::LogDetails details{
            {"snapshot_id", snapshotID.uuidString()}, {"file_name", snapshot->fileName}, {"error", *failure}};
        co_await appendLog("snapshot_preview_failed", HealthSeverity::warning,
                           "Preparing a snapshot preview failed.", std::move(details));
        co_return;
    }
    preparedPreviewSnapshotID_ = snapshotID;
    selectedSnapshotPreviewIsLoading.set(false);
}

MainTask<> AppModel::loadSelectedSnapshotRecoveryOperations() {
    const auto snapshot = selectedSnapshot();
    if (!snapshot) {
        selectedSnapshotRecoveryOperations.set({});
        co_return;
    }
    // A timed-out recovery names the snapshot's own Office application (Word for any other kind).
    const auto application =
        fromSnapshotSourceKind(snapshot->sourceKind).value_or(OfficeRecoveryApplication::word);
    // The background work gets its own copy of the snapshot and its own hold on the core, so it
    // need not touch the model's selection; the clock is only referenced.
    auto load = [core = core_, snapshot = *snapshot, application, &clock = environment_.clock] {
        return loadRecentOperationsFailingStalled(*core, snapshot, application, clock);
    };
    auto operations = co_await onBackground(load);
    // An answer for a snapshot that is no longer selected is dropped, and so is an error, which
    // then is not logged either.
    if (selectedSnapshotID() != snapshot->id) {
        co_return;
    }
    if (!operations) {
        // Emptied so that operations from an earlier read do not pass for current ones. The
        // failure goes to the log only and leaves lastErrorMessage as it was.
        selectedSnapshotRecoveryOperations.set({});
        EventLog::LogDetails details{{"snapshot_id", snapshot->id.uuidString()},
                                     {"file_name", snapshot->fileName},
                                     {"error", operations.errorDescription()}};
        co_await appendLog("snapshot_recovery_operations_failed", HealthSeverity::warning,
                           "Loading recovery operations for a snapshot failed.", std::move(details));
        co_return;
    }
    selectedSnapshotRecoveryOperations.set(std::move(operations.value()));
}

}  // namespace inkvault
