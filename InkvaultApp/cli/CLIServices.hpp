#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultCore/model/AppSettings.hpp"
#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/CaptureAttempt.hpp"
#include "InkvaultCore/model/HealthEvent.hpp"
#include "InkvaultCore/model/HealthSeverity.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/ProtectedActionRequest.hpp"
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/model/StagedCandidate.hpp"
#include "InkvaultCore/service/StartupMaintenanceSummary.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

class DesktopWorkspace;
class InkvaultContainer;

/// What the command handlers ask of the framework for one run, and nothing more. Each operation
/// blocks until it is done and throws what the framework throws (database errors unchanged).
/// `ContainerCLIServices` implements it over the run's container; a test derives from that and
/// stands in for one operation where it must fail or answer otherwise.
///
/// Grouped by the commands that need them; add what a new handler needs in a group of its own.
class CLIServices {
  public:
    virtual ~CLIServices() = default;

    /// The run's container, for the front end's builders that take it whole (doctor, streams).
    virtual InkvaultContainer& container() = 0;
    virtual const StoragePaths& storagePaths() = 0;

    // The running system: the wall clock, this process and the process table.
    virtual const Clock& clock() = 0;
    virtual std::int64_t currentPID() = 0;
    virtual const ProcessTable& processTable() = 0;
    /// The processes of the table that are the system's own: this user's processes that serve the
    /// run's storage root. Whether the helper, a broker or a window runs is asked of these only.
    virtual const ProcessScope& processScope() = 0;
    /// Liveness of recorded processes, those of `processScope()` only.
    virtual const ProcessLivenessProbe& processLiveness() = 0;

    // Settings, service state and the helper's login item.
    virtual AppSettings loadSettings() = 0;
    /// The stored row as it is, not re-evaluated.
    virtual ServiceState loadServiceState() = 0;
    /// Never fails.
    virtual HelperRegistrationState helperRegistrationState() = 0;
    /// The stored row with the aggregate status evaluated now for the given heartbeat windows
    /// (seconds) and `registrationState` in place of the stored one; stores nothing.
    virtual ServiceState currentServiceState(std::optional<HelperRegistrationState> registrationState,
                                             double brokerHeartbeatMaxAge, double helperHeartbeatMaxAge) = 0;
    /// The broker lock `main`, or none.
    virtual std::optional<BrokerLock> loadBrokerLock() = 0;

    // Recovery sources.
    /// Oldest first.
    virtual std::vector<RecoverySource> listSources() = 0;
    virtual std::optional<RecoverySource> source(const UUID& id) = 0;

    // Histories, snapshots and previews.
    /// Newest last snapshot first, histories without one last, then by title.
    virtual std::vector<HistorySummary> listHistories() = 0;
    /// The entry of `listHistories` for one history, looked up by its identifier; nothing when the
    /// listing has none.
    virtual std::optional<HistorySummary> historySummary(const UUID& id) = 0;
    /// Whether `listHistories` has an entry for the history: its history, without counts.
    virtual std::optional<DocumentHistory> history(const UUID& id) = 0;
    /// Newest accepted first.
    virtual std::vector<SnapshotRecord> snapshots(const UUID& historyID) = 0;
    virtual std::optional<SnapshotRecord> snapshot(const UUID& id) = 0;
    virtual std::optional<SnapshotRecord> latestAcceptedSnapshot() = 0;
    virtual std::optional<SnapshotPreview> preview(const UUID& snapshotID) = 0;
    /// Deletes the history with its snapshots, previews and evidence in one transaction; the blob
    /// references no snapshot uses any more, also deleted (their files stay).
    virtual std::vector<BlobReference> deleteHistoryBundle(const UUID& historyID) = 0;

    // Capture attempts, events and recovery operations.
    virtual std::optional<CaptureAttempt> latestCaptureAttempt() = 0;
    /// Newest first, at most `limit`.
    virtual std::vector<HealthEvent> recentEvents(std::int64_t limit) = 0;
    /// Stores the event and writes it to the runtime log.
    virtual void appendEvent(const HealthEvent& event) = 0;
    /// The snapshot's operations, most recently updated first, at most `limit`.
    virtual std::vector<RecoveryOperation> recentOperations(const UUID& snapshotID, std::int64_t limit) = 0;

