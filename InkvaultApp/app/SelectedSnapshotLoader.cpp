/*
 * Fills the model's preview and recovery fields for the selected snapshot by reading on the
 * background executor and publishing after the coroutine resumes. Since the selection can change
 * during an await, the load keeps the ID it started with and compares it with the current one
 * before publishing what it read. preparedPreviewSnapshotID_ records whose preview was last
 * published; together with the contents of the fields it decides whether a repeated load may stop
 * early. Read failures end up as empty fields plus a logged warning, and a preview failure also
 * shows its text.
 */
#include "InkvaultApp/app/SelectedSnapshotLoader.hpp"

#include <algorithm>

namespace inkvault {

namespace {

/// How many recent recovery operations of the selected snapshot are shown.
constexpr std::int64_t recentOperationLimit = 5;

/// The selected snapshot's recent operations; when the latest has stalled past its timeout, it is
/// failed first with its timed-out message (naming the snapshot's application), the broker requests
/// still waiting for it are failed too, the event is logged, and the list is read again.
std::vector<RecoveryOperation> loadRecentOperationsFailingStalled(const SelectedSnapshotLoader::Seams& seams,
                                                                  const SnapshotRecord& snapshot,
                                                                  OfficeRecoveryApplication application,
                                                                  const Clock& clock) {
    // The front entry is taken as the latest, so this relies on recentOperations listing the
    // newest first.
    auto operations = seams.recovery->recentOperations(snapshot.id, recentOperationLimit);
    if (operations.empty()) {
        return operations;
    }
    // Copied before the update, so the log entry below records the status the operation had when
    // it stalled, not "failed".
    const auto latest = operations.front();
    const auto message = latest.staleFailureMessage(clock.now(), application);
    if (!message) {
        return operations;
    }
    seams.recovery->updateOperation(latest.id, RecoveryOperationStatus::failed, *message,
                                    latest.artifactPath);
    seams.recovery->failOutstandingRequests(latest.id, *message, clock.now());
    seams.events->appendLog("snapshot_recovery_operation_timed_out", HealthSeverity::warning,
                            "A recovery operation timed out and was marked failed.",
                            {{"snapshot_id", snapshot.id.uuidString()},
                             {"operation_id", latest.id.uuidString()},
                             {"kind", std::string(rawValue(latest.kind))},
                             {"status", std::string(rawValue(latest.status))}});
    // The first list still holds the old status; reading again returns the operation as failed.
    return seams.recovery->recentOperations(snapshot.id, recentOperationLimit);
}

}  // namespace

// Fields is copied, but its members are references, so the model's published fields must outlive
// the loader.
SelectedSnapshotLoader::SelectedSnapshotLoader(Fields fields, Seams seams, const Clock& clock)
    : fields_(fields), seams_(std::move(seams)), clock_(clock) {}

// Returns a copy, which stays valid across awaits even if the model replaces its list. A selected
// ID that is not in the list counts as no selection.
std::optional<SnapshotRecord> SelectedSnapshotLoader::selectedSnapshot() const {
    if (!fields_.selectedSnapshotID()) {
        return std::nullopt;
    }
    const auto& all = fields_.snapshotsForSelection();
    const auto found = std::find_if(all.begin(), all.end(), [&](const SnapshotRecord& snapshot) {
        return snapshot.id == *fields_.selectedSnapshotID();
    });
    return found == all.end() ? std::nullopt : std::optional(*found);
}

// The two loads run one after the other and each looks up the selection itself, so if it changes
// during the first, the second loads operations for the new snapshot.
MainTask<> SelectedSnapshotLoader::loadSelectedSnapshot() {
    co_await loadSelectedSnapshotPreview();
    co_await loadSelectedSnapshotRecoveryOperations();
}

MainTask<> SelectedSnapshotLoader::appendLog(std::string category, HealthSeverity severity,
                                             std::string message, EventLog::LogDetails details) {
    // The task owns copies of its arguments and a share of the event log, so it needs nothing from
    // the loader while it runs in the background.
    auto append = [events = seams_.events, category = std::move(category), severity,
                   message = std::move(message),
                   details = std::move(details)] { events->appendLog(category, severity, message, details); };
    co_await onBackground(append);
}

// Forgetting the prepared ID as well makes the next load start afresh, even for the same snapshot.
void SelectedSnapshotLoader::clearSelectedSnapshotPreview() {
    fields_.previewLines.set({});
    fields_.previewMode.set(SnapshotPreviewDisplayMode::fullDocument);
    fields_.previewNotice.set(std::nullopt);
    fields_.previewIsLoading.set(false);
    fields_.previewError.set(std::nullopt);
    preparedPreviewSnapshotID_ = std::nullopt;
}

void SelectedSnapshotLoader::resetSelectedSnapshotPreview(std::optional<UUID> snapshotID) {
    if (preparedPreviewSnapshotID_ == snapshotID) {
        return;
    }
    // The prepared ID is left alone here. If the user returns to that snapshot before another
    // preview is published, the load finds matching IDs but empty fields and reads again.
    fields_.previewLines.set({});
    fields_.previewMode.set(SnapshotPreviewDisplayMode::fullDocument);
    fields_.previewNotice.set(std::nullopt);
    fields_.previewError.set(std::nullopt);
    fields_.previewIsLoading.set(snapshotID.has_value());
}

// Depends on the list running from newest to oldest: in [C, B, A], B gives A, while A, the last
// entry, gives nothing, as does an unknown ID.
std::optional<SnapshotRecord> SelectedSnapshotLoader::previousSnapshot(const UUID& before) const {
    const auto& list = fields_.snapshotsForSelection();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const SnapshotRecord& snapshot) { return snapshot.id == before; });
    if (found == list.end() || std::next(found) == list.end()) {
        return std::nullopt;
    }
    return *std::next(found);
}

