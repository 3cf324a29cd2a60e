/*
 * Files a captured snapshot under a document history and finds the snapshots that still need a
 * preview. `resolveHistory` tries the keys from `lineageKeyCandidates`, turns to
 * `repairOrSetAside` for an unusable row that blocks the given key, and otherwise creates a
 * history; separate methods then insert the blob reference, snapshot and evidence. None of the
 * methods here opens a transaction, so steps that must stand or fall together need one from the
 * caller. Preview work has a full search and a cheaper one above a row number, for which
 * `newestSnapshotRow` supplies a mark and `snapshotRowExists` checks it.
 */
#include "InkvaultCore/store/HistoryRepository.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "InkvaultCore/model/HealthSeverity.hpp"
#include "InkvaultCore/model/RecoveryTitles.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {
namespace {

constexpr char insertHistorySQL[] =
    "INSERT INTO document_history (id, title, binding_state, lineage_key, canonical_document_path, "
    "canonical_document_bookmark, last_snapshot_at) VALUES (?, ?, ?, ?, ?, ?, ?);";
// Ties the column list to the record type at compile time, because `bindingsOf` fills the
// placeholders by position. The other insert statements below are guarded the same way.
static_assert(columnListMatches<DocumentHistory>(insertHistorySQL));

// In SQLite, `OR IGNORE` also skips a row that breaks a NOT NULL or CHECK constraint, not just one
// with a repeated key.
constexpr char insertBlobReferenceSQL[] =
    "INSERT OR IGNORE INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at) "
    "VALUES (?, ?, ?, ?, ?);";
static_assert(columnListMatches<BlobReference>(insertBlobReferenceSQL));

constexpr char insertSnapshotSQL[] =
    "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, accepted_at, "
    "observed_source_mtime, byte_size, ingest_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
static_assert(columnListMatches<SnapshotRecord>(insertSnapshotSQL));

constexpr char insertBindingEvidenceSQL[] =
    "INSERT INTO binding_evidence (id, history_id, snapshot_id, confidence, method, reason_code, "
    "serialized_evidence) VALUES (?, ?, ?, ?, ?, ?, ?);";
static_assert(columnListMatches<BindingEvidence>(insertBindingEvidenceSQL));

constexpr char savePreviewSQL[] =
    "INSERT OR REPLACE INTO snapshot_preview (snapshot_id, generator_version, kind, plain_text, notice, "
    "source_format, generated_at) VALUES (?, ?, ?, ?, ?, ?, ?);";
static_assert(columnListMatches<SnapshotPreview>(savePreviewSQL));

}  // namespace

std::optional<DocumentHistory> HistoryRepository::decodeHistory(const SQLiteRow& row) {
    return decodeRow<DocumentHistory>(row);
}

std::optional<DocumentHistory> HistoryRepository::decodeAddressableHistory(const SQLiteRow& row) {
    auto history = decodeHistory(row);
    // Decoding alone is not enough: the identifier is rendered again and compared with the stored
    // text, so a spelling that parses but differs in case is refused.
    if (!history || row.string("id") != history->id.uuidString()) {
        return std::nullopt;
    }
    return history;
}

std::optional<SnapshotRecord> HistoryRepository::decodeSnapshot(const SQLiteRow& row) {
    return decodeRow<SnapshotRecord>(row);
}

// For the key "<source UUID>::x" and a title with a recovery prefix before "Report", the list is
// the key derived from that source and "Report", then the given key. If the UUID does not parse,
// the prefix is absent or the base title is empty, only the given key remains.
std::vector<std::string> HistoryRepository::lineageKeyCandidates(std::string_view title,
                                                                 const std::string& lineageKey) {
    std::vector<std::string> candidates;
    const auto separator = lineageKey.find("::");
    if (separator != std::string::npos) {
        if (const auto sourceID = UUID::fromString(std::string_view(lineageKey).substr(0, separator))) {
            const auto base = normalizedRecoveryBaseTitle(title);
            if (base.hadRecoveryPrefix && !base.title.empty()) {
                if (const auto canonical =
                        RecoveryHistoryCanonicalization::canonicalize(*sourceID, base.title)) {
                    candidates.push_back(canonical->lineageKey());
                }
            }
        }
    }
    // Avoids a second query when the derived key equals the given one. The given key is in the
    // list either way, which `resolveHistory` relies on to notice a row that blocks it.
    if (std::find(candidates.begin(), candidates.end(), lineageKey) == candidates.end()) {
        candidates.push_back(lineageKey);
    }
    return candidates;
}

