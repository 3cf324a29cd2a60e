// The store that the benchmarks of stores of growing size fill, with plain SQL.

#pragma once

#include <filesystem>
#include <string>

#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/FileManager.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace inkvault::bench {

inline constexpr int historyCount = 100;
inline constexpr double firstAcceptedAt = 1'700'000'000;
inline constexpr double snapshotSpacing = 60;  // seconds between two captures

/// The statements that fill a fresh store with `size` snapshots in 100 histories, a capture a minute:
/// one blob reference per snapshot (every 20th snapshot shares the blob of the one before), binding
/// evidence and a current text preview of about 800 characters for each, one capture attempt and one
/// health event per snapshot, a recovery run for every 100th snapshot and a cleanup record for every
/// 1000th; blob files are not written. Snapshot
/// `i` (1…size) belongs to history `i % 100` and was accepted `i` spacings after the first; every
/// other row is derived from the snapshots.
inline std::string scaledStoreSeedScript(long long size) {
    std::string script = "BEGIN;";
    script +=
        "INSERT INTO recovery_source (id, display_path, source_type, status, created_at, updated_at) VALUES "
        "('00000000-0000-4000-a000-000000000001', '/nonexistent/Word', 'customFolder', 'ready', 1, 1), "
        "('00000000-0000-4000-a000-000000000002', '/nonexistent/Excel', 'excelAutoRecoveryFixed', 'ready', "
        "1, 1);";
    script +=
        "INSERT INTO document_history (id, title, binding_state, lineage_key) "
        "WITH RECURSIVE h(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM h WHERE i < 99) "
        "SELECT printf('00000000-0000-4000-9000-%012d', i), 'Document ' || i, 'highConfidence', 'key-' || i "
        "FROM h;";
    script +=
        "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, accepted_at, "
        "observed_source_mtime, byte_size, ingest_version) "
        "WITH RECURSIVE n(i, accepted) AS (SELECT 1, ";
    script += std::to_string(firstAcceptedAt + snapshotSpacing);
    script += " UNION ALL SELECT i + 1, accepted + ";
    script += std::to_string(snapshotSpacing);
    script += " FROM n WHERE i < ";
    script += std::to_string(size);
    script +=
        ") SELECT printf('00000000-0000-4000-8000-%012d', i), printf('00000000-0000-4000-9000-%012d', i % "
        "100), "
        "printf('%064x', CASE WHEN i % 20 = 0 THEN i - 1 ELSE i END), "
        "'00000000-0000-4000-a000-000000000001', "
        "CASE WHEN i % 3 = 0 THEN 'excelRecoveryFile' ELSE 'wordRecoveryFile' END, "
        "'AutoRecovery save of Document ' || (i % 100) || '.asd', accepted, accepted - 5, 40000 + i, 'v1' "
        "FROM n;";
    script +=
        "UPDATE document_history SET last_snapshot_at = "
        "(SELECT MAX(accepted_at) FROM snapshot WHERE history_id = document_history.id);"
        "INSERT OR IGNORE INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at) "
        "SELECT blob_sha256, byte_size, substr(blob_sha256, 1, 2) || '/' || blob_sha256, 'present', "
        "accepted_at "
        "FROM snapshot;"
        "INSERT INTO binding_evidence (id, history_id, snapshot_id, confidence, method, reason_code, "
        "serialized_evidence) SELECT 'E' || id, history_id, id, 'highConfidence', 'lineageKey', "
        "'same_lineage', "
        "'{\"matched\":true}' FROM snapshot;"
        "INSERT INTO snapshot_preview (snapshot_id, generator_version, kind, plain_text, notice, "
        "source_format, "
        "generated_at) SELECT id, 'v4', 'text', 'Paragraph of ' || file_name || ' ' || hex(randomblob(400)), "
        "NULL, "
        "'docx', accepted_at FROM snapshot;"
        "INSERT INTO capture_attempt (id, source_id, candidate_path, classifier_version, first_seen_at, "
        "stabilized_at, outcome, failure_reason) SELECT 'A' || id, source_id, '/nonexistent/Word/' || "
        "file_name, "
        "'v1', accepted_at - 3, accepted_at - 1, 'accepted', NULL FROM snapshot;"
        "INSERT INTO health_event (id, source_id, event_type, severity, message, created_at) "
        "SELECT 'V' || id, source_id, 'snapshot_accepted', 'info', 'Captured ' || file_name, accepted_at "
        "FROM snapshot;"
        "INSERT INTO recovery_operation (id, snapshot_id, source_id, kind, status, message, artifact_path, "
        "created_at, updated_at) SELECT 'R' || id, id, source_id, 'restoreCopy', 'completed', 'Restored', "
        "NULL, "
        "accepted_at, accepted_at FROM snapshot WHERE CAST(substr(id, 25) AS INTEGER) % 100 = 0;"
        "INSERT INTO recovery_artifact_cleanup (id, recovery_operation_id, snapshot_id, source_id, "
        "artifact_path, "
        "eligible_at, state, last_error_message, created_at, updated_at, completed_at) "
        "SELECT 'C' || id, NULL, id, source_id, '/nonexistent/Word/placed-' || id || '.asd', accepted_at + "
        "600, "
        "'completed', NULL, accepted_at, accepted_at, accepted_at + 600 FROM snapshot "
        "WHERE CAST(substr(id, 25) AS INTEGER) % 1000 = 0;";
    script += "COMMIT;";
    return script;
}

/// Lays out a storage root at `root` with the current schema and, when `size` is above 0, the
/// store of `scaledStoreSeedScript(size)`.
inline void seedStorageRoot(const std::filesystem::path& root, long long size) {
    StoragePaths(root).prepareDirectories(FileManager::defaultManager());
    { MetadataStore schema(StoragePaths(root).metadataDatabaseURL(), nullptr); }
    if (size > 0) {
        testing::RawDatabase(StoragePaths(root).metadataDatabaseURL()).exec(scaledStoreSeedScript(size));
    }
}

}  // namespace inkvault::bench