MainTask<> SelectedSnapshotLoader::loadSelectedSnapshotPreview() {
    const auto snapshot = selectedSnapshot();
    if (!snapshot) {
        clearSelectedSnapshotPreview();
        co_return;
    }
    const auto snapshotID = snapshot->id;
    if (preparedPreviewSnapshotID_ != snapshotID) {
        // With the same snapshot prepared, lines, a notice or an error other than the pending text
        // end the load below; the pending text alone lets it go on to read again.
        resetSelectedSnapshotPreview(snapshotID);
    } else if (!fields_.previewLines().empty() || fields_.previewNotice() ||
               (fields_.previewError() && *fields_.previewError() != previewPendingText)) {
        // What is shown for this snapshot is final.
        fields_.previewIsLoading.set(false);
        co_return;
    }

    fields_.previewIsLoading.set(true);
    fields_.previewError.set(std::nullopt);
    auto readPreview = [histories = seams_.histories, snapshotID] { return histories->preview(snapshotID); };
    auto stored = co_await onBackground(readPreview);
    // Another selection, or none, now owns the preview fields, so even the loading flag is left
    // untouched.
    if (fields_.selectedSnapshotID() != snapshotID) {
        co_return;
    }

    std::optional<std::string> failure;
    if (!stored) {
        failure = stored.errorDescription();
    } else if (!stored.value()) {
        // A successful read without a stored preview is not a failure: nothing is logged, and the
        // pending text published here is what allows a later load to retry.
        fields_.previewLines.set({});
        fields_.previewMode.set(SnapshotPreviewDisplayMode::fullDocument);
        fields_.previewNotice.set(std::nullopt);
        fields_.previewError.set(std::string(previewPendingText));
    } else {
        const auto& preview = *stored.value();
        switch (preview.kind) {
            case SnapshotPreviewKind::empty:
                fields_.previewLines.set({});
                fields_.previewMode.set(SnapshotPreviewDisplayMode::fullDocument);
                fields_.previewNotice.set(preview.notice);
                // Unlike the pending text, this error makes the result final, so loading the same
                // snapshot again does not read it again.
                fields_.previewError.set("This snapshot did not contain readable preview text.");
                break;
            case SnapshotPreviewKind::unreadable:
                fields_.previewLines.set({});
                fields_.previewMode.set(SnapshotPreviewDisplayMode::fullDocument);
                fields_.previewNotice.set(preview.notice);
                fields_.previewError.set(
                    preview.notice.value_or("Quillstash could not render a safe preview for this snapshot."));
                break;
            case SnapshotPreviewKind::text: {
                const auto previous = previousSnapshot(snapshotID);
                std::optional<SnapshotPreview> previousPreview;
                if (previous) {
                    auto readPrevious = [histories = seams_.histories, previousID = previous->id] {
                        return histories->preview(previousID);
                    };
                    auto previousRead = co_await onBackground(readPrevious);
                    // The second await gave the selection another chance to change, so the check
                    // is repeated before anything is published.
                    if (fields_.selectedSnapshotID() != snapshotID) {
                        co_return;
                    }
                    if (previousRead) {
                        // May still be empty when the earlier snapshot has no stored preview;
                        // makeSnapshotPreviewContent then falls back to the full text.
                        previousPreview = std::move(previousRead.value());
                    } else {
                        // An error while reading the earlier preview fails the whole load,
                        // although the current text was read.
                        failure = previousRead.errorDescription();
                    }
                }
                if (!failure) {
                    auto content = makeSnapshotPreviewContent(preview, previous, previousPreview);
                    fields_.previewLines.set(std::move(content.lines));
                    fields_.previewMode.set(content.mode);
                    fields_.previewNotice.set(std::move(content.notice));
                    fields_.previewError.set(std::nullopt);
                }
                break;
            }
        }
    }

    if (failure) {
        fields_.previewLines.set({});
        fields_.previewMode.set(SnapshotPreviewDisplayMode::fullDocument);
        fields_.previewNotice.set(std::nullopt);
        // Marking the snapshot as prepared makes the failure final: a repeated load keeps the
        // error instead of reading and logging again. The fields are all set before the log is
        // awaited, so the user does not wait for it and no further selection check is needed.
        preparedPreviewSnapshotID_ = snapshotID;
        fields_.previewIsLoading.set(false);
        fields_.previewError.set(*failure);
        EventLog::LogDetails details{
            {"snapshot_id", snapshotID.uuidString()}, {"file_name", snapshot->fileName}, {"error", *failure}};
        co_await appendLog("snapshot_preview_failed", HealthSeverity::warning,
                           "Preparing a snapshot preview failed.", std::move(details));
        co_return;
    }
    preparedPreviewSnapshotID_ = snapshotID;
    fields_.previewIsLoading.set(false);
}