DocumentHistory HistoryRepository::resolveHistory(const std::string& title, BindingState bindingState,
                                                  const std::optional<std::string>& lineageKey) {
    if (lineageKey) {
        std::optional<SQLiteRow> unusableHolder;
        for (const auto& candidate : lineageKeyCandidates(title, *lineageKey)) {
            // The row number is selected too, because `repairOrSetAside` must be able to address a
            // row whose identifier cannot be relied on.
            auto rows = store_.query(
                "SELECT rowid AS history_rowid, * FROM document_history WHERE lineage_key = ? LIMIT 1;",
                {candidate});
            if (rows.empty()) {
                continue;
            }
            if (auto history = decodeAddressableHistory(rows.front())) {
                return std::move(*history);
            }
            // Only the given key matters here, since the new history never takes the derived one;
            // an unusable row under the derived key is simply passed over.
            if (candidate == *lineageKey) {
                unusableHolder = std::move(rows.front());
            }
        }
        // The new history takes the given key, which is unique: a row that holds it must be put
        // right first, or every capture of this document would fail on the index.
        if (unusableHolder) {
            if (auto repaired = repairOrSetAside(*unusableHolder, *lineageKey, title, bindingState)) {
                return std::move(*repaired);
            }
        }
    }
    DocumentHistory history;
    history.id = uuidSource_.next();
    history.title = title;
    history.bindingState = bindingState;
    // An absent key is stored as NULL, and a unique index in SQLite admits any number of those.
    history.lineageKey = lineageKey;
    store_.execute(insertHistorySQL, bindingsOf(history));
    return history;
}

// An empty result means that the key is free, so the caller can insert a new history with it
// straight away.
std::optional<DocumentHistory> HistoryRepository::repairOrSetAside(const SQLiteRow& row,
                                                                   const std::string& lineageKey,
                                                                   const std::string& title,
                                                                   BindingState bindingState) {
    // Dereferenced without a check: the row must come from a query that selects `rowid` as
    // `history_rowid`.
    const SQLiteValue rowID = *row.value("history_rowid");
    const auto idText = row.string("id");
    const auto id = idText ? UUID::fromString(*idText) : std::nullopt;
    RuntimeDiagnosticsLogger::Details details{{"history_id", idText.value_or("(unreadable)")},
                                              {"lineage_key", lineageKey}};
    // Captures `details` by reference, so the "repaired_columns" entry added further down still
    // reaches the log.
    const auto log = [&](std::string_view message) {
        if (diagnosticsLogger_) {
            diagnosticsLogger_->append("history_resolution", HealthSeverity::warning, message, details);
        }
    };

    if (id && id->uuidString() == *idText) {
        // Only the title or the binding state can be unreadable: take the capture's values for them.
        const auto storedTitle = row.string("title");
        const auto storedBindingState = readColumn<BindingState>(row, "binding_state");
        // Each readable value is written back unchanged. If only the title is unreadable, it takes
        // the capture's title, the stored binding state stays, and "repaired_columns" reads
        // "title"; with both unreadable it reads "title, binding_state".
        store_.execute(
            "UPDATE document_history SET title = ?, binding_state = ? WHERE rowid = ?;",
            {storedTitle.value_or(title), toSQLiteValue(storedBindingState.value_or(bindingState)), rowID});
        // Reads the row again to prove that it now decodes. If it does not, control falls through
        // and the row gives up its key instead.
        auto repaired = decodeFirstRow<DocumentHistory>(
            store_.query("SELECT * FROM document_history WHERE rowid = ?;", {rowID}));
        if (repaired) {
            std::string repairedColumns;
            for (const auto& [readable, column] :
                 {std::pair{storedTitle.has_value(), "title"},
                  std::pair{storedBindingState.has_value(), "binding_state"}}) {
                if (!readable) {
                    repairedColumns += (repairedColumns.empty() ? "" : ", ") + std::string(column);
                }
            }
            details["repaired_columns"] = repairedColumns;
            log("A stored history holding the capture's lineage key could not be read; its unreadable "
                "values were replaced and the capture joins it.");
            return repaired;
        }
    }
    // Clears only the key; the row itself stays in the table.
    store_.execute("UPDATE document_history SET lineage_key = NULL WHERE rowid = ?;", {rowID});
    log("A stored history holding the capture's lineage key could not be used (its identifier is not "
        "a canonical UUID text); it gave up the key and the capture starts a new history.");
    return std::nullopt;
}

void HistoryRepository::ensureBlobReference(const BlobReference& reference) {
    store_.execute(insertBlobReferenceSQL, bindingsOf(reference));
}

