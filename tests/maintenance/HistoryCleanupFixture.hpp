/*
 * Plants legacy rows as SQL text and builds a cleanup service over the same store, so that a test
 * can compare what the tables held before a pass with what they hold after it. A test usually adds
 * histories, then captures that spread over several tables and share the snapshot's identifier
 * text, sets the stored cleanup version, takes a dump, runs the service and dumps again. The clock
 * and the identifier sequence are shared with the service, which makes the times and identifiers
 * that a pass writes predictable. The helpers check nothing themselves; wrong references between
 * rows are up to the caller.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultCore/maintenance/HistoryCleanupService.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/UUID.hpp"
#include "tests/support/RepositoryTestSupport.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault::testing {

/// The repository fixture's storage root (its raw connection plants rows the way older versions
/// stored them) with the cleanup service over its store, the clock standing at 1,900,000,000.
struct HistoryCleanupFixture : RepositoryFixture {
    std::unique_ptr<HistoryCleanupService> service;

    HistoryCleanupFixture() {
        // Tests expect this value as the settings row's new `updated_at` and as the creation time
        // of the health event, so changing it here means changing those expectations.
        clock.set(Date(1'900'000'000));
        // The service gets the fixture's identifier source too, which is why the first event a
        // pass records in a test carries identifier number 1.
        service = std::make_unique<HistoryCleanupService>(store(), HealthEventRepository(store(), logger),
                                                          logger, clock, uuids);
    }

    // Doubles each single quote and wraps the whole, so that any name stays one SQL literal:
    // O'Brien becomes 'O''Brien'.
    static std::string quoted(const std::string& text) {
        std::string result = "'";
        for (const char c : text) {
            result += c;
            if (c == '\'') {
                result += '\'';
            }
        }
        return result + "'";
    }
    // A missing value becomes the bare keyword NULL. In quotes it would be stored as a four-letter
    // text instead.
    static std::string quoted(const std::optional<std::string>& text) {
        return text ? quoted(*text) : "NULL";
    }
    // std::to_string writes six decimals, so 300 becomes 300.000000 and reaches SQLite as a real
    // number; anything finer than a millionth is lost.
    static std::string number(std::optional<double> value) {
        return value ? std::to_string(*value) : std::string("NULL");
    }
    /// The text of identifier number `n` (00000000-0000-0000-0000-0000000000NN).
    static std::string id(std::uint8_t n) { return uuid(n).uuidString(); }

    // There is no WHERE clause, so this changes nothing once a test has deleted the settings row.
    // The odd time 5 lets a dump show whether a pass has written the row again.
    void setCleanupVersion(std::int64_t version) {
        exec("UPDATE app_settings SET history_cleanup_version = " + std::to_string(version) +
             ", updated_at = 5;");
    }
    // The value comes back as text, so tests compare it with "5" and not with 5.
    std::string cleanupVersion() { return scalar("SELECT history_cleanup_version FROM app_settings;"); }

    void addSource(const std::string& sourceID) {
        exec(
            "INSERT INTO recovery_source (id, display_path, source_type, status, created_at, updated_at) "
            "VALUES (" +
            quoted(sourceID) + ", '/tmp/word', 'customFolder', 'ready', 1, 1);");
    }

    // The canonical path is derived from the title, "Report" giving "/docs/Report", so histories
    // with different titles also have different paths. The defaults describe a confidently bound
    // history without a lineage key or a last snapshot time.
    void addHistory(const std::string& historyID, const std::string& title,
                    const std::string& bindingState = "highConfidence",
                    const std::optional<std::string>& lineageKey = std::nullopt,
                    std::optional<double> lastSnapshotAt = std::nullopt) {
        exec(
            "INSERT INTO document_history (id, title, binding_state, lineage_key, canonical_document_path, "
            "last_snapshot_at) VALUES (" +
            quoted(historyID) + ", " + quoted(title) + ", " + quoted(bindingState) + ", " +
            quoted(lineageKey) + ", " + quoted("/docs/" + title) + ", " + number(lastSnapshotAt) + ");");
    }

    /// A snapshot with a preview, a binding evidence row, a recovery operation and a cleanup record,
    /// all keyed by the snapshot's identifier text, and a blob reference for its hash.
    void addCapture(const std::string& snapshotID, const std::string& historyID, const std::string& sourceID,
                    const std::string& fileName, double acceptedAt, const std::string& blob,
                    const std::string& sourceKind = "wordRecoveryFile") {
        // The source's modification time is set one second before acceptance, 100 giving 99, so
        // the two columns can't be mistaken for each other in a dump.
        exec(
            "INSERT INTO snapshot (id, history_id, blob_sha256, source_id, source_kind, file_name, "
            "accepted_at, observed_source_mtime, byte_size, ingest_version) VALUES (" +
            quoted(snapshotID) + ", " + quoted(historyID) + ", " + quoted(blob) + ", " + quoted(sourceID) +
            ", " + quoted(sourceKind) + ", " + quoted(fileName) + ", " + number(acceptedAt) + ", " +
            number(acceptedAt - 1) + ", 42, 'v1');");
        // The file name is part of the preview text, and of the evidence below, so a dump shows
        // which capture a row came from.
        exec(
            "INSERT INTO snapshot_preview (snapshot_id, generator_version, kind, plain_text, notice, "
            "source_format, generated_at) VALUES (" +
            quoted(snapshotID) + ", 'p1', 'text', " + quoted("text of " + fileName) + ", NULL, 'docx', " +
            number(acceptedAt) + ");");
        // The prefixes E-, O- and C- keep identifiers apart between tables while still containing
        // the snapshot's identifier, so one text search finds all of these rows for a capture.
        exec(
            "INSERT INTO binding_evidence (id, history_id, snapshot_id, confidence, method, reason_code, "
            "serialized_evidence) VALUES (" +
            quoted("E-" + snapshotID) + ", " + quoted(historyID) + ", " + quoted(snapshotID) +
            ", 'highConfidence', 'title', 'same-title', " + quoted("evidence of " + fileName) + ");");
        exec(
            "INSERT INTO recovery_operation (id, snapshot_id, source_id, kind, status, message, "
            "artifact_path, "
            "created_at, updated_at) VALUES (" +
            quoted("O-" + snapshotID) + ", " + quoted(snapshotID) + ", " + quoted(sourceID) +
            ", 'restoreCopy', 'completed', 'done', NULL, 1, 2);");
        // The record starts as 'scheduled', meaning its artifact is still to be removed. A test
        // that wants a settled record has to update the state itself.
        exec(
            "INSERT INTO recovery_artifact_cleanup (id, recovery_operation_id, snapshot_id, source_id, "
            "artifact_path, eligible_at, state, created_at, updated_at) VALUES (" +
            quoted("C-" + snapshotID) + ", " + quoted("O-" + snapshotID) + ", " + quoted(snapshotID) + ", " +
            quoted(sourceID) + ", " + quoted("/recovery/" + snapshotID) + ", 3, 'scheduled', 1, 1);");
        // OR IGNORE lets two captures share a hash: the second insert leaves the first row in
        // place. The relative path starts with the first two digits, as in "aa/aaaa...".
        exec(
            "INSERT OR IGNORE INTO blob_ref (sha256, byte_size, relative_path, integrity_status, created_at) "
            "VALUES (" +
            quoted(blob) + ", 42, " + quoted(blob.substr(0, 2) + "/" + blob) + ", 'present', 1);");
    }

    /// Every stored value of the tables the cleanup reads or writes, table by table.
    std::map<std::string, std::vector<std::string>> dumpAll() {
        // Keys are table names, so a test can filter or erase a single table before comparing.
        // That is needed for `app_settings` and `health_event`, which a successful pass may change
        // by design.
        return {
            {"app_settings", raw->dump("app_settings", {"id", "history_cleanup_version", "updated_at"})},
            {"document_history",
             raw->dump("document_history", {"id", "title", "binding_state", "lineage_key",
                                            "canonical_document_path", "last_snapshot_at"})},
            {"snapshot", dumpSnapshots()},
            {"snapshot_preview", dumpPreviews()},
            {"binding_evidence", dumpEvidence()},
            {"recovery_operation",
             raw->dump("recovery_operation", {"id", "snapshot_id", "source_id", "status"})},
            {"recovery_artifact_cleanup",
             raw->dump("recovery_artifact_cleanup", {"id", "snapshot_id", "source_id", "artifact_path"})},
            {"blob_ref", raw->dump("blob_ref", {"sha256", "byte_size", "relative_path"})},
            {"health_event", raw->dump("health_event", {"id", "event_type", "message"})},
        };
    }
    std::vector<std::string> dumpSnapshots() {
        // These are the same ten columns that `addCapture` fills; a column added there should be
        // added here, or changes to it go unnoticed.
        return raw->dump("snapshot",
                         {"id", "history_id", "blob_sha256", "source_id", "source_kind", "file_name",
                          "accepted_at", "observed_source_mtime", "byte_size", "ingest_version"});
    }
    std::vector<std::string> dumpPreviews() {
        return raw->dump("snapshot_preview", {"snapshot_id", "generator_version", "kind", "plain_text",
                                              "notice", "source_format", "generated_at"});
    }
    std::vector<std::string> dumpEvidence() {
        return raw->dump("binding_evidence", {"id", "history_id", "snapshot_id", "confidence", "method",
                                              "reason_code", "serialized_evidence"});
    }
};

/// A 64-digit hash made of one repeated hexadecimal digit.
inline std::string blobHash(char digit) {
    // Sixty-four digits is the length of a SHA-256 in hexadecimal. The value is not computed from
    // any content, so the blob files written under it don't match it.
    return std::string(64, digit);
}

}  // namespace inkvault::testing
