#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/CaptureAttempt.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/service/OpenOfficeFile.hpp"
#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

class InkvaultContainer;
class ProtectedActionRequestProcessor;
class WatchCoordinator;

/// What the application model asks of the framework, and nothing more: reads and writes of the
/// shared store, start-up maintenance, the helper's login item and the runtime log. The model calls
/// every operation on its background executor, never on the main thread; each one blocks until it
/// is done and throws what the framework throws. `ContainerAppModelServices` implements it over the
/// framework's container; tests stand in for single operations where a failure must be injected.
class AppModelServices {
  public:
    using LogDetails = std::map<std::string, std::string>;

    virtual ~AppModelServices() = default;

    // Start-up.
    /// Removes the folder "PreviewCache" of the storage root when something is there; failures are
    /// ignored.
    virtual void removePreviewCache() = 0;
    /// The container's start-up maintenance; the history cleanup's summary when it ran.
    virtual std::optional<HistoryCleanupSummary> runStartupMaintenance() = 0;

    // What a refresh reads.
    /// Compares the database file the store has open with the one its path names, and throws
    /// `MetadataDatabaseUnavailableError` when it was removed or replaced (every read fails so from
    /// then on). Cheap; a refresh asks first.
    virtual void verifyMetadataDatabaseFile() {}
    virtual AppSettings loadSettings() = 0;
    /// Oldest first.
    virtual std::vector<RecoverySource> listSources() = 0;
    /// The helper's login-item state; never fails.
    virtual HelperRegistrationState helperRegistrationState() = 0;
    /// The stored service state with the aggregate status evaluated for the given heartbeat limits
    /// (seconds) and the given registration state in place of the stored one; nothing is stored.
    virtual ServiceState currentServiceState(std::optional<HelperRegistrationState> registrationState,
                                             double brokerHeartbeatMaxAge, double helperHeartbeatMaxAge) = 0;
    /// Most recent snapshot first, then by title.
    virtual std::vector<HistorySummary> listHistories() = 0;
    virtual std::optional<SnapshotRecord> latestAcceptedSnapshot() = 0;
    virtual std::optional<CaptureAttempt> latestCaptureAttempt() = 0;
    /// Newest first, at most `limit`.
    virtual std::vector<HealthEvent> recentEvents(std::int64_t limit) = 0;
    virtual RecoveryArtifactCleanupSummary recoveryArtifactCleanupSummary(Date now) = 0;
    /// The history's snapshots, newest first.
    virtual std::vector<SnapshotRecord> snapshots(const UUID& historyID) = 0;

    // The selected snapshot.
    virtual std::optional<SnapshotPreview> preview(const UUID& snapshotID) = 0;
    /// Most recently updated first, at most `limit`.
    virtual std::vector<RecoveryOperation> recentOperations(const UUID& snapshotID, std::int64_t limit) = 0;
    /// Sets the operation's status and message (and its artifact path when one is given); the
    /// updated operation, or none when there is no such operation.
    virtual std::optional<RecoveryOperation> updateOperation(
        const UUID& id, RecoveryOperationStatus status, const std::string& message,
        const std::optional<std::string>& artifactPath) = 0;
    /// Fails the operation's queued and running protected-action requests with the message.
    virtual void failOutstandingRequests(const UUID& recoveryOperationID, const std::string& message,
                                         Date now) = 0;

    // Service state, broker lock and helper.
    virtual ServiceState loadServiceState() = 0;
    /// Deletes the broker lock `main` when this instance holds it.
    virtual void releaseBrokerLockIfOwned(const std::string& instanceID) = 0;
    /// While the recorded broker is the instance `instanceID`: clears the broker's heartbeat,
    /// process and instance, sets its mode to inactive and, when given, its startup result. The
    /// heartbeat of another broker stays.
    virtual void clearBrokerHeartbeat(const std::string& instanceID,
                                      const std::optional<std::string>& startupResult) = 0;
    /// Asks the login-item service to start the helper; the registration state read afterwards.
    virtual HelperRegistrationState startHelper() = 0;

    // The broker.
    /// Takes, refreshes or takes over (once its heartbeat is more than 20 s old) the broker lock
    /// `main` for this instance; whether this instance holds it afterwards.
    virtual bool acquireOrRefreshBrokerLock(const std::string& instanceID, std::int64_t pid,
                                            const std::string& appVersion, Date now) = 0;
    virtual void recordBrokerHeartbeat(std::int64_t pid, BrokerMode mode, const std::string& instanceID,
                                       const std::optional<std::string>& startupResult) = 0;
    /// A new coordinator whose stable candidates go to the staging queue. It only builds objects,
    /// so the model makes it where it decides to (on the main thread).
    virtual std::shared_ptr<WatchCoordinator> makeBrokerWatchCoordinator() = 0;
    virtual void reconcileWatches(WatchCoordinator& coordinator) = 0;
    virtual void stopWatches(WatchCoordinator& coordinator) = 0;
    /// A new protected-action processor that hands placed recovery files to `openOfficeFile`. It
    /// only builds objects, like `makeBrokerWatchCoordinator`.
    virtual std::shared_ptr<ProtectedActionRequestProcessor> makeProtectedActionRequestProcessor(
        OpenOfficeFile openOfficeFile) = 0;
    virtual void processQueuedRequests(ProtectedActionRequestProcessor& processor, Date now) = 0;
    /// Removes the tracked recovery files that are due; how many were processed.
    virtual std::int64_t processAutomaticCleanups(Date now) = 0;

