#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

struct SnapshotRecord;

/// The state of a watched recovery folder.
enum class RecoverySourceStatus { ready, processing, paused, needsPermission, invalid, needsAttention };

constexpr auto enumCases(RecoverySourceStatus) {
    using enum RecoverySourceStatus;
    return std::to_array<EnumCase<RecoverySourceStatus>>({
        {ready, "ready"},
        {processing, "processing"},
        {paused, "paused"},
        {needsPermission, "needsPermission"},
        {invalid, "invalid"},
        {needsAttention, "needsAttention"},
    });
}

std::string_view displayName(RecoverySourceStatus status);

/// One watched recovery folder (a row of `recovery_source`).
struct RecoverySource {
    UUID id;
    std::string displayPath;
    std::optional<Bytes> bookmarkData;
    RecoverySourceType sourceType = RecoverySourceType::customFolder;
    bool isUserConfirmedDefault = false;
    bool enabled = false;
    RecoverySourceStatus status = RecoverySourceStatus::paused;
    std::optional<Date> lastSuccessfulAccessAt;
    std::optional<Date> lastActivityAt;
    std::optional<Date> lastSnapshotAt;
    std::optional<std::string> lastErrorCode;
    std::optional<std::string> lastErrorMessage;
    Date createdAt;
    Date updatedAt;

    /// A proposed Word folder counts only once the user confirmed it; every other kind counts at once.
    bool isConfirmed() const {
        return sourceType != RecoverySourceType::wordAutoRecoverySuggested || isUserConfirmedDefault;
    }

    bool operator==(const RecoverySource&) const = default;
};

constexpr auto recordFields(std::type_identity<RecoverySource>) {
    using R = RecoverySource;
    return std::tuple{
        field("id", &R::id, "id"),
        field("displayPath", &R::displayPath, "display_path"),
        field("bookmarkData", &R::bookmarkData, "bookmark_data"),
        field("sourceType", &R::sourceType, "source_type"),
        field("isUserConfirmedDefault", &R::isUserConfirmedDefault, "is_user_confirmed_default"),
        field("enabled", &R::enabled, "enabled"),
        field("status", &R::status, "status"),
        field("lastSuccessfulAccessAt", &R::lastSuccessfulAccessAt, "last_successful_access_at"),
        field("lastActivityAt", &R::lastActivityAt, "last_activity_at"),
        field("lastSnapshotAt", &R::lastSnapshotAt, "last_snapshot_at"),
        field("lastErrorCode", &R::lastErrorCode, "last_error_code"),
        field("lastErrorMessage", &R::lastErrorMessage, "last_error_message"),
        field("createdAt", &R::createdAt, "created_at"),
        field("updatedAt", &R::updatedAt, "updated_at"),
    };
}

/// The result of checking a source's folder.
struct RecoverySourceValidation {
    UUID sourceID;
    RecoverySourceStatus status = RecoverySourceStatus::paused;
    std::optional<std::filesystem::path> resolvedURL;
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;

    /// A ready folder that was resolved: the only outcome under which a folder is read.
    bool isUsable() const { return status == RecoverySourceStatus::ready && resolvedURL.has_value(); }
    bool operator==(const RecoverySourceValidation&) const = default;
};

/// Finds the source through which a snapshot is handed back to its application.
namespace RecoverySourceResolver {

/// The snapshot's own source when it is in the list; otherwise, for a Word snapshot only, the
/// single enabled and confirmed Word source, or else the only source of a list that holds just
/// one Word source. Nothing otherwise.
std::optional<RecoverySource> resolve(const SnapshotRecord& snapshot,
                                      const std::vector<RecoverySource>& availableSources);

}  // namespace RecoverySourceResolver

}  // namespace inkvault
