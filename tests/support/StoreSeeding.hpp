#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/CaptureAttempt.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {
class InkvaultContainer;
}

namespace inkvault::testing {

/// Plants the rows of a storage root (and the blob files behind snapshots) for tests that read
/// them back through a front end. Every row is written whole, through the repository that owns
/// its table where one writes whole records, so what a test reads is what the system would have
/// stored. Each call takes a small seed whose fields default to plausible values; a test names
/// only what it looks at:
///
///     StoreSeeder seed(*container);
///     const auto history = seed.history({.title = "Budget"});
///     const auto older = seed.snapshot({.historyID = history.id, .acceptedAt = seed.at(10), .content =
///     "a"}); seed.preview({.snapshotID = older.id, .plainText = "First line"});
///
/// Identifiers not given in a seed are 5EED0000-0000-0000-0000-00000000000N in the order they are
/// made, so they never meet those of a `SequentialUUIDSource`. Times are given as offsets in
/// seconds from `base` through `at`.
class StoreSeeder {
  public:
    StoreSeeder(MetadataStore& store, StoragePaths paths, Date base = Date(1'800'000'000));
    explicit StoreSeeder(InkvaultContainer& container, Date base = Date(1'800'000'000));

    /// `base` moved by `seconds`.
    Date at(double seconds) const { return base_ + seconds; }
    /// The next seeded identifier.
    UUID nextID();
    const StoragePaths& paths() const { return paths_; }

    struct SourceSeed {
        std::optional<UUID> id{};
        std::string displayPath = "/home/user/Documents/WordAutorecovery";
        RecoverySourceType sourceType = RecoverySourceType::customFolder;
        bool isUserConfirmedDefault = false;
        bool enabled = true;
        RecoverySourceStatus status = RecoverySourceStatus::ready;
        std::optional<Bytes> bookmarkData{};
        std::optional<Date> lastSnapshotAt{};
        std::optional<std::string> lastErrorCode{};
        std::optional<std::string> lastErrorMessage{};
        /// Creation and update time, as an offset from the base.
        double createdAt = 0;
    };
    RecoverySource source(const SourceSeed& seed);
    RecoverySource source();

    struct HistorySeed {
        std::optional<UUID> id{};
        std::string title = "Quarterly Report";
        BindingState bindingState = BindingState::highConfidence;
        std::optional<std::string> lineageKey{};
        std::optional<std::string> canonicalDocumentPath{};
        std::optional<Bytes> canonicalDocumentBookmark{};
    };
    /// A history without snapshots (no last snapshot time until a snapshot joins it).
    DocumentHistory history(const HistorySeed& seed);
    DocumentHistory history();

    /// The blob of `content`: its `blob_ref` row and, with `writeFile`, its file in the blob store.
    BlobReference blob(std::string_view content, bool writeFile = true);

    struct SnapshotSeed {
        std::optional<UUID> id{};
        UUID historyID{};
        /// A new source is not made: give one when the test looks at sources.
        UUID sourceID{};
        /// Acceptance time, as an offset from the base.
        double acceptedAt = 0;
        std::string content = "snapshot content";
        std::string sourceKind = "wordRecoveryFile";
        std::string fileName = "AutoRecovery save of Quarterly Report.asd";
        std::optional<Date> observedSourceModificationAt{};
        std::string ingestVersion = "1";
        /// Stores the blob file as well as its reference row.
        bool writeBlobFile = true;
    };
    /// The snapshot with the blob of its content; the history's last snapshot time becomes its
    /// acceptance time, as an ingest leaves it.
    SnapshotRecord snapshot(const SnapshotSeed& seed);

    struct PreviewSeed {
        UUID snapshotID{};
        std::optional<std::string> plainText = "Preview text";
        SnapshotPreviewKind kind = SnapshotPreviewKind::text;
        std::optional<std::string> notice{};
        SnapshotPreviewSourceFormat sourceFormat = SnapshotPreviewSourceFormat::docx;
    };
    SnapshotPreview preview(const PreviewSeed& seed);

    struct OperationSeed {
        std::optional<UUID> id{};
        UUID snapshotID{};
        UUID sourceID{};
        RecoveryOperationKind kind = RecoveryOperationKind::restoreCopy;
        RecoveryOperationStatus status = RecoveryOperationStatus::completed;
        std::string message = "Restored copy.";
        std::optional<std::string> artifactPath{};
        double createdAt = 0;
        /// Defaults to the creation time.
        std::optional<double> updatedAt{};
    };
    RecoveryOperation operation(const OperationSeed& seed);

    struct EventSeed {
        std::optional<UUID> id{};
        std::optional<UUID> sourceID{};
        std::string eventType = "snapshot_accepted";
        HealthSeverity severity = HealthSeverity::info;
        std::string message = "Captured a snapshot.";
        double createdAt = 0;
    };
    HealthEvent event(const EventSeed& seed);
    HealthEvent event();

    struct StagedCandidateSeed {
        std::optional<UUID> id{};
        UUID sourceID{};
        std::string originalDisplayPath = "/home/user/Documents/WordAutorecovery/Report.asd";
        /// Defaults to the identifier's text with ".asd".
        std::optional<std::string> stagedRelativePath{};
        std::int64_t observedSize = 1024;
        std::optional<Date> observedMtime{};
        std::optional<std::string> sha256{};
        StagedCandidateStatus status = StagedCandidateStatus::staged;
        std::optional<std::string> claimedBy{};
        std::optional<Date> claimedAt{};
        std::int64_t attemptCount = 0;
        double stagedAt = 0;
        std::optional<Date> lastErrorAt{};
        std::optional<std::string> errorMessage{};
    };
    StagedCandidate stagedCandidate(const StagedCandidateSeed& seed);

    struct RequestSeed {
        std::optional<UUID> id{};
        ProtectedActionKind kind = ProtectedActionKind::scanSource;
        std::optional<UUID> sourceID{};
        std::optional<UUID> snapshotID{};
        std::optional<UUID> recoveryOperationID{};
        std::optional<UUID> cleanupRecordID{};
        ProtectedActionStatus status = ProtectedActionStatus::queued;
        double createdAt = 0;
        std::optional<std::string> errorMessage{};
    };
    ProtectedActionRequest request(const RequestSeed& seed);
    ProtectedActionRequest request();

    struct CaptureAttemptSeed {
        std::optional<UUID> id{};
        UUID sourceID{};
        std::string candidatePath = "/home/user/Documents/WordAutorecovery/Report.asd";
        std::string classifierVersion = "1";
        double firstSeenAt = 0;
        std::optional<Date> stabilizedAt{};
        CaptureAttemptOutcome outcome = CaptureAttemptOutcome::accepted;
        std::optional<std::string> failureReason{};
    };
    CaptureAttempt captureAttempt(const CaptureAttemptSeed& seed);

    struct CleanupRecordSeed {
        std::optional<UUID> id{};
        std::optional<UUID> recoveryOperationID{};
        UUID snapshotID{};
        UUID sourceID{};
        std::string artifactPath = "/home/user/Documents/WordAutorecovery/Report restored.docx";
        double eligibleAt = 0;
        RecoveryArtifactCleanupState state = RecoveryArtifactCleanupState::scheduled;
        std::optional<std::string> lastErrorMessage{};
        double createdAt = 0;
    };
    RecoveryArtifactCleanupRecord cleanupRecord(const CleanupRecordSeed& seed);

    /// Replaces the single service-state row.
    void serviceState(const ServiceState& state);
    /// Writes the lock row as it stands (any owner, any age).
    void brokerLock(const BrokerLock& lock);

  private:
    MetadataStore& store_;
    StoragePaths paths_;
    Date base_;
    std::uint64_t counter_ = 0;
};

}  // namespace inkvault::testing