    // Queues.
    /// Oldest staged first.
    virtual std::vector<StagedCandidate> stagedCandidates(StagedCandidateStatus status) = 0;
    /// Oldest created first; the status and the limit apply only when given.
    virtual std::vector<ProtectedActionRequest> protectedActionRequests(
        std::optional<ProtectedActionStatus> status, std::optional<std::int64_t> limit) = 0;

    // Maintenance and artifact cleanup.
    virtual MaintenanceStats loadMaintenanceStats() = 0;
    virtual BlobStoreScanResult scanBlobStore(Date now) = 0;
    virtual RecoveryArtifactCleanupSummary cleanupSummary(Date now) = 0;

    // Source, service-control, maintenance and reveal commands (CLIServicesAdmin.cpp).
    /// What those handlers reach outside the store: the desktop, the file system, time, the
    /// terminal, the foreground guard and the environment. Its members live as long as the services.
    virtual CLIHandlerEnvironment handlerEnvironment() = 0;
    virtual RecoverySource createSource(const std::filesystem::path& url,
                                        const std::optional<Bytes>& bookmarkData,
                                        RecoverySourceType sourceType, bool isUserConfirmedDefault) = 0;
    /// Points the source at the folder; does nothing when the source is gone.
    virtual void replaceSource(const UUID& id, const std::filesystem::path& url,
                               const std::optional<Bytes>& bookmarkData, RecoverySourceType sourceType,
                               bool isUserConfirmedDefault) = 0;
    virtual void removeSource(const UUID& id) = 0;
    virtual void setSourceEnabled(bool enabled, const UUID& id) = 0;
    virtual bool hasConfirmedSource() = 0;
    /// Bookmark data of the folder; throws why it cannot be made.
    virtual Bytes createBookmarkData(const std::filesystem::path& folder) = 0;
    /// The source's folder with its access started (the caller stops it); nothing when it cannot
    /// be reached.
    virtual std::optional<ResolvedRecoverySourceAccess> acquireAccess(const RecoverySource& source) = 0;
    /// The recommended Word AutoRecover folder, not standardized.
    virtual std::filesystem::path recommendedRecoveryFolder() = 0;
    virtual HelperRegistrationState registerHelper() = 0;
    virtual HelperRegistrationState unregisterHelper() = 0;
    virtual HelperRegistrationState startHelper() = 0;
    /// Stores the login item's state and its text in the service state and re-evaluates it.
    virtual void refreshHelperRegistrationState() = 0;
    virtual void setMonitoringEnabled(bool enabled) = 0;
    virtual void setLaunchAtLoginEnabled(bool enabled) = 0;
    virtual void openSystemSettingsLoginItems() = 0;
    virtual ManualMaintenanceSummary runManualMaintenanceNow(Date now) = 0;
    virtual std::int64_t processAutomaticCleanups(Date now) = 0;
    virtual StartupMaintenanceSummary runStartupMaintenance() = 0;
    virtual std::optional<RecoveryOperation> latestOperation(const UUID& snapshotID) = 0;
    /// Appends one runtime-log entry; never fails.
    virtual void appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                           const std::map<std::string, std::string>& details) = 0;
};

/// `CLIServices` over one container. The clock, the process table and the pid are this process's
/// unless a test gives its own; the process scope is that of the container's storage root over the
/// process table.
class ContainerCLIServices : public CLIServices {
  public:
    explicit ContainerCLIServices(std::shared_ptr<InkvaultContainer> container,
                                  const ProcessTable& processTable = ProcessTable::system(),
                                  const Clock& clock = SystemClock::shared(),
                                  std::optional<std::int64_t> currentPID = std::nullopt);
    ~ContainerCLIServices() override;

    InkvaultContainer& container() override { return *container_; }
    const StoragePaths& storagePaths() override;