MainTask<> SelectedSnapshotLoader::loadSelectedSnapshotRecoveryOperations() {
    const auto snapshot = selectedSnapshot();
    if (!snapshot) {
        fields_.recoveryOperations.set({});
        co_return;
    }
    // A timed-out recovery names the snapshot's own Office application (Word for any other kind).
    const auto application =
        fromSnapshotSourceKind(snapshot->sourceKind).value_or(OfficeRecoveryApplication::word);
    // The seams and snapshot are copied into the task, but the clock is captured by reference and
    // must outlive it.
    auto load = [seams = seams_, snapshot = *snapshot, application, &clock = clock_] {
        return loadRecentOperationsFailingStalled(seams, snapshot, application, clock);
    };
    auto operations = co_await onBackground(load);
    if (fields_.selectedSnapshotID() != snapshot->id) {
        co_return;
    }
    // The failed read shows as an empty list, with its reason only in the log.
    if (!operations) {
        fields_.recoveryOperations.set({});
        EventLog::LogDetails details{{"snapshot_id", snapshot->id.uuidString()},
                                     {"file_name", snapshot->fileName},
                                     {"error", operations.errorDescription()}};
        co_await appendLog("snapshot_recovery_operations_failed", HealthSeverity::warning,
                           "Loading recovery operations for a snapshot failed.", std::move(details));
        co_return;
    }
    fields_.recoveryOperations.set(std::move(operations.value()));
}

}  // namespace inkvault
