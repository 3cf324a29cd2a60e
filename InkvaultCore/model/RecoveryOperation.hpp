#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "InkvaultCore/model/OfficeApplications.hpp"
#include "InkvaultCore/model/Record.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

/// What a recovery run does with its snapshot.
enum class RecoveryOperationKind {
    restoreCopy,
    /// A hand-back to the recovery folder of the snapshot's Office application, whichever it is.
    recoverThroughWord,
};

constexpr auto enumCases(RecoveryOperationKind) {
    using enum RecoveryOperationKind;
    return std::to_array<EnumCase<RecoveryOperationKind>>({
        {restoreCopy, "restoreCopy"},
        {recoverThroughWord, "recoverThroughWord"},
    });
}

std::string_view displayName(RecoveryOperationKind kind);
/// Names the application when one is given ("Recover Through Excel"), else "Office App".
std::string displayName(RecoveryOperationKind kind, std::optional<OfficeRecoveryApplication> application);

enum class RecoveryOperationStatus {
    queued,
    running,
    copiedToRecoveryFolder,
    openedInWord,
    completed,
    failed
};

constexpr auto enumCases(RecoveryOperationStatus) {
    using enum RecoveryOperationStatus;
    return std::to_array<EnumCase<RecoveryOperationStatus>>({
        {queued, "queued"},
        {running, "running"},
        {copiedToRecoveryFolder, "copiedToRecoveryFolder"},
        {openedInWord, "openedInWord"},
        {completed, "completed"},
        {failed, "failed"},
    });
}

std::string_view displayName(RecoveryOperationStatus status);
/// Names the application when one is given ("Opened in Excel"), else "Office App".
std::string displayName(RecoveryOperationStatus status, std::optional<OfficeRecoveryApplication> application);
/// True for the statuses a run passes through before it ends; only those can time out.
bool isActive(RecoveryOperationStatus status);
bool isFailure(RecoveryOperationStatus status);

/// The texts with which the window shows a run's state.
struct RecoveryOperationPresentation {
    std::string statusLine;
    std::optional<std::string> visibleGuidance;
    std::optional<std::string> detailText;
    /// Present only when a retry is offered: for failed and timed-out runs.
    std::optional<std::string> retryTitle;

    bool operator==(const RecoveryOperationPresentation&) const = default;
};

/// One recovery run that a user started for a snapshot (a row of `recovery_operation`).
struct RecoveryOperation {
    static constexpr std::chrono::seconds recoverThroughStaleTimeout{120};
    static constexpr std::chrono::seconds restoreCopyStaleTimeout{30};

    UUID id;
    UUID snapshotID;
    UUID sourceID;
    RecoveryOperationKind kind = RecoveryOperationKind::restoreCopy;
    RecoveryOperationStatus status = RecoveryOperationStatus::queued;
    std::string message;
    std::optional<std::string> artifactPath;
    Date createdAt;
    /// Staleness is measured from here.
    Date updatedAt;

    /// How long the run may stay unchanged in its current status; none once it can no longer
    /// stall.
    std::optional<std::chrono::seconds> staleTimeoutInterval() const;

    /// The timed-out text when the run has stayed unchanged longer than its timeout at `at`;
    /// nothing otherwise.
    std::optional<std::string> staleFailureMessage(Date at, OfficeRecoveryApplication application) const;
    /// The same, naming Word.
    std::optional<std::string> staleFailureMessage(Date at) const;

    /// Without an application the texts name Word.
    RecoveryOperationPresentation presentation(Date at,
                                               std::optional<OfficeRecoveryApplication> application) const;

    bool operator==(const RecoveryOperation&) const = default;
};

constexpr auto recordFields(std::type_identity<RecoveryOperation>) {
    using R = RecoveryOperation;
    return std::tuple{
        field("id", &R::id, "id"),
        field("snapshotID", &R::snapshotID, "snapshot_id"),
        field("sourceID", &R::sourceID, "source_id"),
        field("kind", &R::kind, "kind"),
        field("status", &R::status, "status"),
        field("message", &R::message, "message"),
        field("artifactPath", &R::artifactPath, "artifact_path"),
        field("createdAt", &R::createdAt, "created_at"),
        field("updatedAt", &R::updatedAt, "updated_at"),
    };
}

}  // namespace inkvault
