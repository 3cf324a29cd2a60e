/*
 * Brings stored document histories up to a requested cleanup version. runIfNeeded compares the
 * stored version with the target inside one immediate transaction and, when a pass is due, lets
 * performCleanup load all history and snapshot rows into memory before anything is changed.
 * Histories made up only of template captures are deleted first, then the same loaded rows go to
 * the duplicate merge. The new version is stored last, in the same transaction; warnings about
 * unmerged groups and the health event follow once that transaction has ended.
 */
#include "InkvaultCore/maintenance/HistoryCleanupService.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "InkvaultCore/model/HealthSeverity.hpp"
#include "InkvaultCore/model/RecoveryTitles.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"
#include "platform/Cancellation.hpp"

namespace inkvault {
namespace {

using history_cleanup::CleanupSnapshot;
using history_cleanup::SnapshotGroups;

/// A snapshot row with readable identifiers, kind, name and time; nothing otherwise.
std::optional<CleanupSnapshot> decodeCleanupSnapshot(const SQLiteRow& row) {
    auto historyID = readColumn<UUID>(row, "history_id");
    auto sourceID = readColumn<UUID>(row, "source_id");
    auto sourceKind = row.string("source_kind");
    auto fileName = row.string("file_name");
    auto acceptedAt = row.date("accepted_at");
    if (!historyID || !sourceID || !sourceKind || !fileName || !acceptedAt) {
        // Dropping the row leaves the decoded group smaller than the number of stored rows, which
        // is how isTemplateOnly notices that something was unreadable.
        return std::nullopt;
    }
    return CleanupSnapshot{*historyID, *sourceID, std::move(*sourceKind), std::move(*fileName), *acceptedAt};
}

/// True when the history's snapshots are all Word captures of templates. Every snapshot row of the
/// history must have been read: a row that could not be read might be an ordinary document, and
/// deleting the history would delete it too.
bool isTemplateOnly(const SQLiteRow& row, const std::vector<CleanupSnapshot>& snapshots) {
    // all_of is true for an empty range, so without this check a history with no snapshots would
    // count as template-only and be deleted.
    if (snapshots.empty()) {
        return false;
    }
    // With three stored rows of which two decoded, 3 differs from 2 and the history is kept, even
    // if both readable ones are template captures.
    if (const auto storedCount = row.int64("snapshot_count");
        storedCount && *storedCount != static_cast<std::int64_t>(snapshots.size())) {
        return false;
    }
    return std::all_of(snapshots.begin(), snapshots.end(), [](const CleanupSnapshot& snapshot) {
        return snapshot.sourceKind == history_cleanup::wordRecoverySourceKind &&
               isTemplateRecoveryPath(snapshot.fileName);
    });
}

}  // namespace

HistoryCleanupService::HistoryCleanupService(MetadataStore& metadataStore,
                                             HealthEventRepository healthEventRepository,
                                             std::shared_ptr<RuntimeDiagnosticsLogger> diagnosticsLogger,
                                             const Clock& clock, UUIDSource& uuidSource)
    : metadataStore_(metadataStore),
      healthEventRepository_(std::move(healthEventRepository)),
      diagnosticsLogger_(std::move(diagnosticsLogger)),
      clock_(clock),
      uuidSource_(uuidSource) {}

std::optional<HistoryCleanupSummary> HistoryCleanupService::runIfNeeded(std::int64_t targetVersion,
                                                                        std::stop_token stopToken) {
    // Held for the whole call, so a second thread using this object waits until the first has also
    // written its log entries and event.
    const std::lock_guard lock(mutex_);
    throwIfStopRequested(stopToken);
    // Bound to a name so that it stays alive while the transaction runs; an unnamed result would
    // be destroyed at the end of this statement.
    const auto interruption = metadataStore_.interruptStatementsOnStop(stopToken);
    // The version is read and written under the database's write lock, so a pass that another
    // process is running finishes (and stores its version) before this one reads it.
    const auto pass = metadataStore_.withImmediateTransaction([&]() -> std::optional<PassResult> {
        // With version 3 stored, a target of 3 or 2 ends here without a pass, while a target of 4
        // goes on. The empty result lets the caller tell "not needed" from "ran and changed
        // nothing".
        if (currentCleanupVersion() >= targetVersion) {
            return std::nullopt;
        }
        auto result = performCleanup(stopToken);
        // Reached only if performCleanup did not throw, so a stopped or failed pass never marks
        // its version as applied.
        storeCleanupVersion(targetVersion);
        return result;
    });
    if (!pass) {
        return std::nullopt;
    }
    // Logged after the transaction, so the warnings describe a pass that was really stored, and
    // before the didChange check, so groups left alone are reported even when nothing else
    // changed.
    for (const auto& group : pass->unmergedGroups) {
        logUnmergedGroup(group);
    }
    const auto& summary = pass->summary;
    if (!summary.didChange()) {
        return summary;
    }
    healthEventRepository_.append(HealthEvent{
        .id = uuidSource_.next(),
        .sourceID = std::nullopt,
        .eventType = completedEventType,
        .severity = HealthSeverity::info,
        .message = summary.userFacingMessage(),
        .createdAt = clock_.now(),
    });
    return summary;
}

// A missing settings row or a null version reads as 0, so any target above 0 then starts a pass.
std::int64_t HistoryCleanupService::currentCleanupVersion() {
    const auto rows =
        metadataStore_.query("SELECT history_cleanup_version FROM app_settings WHERE id = 1 LIMIT 1;");
    if (rows.empty()) {
        return 0;
    }
    return rows.front().int64("history_cleanup_version").value_or(0);
}

// Writes the row that currentCleanupVersion reads. Call it within the pass's transaction, so that
// the version and the changes it stands for are stored or rolled back together.
void HistoryCleanupService::storeCleanupVersion(std::int64_t version) {
    metadataStore_.execute(
        "UPDATE app_settings SET history_cleanup_version = ?, updated_at = ? WHERE id = 1;",
        {version, toSQLiteValue(clock_.now())});
}

void HistoryCleanupService::logUnmergedGroup(const history_cleanup::UnmergedHistoryGroup& group) {
    if (!diagnosticsLogger_) {
        return;
    }
    std::string historyIDs;
    for (const auto& id : group.historyIDs) {
        // The separator is chosen before the text grows, so the first identifier gets none: "A",
        // then "A, B".
        historyIDs += (historyIDs.empty() ? "" : ", ") + id.uuidString();
    }
    diagnosticsLogger_->append(
        "history_cleanup", HealthSeverity::warning,
        "Left duplicate recovery histories unmerged because another history already holds their lineage "
        "key.",
        {{"history_ids", historyIDs},
         {"holding_history_id", group.holderID},
         {"lineage_key", group.lineageKey}});
}

HistoryCleanupService::PassResult HistoryCleanupService::performCleanup(const std::stop_token& stopToken) {
    // The left join keeps histories without snapshots. Counting s.history_id gives 0 for them,
    // where COUNT(*) would count the joined row of nulls as 1.
    const auto historyRows = metadataStore_.query(
        "SELECT dh.id, dh.title, dh.binding_state, dh.lineage_key, dh.last_snapshot_at,\n"
        "       COUNT(s.history_id) AS snapshot_count\n"
        "FROM document_history dh\n"
        "LEFT JOIN snapshot s ON s.history_id = dh.id\n"
        "GROUP BY dh.id;");
    SnapshotGroups snapshots;
    // Rows arrive newest first and are appended in that order, so each history's group is sorted
    // by descending acceptance time too.
    for (const auto& row : metadataStore_.query(
             "SELECT history_id, source_id, source_kind, file_name, accepted_at FROM snapshot\n"
             "ORDER BY accepted_at DESC;")) {
        if (auto snapshot = decodeCleanupSnapshot(row)) {
            const UUID historyID = snapshot->historyID;
            snapshots[historyID].push_back(std::move(*snapshot));
        }
    }

    std::unordered_set<UUID> templateOnlyHistoryIDs;
    for (const auto& row : historyRows) {
        // A row stored under another identifier text than the canonical one is out of reach of the
        // deletion's statements, so it is never counted as deleted.
        const auto history = HistoryRepository::decodeAddressableHistory(row);
        if (!history || templateOnlyHistoryIDs.contains(history->id)) {
            continue;
        }
        const auto group = snapshots.find(history->id);
        // A history whose snapshots are missing or all unreadable has no entry in the map and is
        // therefore not selected for deletion.
        if (group != snapshots.end() && isTemplateOnly(row, group->second)) {
            templateOnlyHistoryIDs.insert(history->id);
        }
    }
    HistoryCleanupSummary summary;
    for (const auto& id : templateOnlyHistoryIDs) {
        throwIfStopRequested(stopToken);
        deleteTemplateOnlyHistory(id);
        ++summary.deletedTemplateHistoryCount;
    }

    // The loaded rows and groups still contain the histories deleted above, so their identifiers
    // are passed along for the merge to tell them apart.
    auto merged = history_cleanup::mergeDuplicateHistories(metadataStore_, historyRows, snapshots,
                                                           templateOnlyHistoryIDs, stopToken);
    summary.mergedHistoryCount = merged.mergedHistoryCount;
    summary.deletedHistoryCount = merged.deletedHistoryCount;
    summary.canonicalizedHistoryCount = merged.canonicalizedHistoryCount;
    return PassResult{summary, std::move(merged.unmergedGroups)};
}

// Collects the blob hashes and snapshot identifiers first, because both come from snapshot rows
// that are gone by the end. Rows that depend on the snapshots or the history are deleted before
// them, and blob references are judged last. It opens no transaction itself and relies on the one
// started by runIfNeeded.
void HistoryCleanupService::deleteTemplateOnlyHistory(const UUID& id) {
    const auto historyID = toSQLiteValue(id);
    std::set<std::string> hashes;
    for (const auto& row : metadataStore_.query(
             "SELECT DISTINCT blob_sha256 FROM snapshot WHERE history_id = ?;", {historyID})) {
        if (auto hash = row.string("blob_sha256")) {
            hashes.insert(std::move(*hash));
        }
    }
    // The same identifiers in the same order, once as bound values for the batched statements and
    // once as UUIDs for the artifact cleanup repository.
    std::vector<SQLiteValue> snapshotIDs;
    std::vector<UUID> snapshotUUIDs;
    for (const auto& row :
         metadataStore_.query("SELECT id FROM snapshot WHERE history_id = ?;", {historyID})) {
        if (const auto snapshotID = readColumn<UUID>(row, "id")) {
            snapshotIDs.push_back(toSQLiteValue(*snapshotID));
            snapshotUUIDs.push_back(*snapshotID);
        }
    }
    // Batched below SQLite's parameter limit; inside the pass's transaction, so all or nothing.
    executeForListInBatches(metadataStore_, "DELETE FROM snapshot_preview WHERE snapshot_id IN (", ");", {},
                            snapshotIDs);
    executeForListInBatches(metadataStore_, "DELETE FROM recovery_operation WHERE snapshot_id IN (", ");", {},
                            snapshotIDs);
    // A cleanup record that is not completed stays: a file placed from a template capture is still
    // to be removed.
    RecoveryArtifactCleanupRepository(metadataStore_).deleteCompletedRecords(snapshotUUIDs);
    metadataStore_.execute("DELETE FROM binding_evidence WHERE history_id = ?;", {historyID});
    metadataStore_.execute("DELETE FROM snapshot WHERE history_id = ?;", {historyID});
    metadataStore_.execute("DELETE FROM document_history WHERE id = ?;", {historyID});
    // The files stay: once their reference is gone they are stray files for blob compaction.
    for (const auto& hash : hashes) {
        // Counted after this history's snapshots are deleted, so only other users of the blob
        // remain. If two snapshots here and one in another history shared a hash, the count is 1
        // and the reference stays; at 0 it is removed.
        const auto rows = metadataStore_.query(
            "SELECT COUNT(*) AS snapshot_count FROM snapshot WHERE blob_sha256 = ?;", {hash});
        const auto count = rows.empty() ? std::nullopt : rows.front().int64("snapshot_count");
        if (!count || *count == 0) {
            metadataStore_.execute("DELETE FROM blob_ref WHERE sha256 = ?;", {hash});
        }
    }
}

}  // namespace inkvault