    const Clock& clock() override { return clock_; }
    std::int64_t currentPID() override { return currentPID_; }
    const ProcessTable& processTable() override { return processTable_; }
    const ProcessScope& processScope() override { return processScope_; }
    const ProcessLivenessProbe& processLiveness() override { return processLiveness_; }

    AppSettings loadSettings() override;
    ServiceState loadServiceState() override;
    HelperRegistrationState helperRegistrationState() override;
    ServiceState currentServiceState(std::optional<HelperRegistrationState> registrationState,
                                     double brokerHeartbeatMaxAge, double helperHeartbeatMaxAge) override;
    std::optional<BrokerLock> loadBrokerLock() override;

    std::vector<RecoverySource> listSources() override;
    std::optional<RecoverySource> source(const UUID& id) override;

    std::vector<HistorySummary> listHistories() override;
    std::optional<HistorySummary> historySummary(const UUID& id) override;
    std::optional<DocumentHistory> history(const UUID& id) override;
    std::vector<SnapshotRecord> snapshots(const UUID& historyID) override;
    std::optional<SnapshotRecord> snapshot(const UUID& id) override;
    std::optional<SnapshotRecord> latestAcceptedSnapshot() override;
    std::optional<SnapshotPreview> preview(const UUID& snapshotID) override;
    std::vector<BlobReference> deleteHistoryBundle(const UUID& historyID) override;

    std::optional<CaptureAttempt> latestCaptureAttempt() override;
    std::vector<HealthEvent> recentEvents(std::int64_t limit) override;
    void appendEvent(const HealthEvent& event) override;
    std::vector<RecoveryOperation> recentOperations(const UUID& snapshotID, std::int64_t limit) override;

    std::vector<StagedCandidate> stagedCandidates(StagedCandidateStatus status) override;
    std::vector<ProtectedActionRequest> protectedActionRequests(std::optional<ProtectedActionStatus> status,
                                                                std::optional<std::int64_t> limit) override;

    MaintenanceStats loadMaintenanceStats() override;
    BlobStoreScanResult scanBlobStore(Date now) override;
    RecoveryArtifactCleanupSummary cleanupSummary(Date now) override;

    CLIHandlerEnvironment handlerEnvironment() override;
    RecoverySource createSource(const std::filesystem::path& url, const std::optional<Bytes>& bookmarkData,
                                RecoverySourceType sourceType, bool isUserConfirmedDefault) override;
    void replaceSource(const UUID& id, const std::filesystem::path& url,
                       const std::optional<Bytes>& bookmarkData, RecoverySourceType sourceType,
                       bool isUserConfirmedDefault) override;
    void removeSource(const UUID& id) override;
    void setSourceEnabled(bool enabled, const UUID& id) override;
    bool hasConfirmedSource() override;
    Bytes createBookmarkData(const std::filesystem::path& folder) override;
    std::optional<ResolvedRecoverySourceAccess> acquireAccess(const RecoverySource& source) override;
    std::filesystem::path recommendedRecoveryFolder() override;
    HelperRegistrationState registerHelper() override;
    HelperRegistrationState unregisterHelper() override;
    HelperRegistrationState startHelper() override;
    void refreshHelperRegistrationState() override;
    void setMonitoringEnabled(bool enabled) override;
    void setLaunchAtLoginEnabled(bool enabled) override;
    void openSystemSettingsLoginItems() override;
    ManualMaintenanceSummary runManualMaintenanceNow(Date now) override;
    std::int64_t processAutomaticCleanups(Date now) override;
    StartupMaintenanceSummary runStartupMaintenance() override;
    std::optional<RecoveryOperation> latestOperation(const UUID& snapshotID) override;
    void appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                   const std::map<std::string, std::string>& details) override;

  private:
    const std::shared_ptr<InkvaultContainer> container_;
    const ProcessTable& processTable_;
    const Clock& clock_;
    const std::int64_t currentPID_;
    const StorageRootProcessScope processScope_;
    const ScopedProcessLivenessProbe processLiveness_;
    // The handlers' desktop, over the same scope.
    const std::unique_ptr<const DesktopWorkspace> workspace_;
};

}  // namespace inkvault
