/*
 * Holds the plain data of document histories: the histories, their snapshots, the evidence that
 * grouped them, the stored blobs and the extracted previews. They refer to one another by value
 * and not by pointer: a snapshot carries the id of its history and the hash of its blob, evidence
 * carries a history id and a snapshot id, and a preview carries a snapshot id. An `enumCases`
 * table stands beside each enumeration and a `recordFields` list beside each record; the
 * conversions work from these, so a new case or field must be added there too. `HistorySummary`
 * has no such list.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "InkvaultCore/model/Record.hpp"
#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// How firmly the snapshots of a history are tied together.
enum class BindingState { highConfidence, lowConfidence, unbound };

// `rawValue` searches this table, and a case left out of it would be written as empty text.
// Reading is exact: "unbound" gives a case, "Unbound" gives none.
constexpr auto enumCases(BindingState) {
    using enum BindingState;
    return std::to_array<EnumCase<BindingState>>({
        {highConfidence, "highConfidence"},
        {lowConfidence, "lowConfidence"},
        {unbound, "unbound"},
    });
}

// These texts are for display and are separate from the raw values: `lowConfidence` is stored as
// "lowConfidence" but shown as "Grouped by Name". Rewording them leaves stored data readable.
std::string_view displayName(BindingState state);
std::string_view explanation(BindingState state);

enum class SnapshotPreviewKind { text, empty, unreadable };

constexpr auto enumCases(SnapshotPreviewKind) {
    using enum SnapshotPreviewKind;
    return std::to_array<EnumCase<SnapshotPreviewKind>>({{text, "text"}, {empty, "empty"}, {unreadable, "unreadable"}});
}

enum class SnapshotPreviewSourceFormat { docx, pptx, xlsx, ole, rtf, unknown };

// A raw value is what stored data holds, so renaming one makes older rows and JSON with the former
// text unreadable. The order here is also the order of `allCases`.
constexpr auto enumCases(SnapshotPreviewSourceFormat) {
    using enum SnapshotPreviewSourceFormat;
    return std::to_array<EnumCase<SnapshotPreviewSourceFormat>>({
        {docx, "docx"},
        {pptx, "pptx"},
        {xlsx, "xlsx"},
        {ole, "ole"},
        {rtf, "rtf"},
        {unknown, "unknown"},
    });
}

/// The snapshots of one document (a row of `document_history`).
struct DocumentHistory {
    UUID id;
    std::string title;
    // The default serves records built in code. In JSON the key is required, and `decodeJSON`
    // throws when it is absent instead of keeping `unbound`.
    BindingState bindingState = BindingState::unbound;
    std::optional<std::string> lineageKey;
    std::optional<std::string> canonicalDocumentPath;
    // Written to JSON as Base64 text by the codec for `Bytes`, and left out when absent.
    std::optional<Bytes> canonicalDocumentBookmark;
    std::optional<Date> lastSnapshotAt;

    bool operator==(const DocumentHistory&) const = default;
};

// Each entry ties a JSON key to its member and its snake-case column name. A member without an
// entry would be dropped on encoding and keep its default on decoding.
constexpr auto recordFields(std::type_identity<DocumentHistory>) {
    using R = DocumentHistory;
    return std::tuple{
        field("id", &R::id, "id"),
        field("title", &R::title, "title"),
        field("bindingState", &R::bindingState, "binding_state"),
        field("lineageKey", &R::lineageKey, "lineage_key"),
        field("canonicalDocumentPath", &R::canonicalDocumentPath, "canonical_document_path"),
        field("canonicalDocumentBookmark", &R::canonicalDocumentBookmark, "canonical_document_bookmark"),
        field("lastSnapshotAt", &R::lastSnapshotAt, "last_snapshot_at"),
    };
}

/// One immutable captured version of a recovery file (a row of `snapshot`).
struct SnapshotRecord {
    UUID id;
    UUID historyID;
    // Matches `BlobReference::sha256`; the path and integrity status of the content are kept
    // there, not repeated here.
    std::string blobSHA256;
    UUID sourceID;
    std::string sourceKind;
    std::string fileName;
    Date acceptedAt;
    std::optional<Date> observedSourceModificationAt;
    // JSON accepts only a whole number that fits 64 signed bits: 2048 is read, while 2048.0 and
    // 9223372036854775808 throw.
    std::int64_t byteSize = 0;
    std::string ingestVersion;

    // Compares every member, the id included, so two snapshots of identical content with different
    // ids are unequal.
    bool operator==(const SnapshotRecord&) const = default;
};

// The two names need not mirror each other: `observedSourceModificationAt` is the JSON key,
// `observed_source_mtime` the column.
constexpr auto recordFields(std::type_identity<SnapshotRecord>) {
    using R = SnapshotRecord;
    return std::tuple{
        field("id", &R::id, "id"),
        field("historyID", &R::historyID, "history_id"),
        field("blobSHA256", &R::blobSHA256, "blob_sha256"),
        field("sourceID", &R::sourceID, "source_id"),
        field("sourceKind", &R::sourceKind, "source_kind"),
        field("fileName", &R::fileName, "file_name"),
        field("acceptedAt", &R::acceptedAt, "accepted_at"),
        field("observedSourceModificationAt", &R::observedSourceModificationAt, "observed_source_mtime"),
        field("byteSize", &R::byteSize, "byte_size"),
        field("ingestVersion", &R::ingestVersion, "ingest_version"),
    };
}

/// Why a snapshot joined its history (a row of `binding_evidence`).
struct BindingEvidence {
    UUID id;
    UUID historyID;
    UUID snapshotID;
    // Uses the same scale as `DocumentHistory::bindingState`, but for the joining of this one
    // snapshot.
    BindingState confidence = BindingState::unbound;
    std::string method;
    std::string reasonCode;
    std::optional<std::string> serializedEvidence;

    bool operator==(const BindingEvidence&) const = default;
};

constexpr auto recordFields(std::type_identity<BindingEvidence>) {
    using R = BindingEvidence;
    return std::tuple{
        field("id", &R::id, "id"),
        field("historyID", &R::historyID, "history_id"),
        field("snapshotID", &R::snapshotID, "snapshot_id"),
        field("confidence", &R::confidence, "confidence"),
        field("method", &R::method, "method"),
        field("reasonCode", &R::reasonCode, "reason_code"),
        field("serializedEvidence", &R::serializedEvidence, "serialized_evidence"),
    };
}

/// One stored content blob (a row of `blob_ref`).
struct BlobReference {
    // This record has no UUID; the hash text is what a snapshot refers to it by.
    std::string sha256;
    std::int64_t byteSize = 0;
    std::string relativePath;
    std::string integrityStatus;
    Date createdAt;

    bool operator==(const BlobReference&) const = default;
};

constexpr auto recordFields(std::type_identity<BlobReference>) {
    using R = BlobReference;
    return std::tuple{
        field("sha256", &R::sha256, "sha256"),
        field("byteSize", &R::byteSize, "byte_size"),
        field("relativePath", &R::relativePath, "relative_path"),
        field("integrityStatus", &R::integrityStatus, "integrity_status"),
        field("createdAt", &R::createdAt, "created_at"),
    };
}

/// The text extracted from a snapshot (a row of `snapshot_preview`).
struct SnapshotPreview {
    UUID snapshotID;
    std::string generatorVersion;
    SnapshotPreviewKind kind = SnapshotPreviewKind::empty;
    std::optional<std::string> plainText;
    std::optional<std::string> notice;
    SnapshotPreviewSourceFormat sourceFormat = SnapshotPreviewSourceFormat::unknown;
    Date generatedAt;

    // A preview has no identifier of its own and answers with that of its snapshot. The reference
    // points into this object and must not outlive it.
    const UUID& id() const { return snapshotID; }
    bool operator==(const SnapshotPreview&) const = default;
};

constexpr auto recordFields(std::type_identity<SnapshotPreview>) {
    using R = SnapshotPreview;
    return std::tuple{
        field("snapshotID", &R::snapshotID, "snapshot_id"),
        field("generatorVersion", &R::generatorVersion, "generator_version"),
        field("kind", &R::kind, "kind"),
        field("plainText", &R::plainText, "plain_text"),
        field("notice", &R::notice, "notice"),
        field("sourceFormat", &R::sourceFormat, "source_format"),
        field("generatedAt", &R::generatedAt, "generated_at"),
    };
}

/// A history with the aggregates that lists show.
struct HistorySummary {
    DocumentHistory history;
    std::int64_t snapshotCount = 0;
    std::optional<std::string> firstSnapshotPreviewText;
    std::vector<std::string> sourceKinds;

    // Refers into the nested history, so it is valid only as long as this summary.
    const UUID& id() const { return history.id; }
    bool operator==(const HistorySummary&) const = default;
};

}  // namespace inkvault
