// Listing, deletion, pruning and blob references of the history repository.

#include <algorithm>

#include "InkvaultCore/model/RecoveryTitles.hpp"
#include "InkvaultCore/model/TextClasses.hpp"
#include "InkvaultCore/store/HistoryRepository.hpp"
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

/// Whether some snapshot still names the blob. A count that cannot be read counts as none.
bool blobIsStillUsed(MetadataStore& store, const std::string& sha256) {
    const auto rows =
        store.query("SELECT COUNT(*) AS snapshot_count FROM snapshot WHERE blob_sha256 = ?;", {sha256});
    const auto count = rows.empty() ? std::nullopt : rows.front().int64("snapshot_count");
    return count && *count != 0;
}

}  // namespace

std::vector<HistorySummary> HistoryRepository::listHistories() {
    const auto rows = store_.query(
        "SELECT\n"
        "    dh.*,\n"
        "    COUNT(s.id) AS snapshot_count,\n"
        "    GROUP_CONCAT(DISTINCT s.source_kind) AS source_kinds,\n"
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
        "FROM document_history dh\n"
        "LEFT JOIN snapshot s ON s.history_id = dh.id\n"
        "GROUP BY dh.id\n"
        "ORDER BY COALESCE(dh.last_snapshot_at, 0) DESC, dh.title ASC;");
    std::vector<HistorySummary> summaries;
    summaries.reserve(rows.size());
    for (const auto& row : rows) {
        if (auto summary = decodeSummary(row)) {
            summaries.push_back(std::move(*summary));
        }
    }
    return summaries;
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

SnapshotPruneSummary HistoryRepository::pruneSnapshots(Date acceptedBefore) {
    return store_.withImmediateTransaction([&] {
        std::vector<SQLiteValue> snapshotIDs;
        std::set<UUID> historyIDs;
        std::set<std::string> hashes;
        for (const auto& row :
             store_.query("SELECT id, history_id, blob_sha256 FROM snapshot WHERE accepted_at < ?;",
                          {toSQLiteValue(acceptedBefore)})) {
            if (const auto id = readColumn<UUID>(row, "id")) {
                snapshotIDs.push_back(toSQLiteValue(*id));
            }
            if (const auto historyID = readColumn<UUID>(row, "history_id")) {
                historyIDs.insert(*historyID);
            }
            if (auto hash = row.string("blob_sha256")) {
                hashes.insert(std::move(*hash));
            }
        }
        if (snapshotIDs.empty()) {
            return SnapshotPruneSummary{};
        }

        // Batched, so that any number of snapshots stays below SQLite's parameter limit.
        executeForListInBatches(store_, "DELETE FROM binding_evidence WHERE snapshot_id IN (", ");", {},
                                snapshotIDs);
        executeForListInBatches(store_, "DELETE FROM snapshot_preview WHERE snapshot_id IN (", ");", {},
                                snapshotIDs);
        executeForListInBatches(store_, "DELETE FROM recovery_operation WHERE snapshot_id IN (", ");", {},
                                snapshotIDs);
        executeForListInBatches(store_, "DELETE FROM recovery_artifact_cleanup WHERE snapshot_id IN (", ");",
                                {}, snapshotIDs);
        executeForListInBatches(store_, "DELETE FROM snapshot WHERE id IN (", ");", {}, snapshotIDs);

        std::int64_t historiesDeleted = 0;
        for (const auto& historyID : historyIDs) {
            const auto id = toSQLiteValue(historyID);
            const auto rows = store_.query(
                "SELECT MAX(accepted_at) AS last_snapshot_at, COUNT(*) AS snapshot_count FROM snapshot "
                "WHERE history_id = ?;",
                {id});
            const auto count = rows.empty() ? std::nullopt : rows.front().int64("snapshot_count");
            if (count && *count != 0) {
                store_.execute("UPDATE document_history SET last_snapshot_at = ? WHERE id = ?;",
                               {toSQLiteValue(rows.front().date("last_snapshot_at")), id});
            } else {
                store_.execute("DELETE FROM binding_evidence WHERE history_id = ?;", {id});
                store_.execute("DELETE FROM document_history WHERE id = ?;", {id});
                ++historiesDeleted;
            }
        }
        for (const auto& hash : hashes) {
            if (!blobIsStillUsed(store_, hash)) {
                store_.execute("DELETE FROM blob_ref WHERE sha256 = ?;", {hash});
            }
        }
        return SnapshotPruneSummary{
            .snapshotsPruned = static_cast<std::int64_t>(snapshotIDs.size()),
            .historiesDeleted = historiesDeleted,
        };
    });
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