std::optional<SnapshotRecord> HistoryRepository::latestSnapshot(const UUID& historyID) {
    return decodeFirstRow<SnapshotRecord>(
        store_.query("SELECT * FROM snapshot WHERE history_id = ? ORDER BY accepted_at DESC LIMIT 1;",
                     {toSQLiteValue(historyID)}));
}

void HistoryRepository::insertSnapshot(const SnapshotRecord& snapshot, BindingState bindingState) {
    store_.execute(insertSnapshotSQL, bindingsOf(snapshot));
    // The history must exist already, since an update that matches no row changes nothing. The
    // time is set without comparison, so the snapshot inserted last decides it, whatever its
    // acceptance time.
    store_.execute(
        "UPDATE document_history SET last_snapshot_at = ?, binding_state = ? WHERE id = ?;",
        {toSQLiteValue(snapshot.acceptedAt), toSQLiteValue(bindingState), toSQLiteValue(snapshot.historyID)});
}

void HistoryRepository::insertBindingEvidence(const BindingEvidence& evidence) {
    store_.execute(insertBindingEvidenceSQL, bindingsOf(evidence));
}

// The version is bound twice, once for each inequality. With "2" wanted, snapshots whose preview
// is from "1" or "3" are selected along with those that have no preview at all, while one with a
// "2" preview is left out.
std::vector<SnapshotRecord> HistoryRepository::snapshotsNeedingPreview(const std::string& generatorVersion,
                                                                       std::int64_t limit) {
    // Two ways to need a preview, each found without reading a snapshot or preview row: no
    // preview row at all (the index of snapshot identifiers merged with that of preview identifiers,
    // in their common order, which the ORDER BY asks for) or one of another version (the index by
    // version; "<" and ">" select what "!=" does). Only the snapshots found are read and ordered.
    return decodeRows<SnapshotRecord>(
        store_.query("SELECT s.* FROM snapshot s\n"
                     "WHERE s.id IN (SELECT id FROM snapshot EXCEPT SELECT snapshot_id FROM snapshot_preview "
                     "ORDER BY 1)\n"
                     "OR s.id IN (SELECT snapshot_id FROM snapshot_preview\n"
                     "            WHERE generator_version < ? OR generator_version > ?)\n"
                     "ORDER BY s.accepted_at DESC\n"
                     "LIMIT ?;",
                     {generatorVersion, generatorVersion, limit}));
}

std::optional<SnapshotRowMark> HistoryRepository::newestSnapshotRow() {
    const auto rows = store_.query("SELECT rowid AS row_id, id FROM snapshot ORDER BY rowid DESC LIMIT 1;");
    if (rows.empty()) {
        return std::nullopt;
    }
    // The fallbacks keep a mark possible when a value cannot be read: number 0 and an empty
    // identifier.
    return SnapshotRowMark{rows.front().int64("row_id").value_or(0), rows.front().string("id").value_or("")};
}

bool HistoryRepository::snapshotRowExists(const SnapshotRowMark& mark) {
    // The number alone would not do, because SQLite can give the number of a deleted highest row
    // to the next one. If row 12 is deleted and a new snapshot becomes row 12, the identifier
    // differs and the mark no longer matches.
    return !store_.query("SELECT 1 AS found FROM snapshot WHERE rowid = ? AND id = ?;", {mark.rowID, mark.id})
                .empty();
}

std::vector<SnapshotRecord> HistoryRepository::snapshotsNeedingPreviewAfterRow(
    const std::string& generatorVersion, std::int64_t rowID, std::int64_t limit) {
    // With `rowID` 40, rows 41 and up are examined; a snapshot in row 39 is not reported even if
    // it lacks a preview. The single `NOT EXISTS` covers both a missing preview and one of another
    // version. The unary plus leaves the value as it is but keeps SQLite from using an index for
    // the ordering.
    return decodeRows<SnapshotRecord>(
        store_.query("SELECT s.* FROM snapshot s\n"
                     "WHERE s.rowid > ?\n"
                     "    AND NOT EXISTS (SELECT 1 FROM snapshot_preview p\n"
                     "                    WHERE p.snapshot_id = s.id AND p.generator_version = ?)\n"
                     // Not in the order of the index by acceptance time, which would walk every older
                     // snapshot: the rows above the number are found by it and then sorted.
                     "ORDER BY +s.accepted_at DESC\n"
                     "LIMIT ?;",
                     {rowID, generatorVersion, limit}));
}

void HistoryRepository::savePreview(const SnapshotPreview& preview) {
    // Once the new row is in, the snapshot no longer turns up in either search for that generator
    // version.
    store_.execute(savePreviewSQL, bindingsOf(preview));
}

}  // namespace inkvault