    // Settings.
    virtual void saveSettings(const AppSettings& settings) = 0;
    /// The service controller's launch-at-login switch (off also switches monitoring off).
    virtual void setLaunchAtLoginEnabled(bool enabled) = 0;
    virtual MaintenanceStats loadMaintenanceStats() = 0;
    /// Opens the desktop's login-item settings where it has them; never fails.
    virtual void openLoginItemsSettings() = 0;

    // Histories and events.
    /// Deletes the history with its snapshots in one transaction; the blob references no snapshot
    /// uses any more (their files stay until compaction).
    virtual std::vector<BlobReference> deleteHistoryBundle(const UUID& historyID) = 0;
    /// Stores the event and writes it to the runtime log.
    virtual void appendHealthEvent(const HealthEvent& event) = 0;

    // Sources.
    /// Sets the source's enabled flag and its status to paused; an unknown identifier is ignored.
    virtual void setSourceEnabled(const UUID& sourceID, bool enabled) = 0;
    virtual void removeSource(const UUID& sourceID) = 0;
    /// Stages the source's current recovery files in this process.
    virtual BrokerScanResult scanSourceNow(const UUID& sourceID) = 0;

    // Recovery operations and protected-action requests.
    virtual std::optional<RecoveryOperation> latestOperation(RecoveryOperationKind kind,
                                                             const UUID& snapshotID, const UUID& sourceID,
                                                             bool activeOnly) = 0;
    virtual RecoveryOperation createOperation(const UUID& snapshotID, const UUID& sourceID,
                                              RecoveryOperationKind kind, RecoveryOperationStatus status,
                                              const std::string& message) = 0;
    /// Queues a request (an outstanding one for the same work is returned unchanged).
    virtual ProtectedActionRequest enqueueRequest(ProtectedActionKind kind,
                                                  const std::optional<UUID>& sourceID,
                                                  const std::optional<UUID>& snapshotID,
                                                  const std::optional<UUID>& recoveryOperationID,
                                                  const std::optional<UUID>& cleanupRecordID) = 0;

    // Folders, bookmarks and restored copies.
    /// A new enabled, paused source for the folder (as given), saved.
    virtual RecoverySource createSource(const std::filesystem::path& url,
                                        const std::optional<Bytes>& bookmarkData,
                                        RecoverySourceType sourceType, bool isUserConfirmedDefault) = 0;
    /// Points the source at the folder; false when no source has that identifier (nothing saved).
    virtual bool replaceSource(const UUID& id, const std::filesystem::path& url,
                               const std::optional<Bytes>& bookmarkData, RecoverySourceType sourceType,
                               bool isUserConfirmedDefault) = 0;
    /// Runs `use` with the folder the source's access resolved to, while that access is held; none
    /// when the folder cannot be reached.
    virtual std::optional<bool> withSourceFolderAccess(
        const RecoverySource& source, const std::function<bool(const std::filesystem::path&)>& use) = 0;
    /// Writes a standalone copy of the snapshot into the folder, never replacing a file; its path.
    virtual std::filesystem::path restoreSnapshotCopy(const SnapshotRecord& snapshot,
                                                      const std::filesystem::path& folder) = 0;
    virtual std::vector<RecoveryArtifactCleanupRecord> actionableCleanupRecords(Date now) = 0;
    virtual void markCleanupRecordsRequested(const std::vector<UUID>& ids, Date now) = 0;

    // Monitoring.
    /// The service controller's switch: on requires a confirmed source and switches broker mode on;
    /// off clears the heartbeats.
    virtual void setMonitoringEnabled(bool enabled) = 0;

    // Runtime log.
    virtual void appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                           const LogDetails& details = {}) = 0;
};

/// `AppModelServices` over the framework's container, which it keeps alive.
class ContainerAppModelServices : public AppModelServices {
  public:
    explicit ContainerAppModelServices(std::shared_ptr<InkvaultContainer> container);
    ~ContainerAppModelServices() override;

    const std::shared_ptr<InkvaultContainer>& container() const { return container_; }

