// Listing, deletion, pruning and blob references of the history repository.

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "InkvaultCore/model/RecoveryTitles.hpp"
#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/RecoveryArtifactCleanupRepository.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {
namespace {

/// The distinct source kinds of a listing row ("wordRecoveryFile,excelRecoveryFile"), trimmed and
/// sorted, without empty pieces.
std::vector<std::string> parsedSourceKinds(const std::optional<std::string>& text) {
    std::vector<std::string> kinds;
    if (!text) {
        return kinds;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto kind = trimmingWhitespaceAndNewlines(rest.substr(0, comma));
        if (!kind.empty()) {
            kinds.push_back(std::move(kind));
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

std::optional<HistorySummary> decodeSummary(const SQLiteRow& row) {
    auto history = decodeRow<DocumentHistory>(row);
    if (!history) {
        return std::nullopt;
    }
    return HistorySummary{
        .history = std::move(*history),
        .snapshotCount = row.int64("snapshot_count").value_or(0),
        .firstSnapshotPreviewText = row.string("first_snapshot_preview_text"),
        .sourceKinds = parsedSourceKinds(row.string("source_kinds")),
    };
}

/// Whether some snapshot still names the blob (one look into the index of blobs, however many
/// snapshots share it). A result that cannot be read counts as none.
bool blobIsStillUsed(MetadataStore& store, const std::string& sha256) {
    const auto rows =
        store.query("SELECT EXISTS (SELECT 1 FROM snapshot WHERE blob_sha256 = ?) AS still_used;", {sha256});
    const auto used = rows.empty() ? std::nullopt : rows.front().int64("still_used");
    return used && *used != 0;
}

/// Where the previous batch of a prune stopped: the acceptance time and row number of the last
/// snapshot it examined. Rows it examined and kept (an identifier that is not a UUID) lie before it.
struct PrunePosition {
    SQLiteValue acceptedAt;
    std::int64_t rowID = 0;
};

struct PruneBatch {
    SnapshotPruneSummary summary;
    std::optional<PrunePosition> last;
    std::size_t examined = 0;
};

/// Sets the history's last snapshot time to its newest remaining snapshot (one look into the index
/// by history and time), or deletes the history with its remaining evidence when none is left.
/// Returns whether it deleted the history.
bool settleHistoryAfterPruning(MetadataStore& store, const UUID& historyID) {
    const auto id = toSQLiteValue(historyID);
    const auto newest = store.query(
        "SELECT accepted_at FROM snapshot WHERE history_id = ? ORDER BY accepted_at DESC LIMIT 1;", {id});
    if (!newest.empty()) {
        store.execute("UPDATE document_history SET last_snapshot_at = ? WHERE id = ?;",
                      {toSQLiteValue(newest.front().date("accepted_at")), id});
        return false;
    }
    store.execute("DELETE FROM binding_evidence WHERE history_id = ?;", {id});
    store.execute("DELETE FROM document_history WHERE id = ?;", {id});
    return true;
}

/// One batch of `pruneSnapshots`: the oldest snapshots after `after` accepted before the cut-off,
/// at most `HistoryRepository::pruneBatchSize`, removed with what belongs to them.
PruneBatch pruneSnapshotBatch(MetadataStore& store, Date acceptedBefore,
                              const std::optional<PrunePosition>& after) {
    const SQLiteValue cutOff = toSQLiteValue(acceptedBefore);
    const auto limit = static_cast<std::int64_t>(HistoryRepository::pruneBatchSize);
    const auto rows =
        after ? store.query(
                    "SELECT rowid AS row_id, id, history_id, blob_sha256, accepted_at FROM snapshot\n"
                    "WHERE accepted_at < ? AND (accepted_at, rowid) > (?, ?)\n"
                    "ORDER BY accepted_at, rowid\n"
                    "LIMIT ?;",
                    {cutOff, after->acceptedAt, after->rowID, limit})
              : store.query(
                    "SELECT rowid AS row_id, id, history_id, blob_sha256, accepted_at FROM snapshot\n"
                    "WHERE accepted_at < ?\n"
                    "ORDER BY accepted_at, rowid\n"
                    "LIMIT ?;",
                    {cutOff, limit});
    PruneBatch batch;
    batch.examined = rows.size();
    std::vector<SQLiteValue> snapshotIDs;
    std::vector<UUID> snapshotUUIDs;
    std::vector<SQLiteValue> rowIDs;
    std::set<UUID> historyIDs;
    std::set<std::string> hashes;
    for (const auto& row : rows) {
        const auto rowID = row.int64("row_id").value_or(0);
        const SQLiteValue* acceptedAt = row.value("accepted_at");
        batch.last = PrunePosition{acceptedAt != nullptr ? *acceptedAt : SQLiteValue(), rowID};
        if (const auto id = readColumn<UUID>(row, "id")) {
            snapshotIDs.push_back(toSQLiteValue(*id));
            snapshotUUIDs.push_back(*id);
            // By row number: the row itself goes, also when its identifier is stored in other letter case.
            rowIDs.push_back(rowID);
        }
        if (const auto historyID = readColumn<UUID>(row, "history_id")) {
            historyIDs.insert(*historyID);
        }
        if (auto hash = row.string("blob_sha256")) {
            hashes.insert(std::move(*hash));
        }
    }
    if (snapshotIDs.empty()) {
        return batch;
    }

    // Lists longer than one statement's worth run as several statements, inside this transaction.
    executeForListInBatches(store, "DELETE FROM binding_evidence WHERE snapshot_id IN (", ");", {},
                            snapshotIDs);
    executeForListInBatches(store, "DELETE FROM snapshot_preview WHERE snapshot_id IN (", ");", {},
                            snapshotIDs);
    executeForListInBatches(store, "DELETE FROM recovery_operation WHERE snapshot_id IN (", ");", {},
                            snapshotIDs);
    RecoveryArtifactCleanupRepository(store).deleteCompletedRecords(snapshotUUIDs);
    executeForListInBatches(store, "DELETE FROM snapshot WHERE rowid IN (", ");", {}, rowIDs);

    for (const auto& historyID : historyIDs) {
        if (settleHistoryAfterPruning(store, historyID)) {
            ++batch.summary.historiesDeleted;
        }
    }
    for (const auto& hash : hashes) {
        if (!blobIsStillUsed(store, hash)) {
            store.execute("DELETE FROM blob_ref WHERE sha256 = ?;", {hash});
        }
    }
    batch.summary.snapshotsPruned = static_cast<std::int64_t>(snapshotIDs.size());
    return batch;
}

/// The listing's row of each history `dh` the statement's end selects. Per history, from the index
/// by history and kind alone: the count walks the history's entries, and the distinct kinds are
/// found by stepping from one kind to the next greater one (a lookup per kind, however many
/// snapshots there are). The first text preview is looked for oldest first and the search stops at
/// the first snapshot that has one.
SQLText historySummaryColumns() {
    return "SELECT\n"
           "    dh.*,\n"
           "    (SELECT COUNT(*) FROM snapshot s WHERE s.history_id = dh.id) AS snapshot_count,\n"
           "    (\n"
           "        WITH RECURSIVE kinds(kind) AS (\n"
           "            SELECT MIN(source_kind) FROM snapshot WHERE history_id = dh.id\n"
           "            UNION ALL\n"
           "            SELECT (SELECT MIN(source_kind) FROM snapshot\n"
           "                    WHERE history_id = dh.id AND source_kind > kinds.kind)\n"
           "            FROM kinds WHERE kinds.kind IS NOT NULL\n"
           "        )\n"
           "        SELECT GROUP_CONCAT(kind) FROM kinds\n"
           "    ) AS source_kinds,\n"
           "    (\n"
           "        SELECT sp.plain_text\n"
           "        FROM snapshot s_first\n"
           "        JOIN snapshot_preview sp ON sp.snapshot_id = s_first.id\n"
           "        WHERE s_first.history_id = dh.id\n"
           "          AND sp.kind = 'text'\n"
           "          AND sp.plain_text IS NOT NULL\n"
           "          AND TRIM(sp.plain_text) != ''\n"
           "        ORDER BY s_first.accepted_at ASC\n"
           "        LIMIT 1\n"
           "    ) AS first_snapshot_preview_text\n"
           "FROM document_history dh\n";
}

/// The rows that can hold the history `id` as the listing reads them: its identifier in any letter
/// case (a UUID reads in either case). Every such text lies between the upper-case and the
/// lower-case form in binary order, so the primary key's index finds them by that range.
SQLText byIdentifierInAnyCase() {
    return "WHERE dh.id BETWEEN ? AND ? AND dh.id = ? COLLATE NOCASE\n";
}

std::vector<SQLiteValue> identifierInAnyCaseBindings(const UUID& id) {
    const std::string upper = id.uuidString();
    std::string lower = upper;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    return {upper, lower, upper};
}

SQLText listingOrder() {
    return "ORDER BY COALESCE(dh.last_snapshot_at, 0) DESC, dh.title ASC;";
}

}  // namespace

std::vector<HistorySummary> HistoryRepository::listHistories() {
    const auto rows = store_.query(historySummaryColumns() + listingOrder());
    std::vector<HistorySummary> summaries;
    summaries.reserve(rows.size());
    for (const auto& row : rows) {
        if (auto summary = decodeSummary(row)) {
            summaries.push_back(std::move(*summary));
        }
    }
    return summaries;
}

std::optional<HistorySummary> HistoryRepository::historySummary(const UUID& id) {
    for (const auto& row : store_.query(historySummaryColumns() + byIdentifierInAnyCase() + listingOrder(),
                                        identifierInAnyCaseBindings(id))) {
        if (auto summary = decodeSummary(row)) {
            return summary;
        }
    }
    return std::nullopt;
}

std::optional<DocumentHistory> HistoryRepository::history(const UUID& id) {
    for (const auto& row : store_.query(
             SQLText("SELECT * FROM document_history dh\n") + byIdentifierInAnyCase() + listingOrder(),
             identifierInAnyCaseBindings(id))) {
        if (auto history = decodeRow<DocumentHistory>(row)) {
            return history;
        }
    }
    return std::nullopt;
}

std::vector<SnapshotRecord> HistoryRepository::snapshots(const UUID& historyID) {
    return decodeRows<SnapshotRecord>(
        store_.query("SELECT * FROM snapshot WHERE history_id = ? ORDER BY accepted_at DESC;",
                     {toSQLiteValue(historyID)}));
}

std::optional<SnapshotRecord> HistoryRepository::snapshot(const UUID& id) {
    return decodeFirstRow<SnapshotRecord>(
        store_.query("SELECT * FROM snapshot WHERE id = ? LIMIT 1;", {toSQLiteValue(id)}));
}

std::optional<SnapshotRecord> HistoryRepository::latestAcceptedSnapshot() {
    return decodeFirstRow<SnapshotRecord>(
        store_.query("SELECT * FROM snapshot ORDER BY accepted_at DESC LIMIT 1;"));
}

std::optional<SnapshotPreview> HistoryRepository::preview(const UUID& snapshotID) {
    return decodeFirstRow<SnapshotPreview>(store_.query(
        "SELECT * FROM snapshot_preview WHERE snapshot_id = ? LIMIT 1;", {toSQLiteValue(snapshotID)}));
}

std::vector<BlobReference> HistoryRepository::deleteHistoryBundle(const UUID& historyID) {
    const auto id = toSQLiteValue(historyID);
    std::vector<std::string> hashes;
    for (const auto& row :
         store_.query("SELECT DISTINCT blob_sha256 FROM snapshot WHERE history_id = ?;", {id})) {
        if (auto hash = row.string("blob_sha256")) {
            hashes.push_back(std::move(*hash));
        }
    }
    return store_.withImmediateTransaction([&] {
        store_.execute("DELETE FROM binding_evidence WHERE history_id = ?;", {id});
        store_.execute(
            "DELETE FROM snapshot_preview WHERE snapshot_id IN (SELECT id FROM snapshot WHERE history_id = "
            "?);",
            {id});
        store_.execute("DELETE FROM snapshot WHERE history_id = ?;", {id});
        store_.execute("DELETE FROM document_history WHERE id = ?;", {id});
        std::vector<BlobReference> removed;
        for (const auto& hash : hashes) {
            if (blobIsStillUsed(store_, hash)) {
                continue;
            }
            if (auto reference = blobReference(hash)) {
                removed.push_back(std::move(*reference));
            }
            store_.execute("DELETE FROM blob_ref WHERE sha256 = ?;", {hash});
        }
        return removed;
    });
}

std::optional<BlobReference> HistoryRepository::blobReference(const std::string& sha256) {
    return decodeFirstRow<BlobReference>(
        store_.query("SELECT * FROM blob_ref WHERE sha256 = ? LIMIT 1;", {sha256}));
}

SnapshotPruneSummary HistoryRepository::pruneSnapshots(Date acceptedBefore,
                                                       const std::function<void()>& betweenBatches) {
    SnapshotPruneSummary total;
    std::optional<PrunePosition> position;
    while (true) {
        const PruneBatch batch = store_.withImmediateTransaction(
            [&] { return pruneSnapshotBatch(store_, acceptedBefore, position); });
        total.snapshotsPruned += batch.summary.snapshotsPruned;
        total.historiesDeleted += batch.summary.historiesDeleted;
        if (batch.examined < pruneBatchSize) {
            return total;
        }
        position = batch.last;
        if (betweenBatches) {
            betweenBatches();
        }
    }
}

BlobReferenceStats HistoryRepository::blobReferenceStats() {
    const auto rows = store_.query(
        "SELECT COUNT(*) AS blob_count, COALESCE(SUM(byte_size), 0) AS total_bytes FROM blob_ref;");
    if (rows.empty()) {
        return {};
    }
    return BlobReferenceStats{
        .blobCount = rows.front().int64("blob_count").value_or(0),
        .totalBytes = rows.front().int64("total_bytes").value_or(0),
    };
}

std::vector<BlobReference> HistoryRepository::orphanedBlobReferences(std::int64_t limit) {
    return decodeRows<BlobReference>(
        store_.query("SELECT br.* FROM blob_ref br\n"
                     "LEFT JOIN snapshot s ON s.blob_sha256 = br.sha256\n"
                     "WHERE s.id IS NULL\n"
                     "ORDER BY br.created_at ASC\n"
                     "LIMIT ?;",
                     {limit}));
}

void HistoryRepository::deleteBlobReferences(const std::vector<std::string>& sha256s) {
    const std::vector<SQLiteValue> hashes(sha256s.begin(), sha256s.end());
    executeForListInBatches(store_, "DELETE FROM blob_ref WHERE sha256 IN (", ");", {}, hashes);
}

std::set<std::string> HistoryRepository::liveBlobRelativePaths() {
    std::set<std::string> paths;
    for (const auto& row : store_.query("SELECT relative_path FROM blob_ref;")) {
        if (auto path = row.string("relative_path")) {
            paths.insert(std::move(*path));
        }
    }
    return paths;
}

void HistoryRepository::updateHistory(const DocumentHistory& history) {
    // The record's bindings start with its id, which the statement binds last.
    auto bindings = bindingsOf(history);
    std::rotate(bindings.begin(), bindings.begin() + 1, bindings.end());
    store_.execute(
        "UPDATE document_history SET title = ?, binding_state = ?, lineage_key = ?, canonical_document_path "
        "= ?, "
        "canonical_document_bookmark = ?, last_snapshot_at = ? WHERE id = ?;",
        bindings);
}

}  // namespace inkvault
