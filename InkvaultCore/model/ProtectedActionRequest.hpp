#pragma once

#include <array>
#include <optional>
#include <string>
#include <tuple>

#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// Work that needs folder access only the broker holds.
enum class ProtectedActionKind {
    scanSource,
    /// Hands a snapshot back to its Office application, whichever of the three it is.
    recoverThroughWord,
    cleanupArtifact,
};

constexpr auto enumCases(ProtectedActionKind) {
    using enum ProtectedActionKind;
    return std::to_array<EnumCase<ProtectedActionKind>>({
        {scanSource, "scanSource"},
        {recoverThroughWord, "recoverThroughWord"},
        {cleanupArtifact, "cleanupArtifact"},
    });
}

enum class ProtectedActionStatus { queued, running, completed, failed };

constexpr auto enumCases(ProtectedActionStatus) {
    using enum ProtectedActionStatus;
    return std::to_array<EnumCase<ProtectedActionStatus>>({
        {queued, "queued"},
        {running, "running"},
        {completed, "completed"},
        {failed, "failed"},
    });
}

/// One entry of the broker's queue (a row of `protected_action_request`). Which identifiers are
/// set depends on the kind: a scan needs `sourceID`, a recovery `snapshotID` and `sourceID`, a
/// cleanup `cleanupRecordID`.
struct ProtectedActionRequest {
    UUID id;
    ProtectedActionKind kind = ProtectedActionKind::scanSource;
    std::optional<UUID> sourceID;
    std::optional<UUID> snapshotID;
    std::optional<UUID> recoveryOperationID;
    std::optional<UUID> cleanupRecordID;
    ProtectedActionStatus status = ProtectedActionStatus::queued;
    Date createdAt;
    Date updatedAt;
    std::optional<std::string> errorMessage;

    bool operator==(const ProtectedActionRequest&) const = default;
};

constexpr auto recordFields(std::type_identity<ProtectedActionRequest>) {
    using R = ProtectedActionRequest;
    return std::tuple{
        field("id", &R::id, "id"),
        field("kind", &R::kind, "kind"),
        field("sourceID", &R::sourceID, "source_id"),
        field("snapshotID", &R::snapshotID, "snapshot_id"),
        field("recoveryOperationID", &R::recoveryOperationID, "recovery_operation_id"),
        field("cleanupRecordID", &R::cleanupRecordID, "cleanup_record_id"),
        field("status", &R::status, "status"),
        field("createdAt", &R::createdAt, "created_at"),
        field("updatedAt", &R::updatedAt, "updated_at"),
        field("errorMessage", &R::errorMessage, "error_message"),
    };
}

}  // namespace inkvault