    void removePreviewCache() override;
    std::optional<HistoryCleanupSummary> runStartupMaintenance() override;
    void verifyMetadataDatabaseFile() override;
    AppSettings loadSettings() override;
    std::vector<RecoverySource> listSources() override;
    HelperRegistrationState helperRegistrationState() override;
    ServiceState currentServiceState(std::optional<HelperRegistrationState> registrationState,
                                     double brokerHeartbeatMaxAge, double helperHeartbeatMaxAge) override;
    std::vector<HistorySummary> listHistories() override;
    std::optional<SnapshotRecord> latestAcceptedSnapshot() override;
    std::optional<CaptureAttempt> latestCaptureAttempt() override;
    std::vector<HealthEvent> recentEvents(std::int64_t limit) override;
    RecoveryArtifactCleanupSummary recoveryArtifactCleanupSummary(Date now) override;
    std::vector<SnapshotRecord> snapshots(const UUID& historyID) override;
    std::optional<SnapshotPreview> preview(const UUID& snapshotID) override;
    std::vector<RecoveryOperation> recentOperations(const UUID& snapshotID, std::int64_t limit) override;
    std::optional<RecoveryOperation> updateOperation(const UUID& id, RecoveryOperationStatus status,
                                                     const std::string& message,
                                                     const std::optional<std::string>& artifactPath) override;
    void failOutstandingRequests(const UUID& recoveryOperationID, const std::string& message,
                                 Date now) override;
    ServiceState loadServiceState() override;
    void releaseBrokerLockIfOwned(const std::string& instanceID) override;
    void clearBrokerHeartbeat(const std::string& instanceID,
                              const std::optional<std::string>& startupResult) override;
    HelperRegistrationState startHelper() override;
    bool acquireOrRefreshBrokerLock(const std::string& instanceID, std::int64_t pid,
                                    const std::string& appVersion, Date now) override;
    void recordBrokerHeartbeat(std::int64_t pid, BrokerMode mode, const std::string& instanceID,
                               const std::optional<std::string>& startupResult) override;
    std::shared_ptr<WatchCoordinator> makeBrokerWatchCoordinator() override;
    void reconcileWatches(WatchCoordinator& coordinator) override;
    void stopWatches(WatchCoordinator& coordinator) override;
    std::shared_ptr<ProtectedActionRequestProcessor> makeProtectedActionRequestProcessor(
        OpenOfficeFile openOfficeFile) override;
    void processQueuedRequests(ProtectedActionRequestProcessor& processor, Date now) override;
    std::int64_t processAutomaticCleanups(Date now) override;
    void saveSettings(const AppSettings& settings) override;
    void setLaunchAtLoginEnabled(bool enabled) override;
    MaintenanceStats loadMaintenanceStats() override;
    void openLoginItemsSettings() override;
    std::vector<BlobReference> deleteHistoryBundle(const UUID& historyID) override;
    void appendHealthEvent(const HealthEvent& event) override;
    void setSourceEnabled(const UUID& sourceID, bool enabled) override;
    void removeSource(const UUID& sourceID) override;
    BrokerScanResult scanSourceNow(const UUID& sourceID) override;
    std::optional<RecoveryOperation> latestOperation(RecoveryOperationKind kind, const UUID& snapshotID,
                                                     const UUID& sourceID, bool activeOnly) override;
    RecoveryOperation createOperation(const UUID& snapshotID, const UUID& sourceID,
                                      RecoveryOperationKind kind, RecoveryOperationStatus status,
                                      const std::string& message) override;
    ProtectedActionRequest enqueueRequest(ProtectedActionKind kind, const std::optional<UUID>& sourceID,
                                          const std::optional<UUID>& snapshotID,
                                          const std::optional<UUID>& recoveryOperationID,
                                          const std::optional<UUID>& cleanupRecordID) override;
    RecoverySource createSource(const std::filesystem::path& url, const std::optional<Bytes>& bookmarkData,
                                RecoverySourceType sourceType, bool isUserConfirmedDefault) override;
    bool replaceSource(const UUID& id, const std::filesystem::path& url,
                       const std::optional<Bytes>& bookmarkData, RecoverySourceType sourceType,
                       bool isUserConfirmedDefault) override;
    std::optional<bool> withSourceFolderAccess(
        const RecoverySource& source, const std::function<bool(const std::filesystem::path&)>& use) override;
    std::filesystem::path restoreSnapshotCopy(const SnapshotRecord& snapshot,
                                              const std::filesystem::path& folder) override;
    std::vector<RecoveryArtifactCleanupRecord> actionableCleanupRecords(Date now) override;
    void markCleanupRecordsRequested(const std::vector<UUID>& ids, Date now) override;
    void setMonitoringEnabled(bool enabled) override;
    void appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                   const LogDetails& details) override;

  private:
    std::shared_ptr<InkvaultContainer> container_;
};

}  // namespace inkvault
