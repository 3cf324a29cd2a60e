/*
 * Puts one shared container behind eight abstract interfaces, so a caller can hold a reference to
 * the one it needs while all of them act on the same object. An operation announces its name
 * through `enter`, and a hook that throws there stops it before its work begins. Beside the
 * container, the object holds state for ending hung processes: what the I/O watches have learned,
 * and a stop source that stays requested once `stopForTermination` has run.
 */
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "InkvaultApp/seam/BrokerControl.hpp"
#include "InkvaultApp/seam/EventLog.hpp"
#include "InkvaultApp/seam/HistoryArchive.hpp"
#include "InkvaultApp/seam/MaintenanceWork.hpp"
#include "InkvaultApp/seam/RecoveryWork.hpp"
#include "InkvaultApp/seam/ServiceControl.hpp"
#include "InkvaultApp/seam/SettingsStore.hpp"
#include "InkvaultApp/seam/SourceCatalog.hpp"
#include "platform/FileManager.hpp"

namespace inkvault {

class InkvaultContainer;

/// Sees the name of every operation of the seam (its function's name, e.g. "listSources") before
/// the operation runs, on the thread that runs it. Whatever it throws, the operation throws instead
/// of running: tests make one operation fail by its name.
using OperationHook = std::function<void(std::string_view operation)>;

/// Every interface of the seam over one container, which it keeps alive. The front ends take the
/// interfaces they use; this is the one place that reaches into the container for them.
/// What it reads of the file system itself (the recommended recovery folder) goes through `fileManager`.
class ContainerCore : public SourceCatalog,
                      public HistoryArchive,
                      public RecoveryWork,
                      public ServiceControl,
                      public BrokerControl,
                      public MaintenanceWork,
                      public SettingsStore,
                      public EventLog {
  public:
    // `fileManager` is kept by reference, not copied, so whatever is passed has to outlive this
    // object; a temporary would leave the reference dangling. An empty `hook` is allowed:
    // operations then run unannounced.
    explicit ContainerCore(std::shared_ptr<InkvaultContainer> container, OperationHook hook = {},
                           const FileManager& fileManager = FileManager::defaultManager());
    ~ContainerCore() override;

    // SourceCatalog
    std::vector<RecoverySource> listSources() override;
    std::optional<RecoverySource> source(const UUID& id) override;
    bool hasConfirmedSource() override;
    RecoverySource createSource(const std::filesystem::path& url, const std::optional<Bytes>& bookmarkData,
                                RecoverySourceType sourceType, bool isUserConfirmedDefault) override;
    bool replaceSource(const UUID& id, const std::filesystem::path& url,
                       const std::optional<Bytes>& bookmarkData, RecoverySourceType sourceType,
                       bool isUserConfirmedDefault) override;
    void removeSource(const UUID& sourceID) override;
    void setSourceEnabled(const UUID& sourceID, bool enabled) override;
    // Default arguments follow the static type of the call, so the `{}` is repeated from the
    // interface. A default-built token belongs to no stop source and can never be stopped; a
    // caller that wants to cancel has to pass its own.
    BrokerScanResult scanSourceNow(const UUID& sourceID, std::stop_token stopToken = {}) override;
    Bytes createBookmarkData(const std::filesystem::path& folder) override;
    std::optional<ResolvedRecoverySourceAccess> acquireAccess(const RecoverySource& source) override;
    // The result packs two answers: none means the folder was not reached, otherwise the bool is
    // the answer of `use`. Testing the optional alone therefore takes a false from `use` for
    // success. The path is good only during the call; for longer use, `acquireAccess` leaves the
    // stopping to its caller.
    std::optional<bool> withSourceFolderAccess(
        const RecoverySource& source, const std::function<bool(const std::filesystem::path&)>& use) override;
    std::filesystem::path recommendedRecoveryFolder() override;
    std::string recommendedRecoveryFolderExplanation(const std::filesystem::path& folder) override;

    // HistoryArchive
    std::vector<HistorySummary> listHistories() override;
    std::optional<HistorySummary> historySummary(const UUID& id) override;
    std::optional<DocumentHistory> history(const UUID& id) override;
    std::vector<SnapshotRecord> snapshots(const UUID& historyID) override;
    std::optional<SnapshotRecord> snapshot(const UUID& id) override;
    std::optional<SnapshotRecord> latestAcceptedSnapshot() override;
    std::optional<SnapshotPreview> preview(const UUID& snapshotID) override;
    std::vector<BlobReference> deleteHistoryBundle(const UUID& historyID) override;
    std::filesystem::path restoreSnapshotCopy(const SnapshotRecord& snapshot,
                                              const std::filesystem::path& folder,
                                              std::stop_token stopToken = {}) override;
    std::optional<CaptureAttempt> latestCaptureAttempt() override;

    // RecoveryWork
    std::vector<RecoveryOperation> recentOperations(const UUID& snapshotID, std::int64_t limit) override;
    std::optional<RecoveryOperation> operation(const UUID& id) override;
    std::optional<RecoveryOperation> latestOperation(RecoveryOperationKind kind, const UUID& snapshotID,
                                                     const UUID& sourceID, bool activeOnly) override;
    std::optional<RecoveryOperation> latestSnapshotOperation(const UUID& snapshotID) override;
    RecoveryOperation createOperation(const UUID& snapshotID, const UUID& sourceID,
                                      RecoveryOperationKind kind, RecoveryOperationStatus status,
                                      const std::string& message) override;
    // An absent `artifactPath` leaves the stored one in place, so a later status change does not
    // lose a path recorded earlier; it also means that passing none cannot clear it.
    std::optional<RecoveryOperation> updateOperation(const UUID& id, RecoveryOperationStatus status,
                                                     const std::string& message,
                                                     const std::optional<std::string>& artifactPath) override;
    // The result may be a request queued earlier for the same work, so follow the identifier in
    // the returned object rather than assume a new row.
    ProtectedActionRequest enqueueRequest(ProtectedActionKind kind, const std::optional<UUID>& sourceID,
                                          const std::optional<UUID>& snapshotID,
                                          const std::optional<UUID>& recoveryOperationID,
                                          const std::optional<UUID>& cleanupRecordID) override;
    void failOutstandingRequests(const UUID& recoveryOperationID, const std::string& message,
                                 Date now) override;
    std::vector<ProtectedActionRequest> protectedActionRequests(std::optional<ProtectedActionStatus> status,
                                                                std::optional<std::int64_t> limit) override;
    // With `now` at 12:00 and `runningBefore` at 11:55, a request running since 11:50 goes back in
    // the queue and one running since 11:58 stays. False is an ordinary outcome, as another
    // process may settle the request between the caller's read and this update.
    bool requeueStaleRunningRequest(const UUID& id, Date runningBefore, Date now) override;
    // `processQueuedRequests` takes the processor by reference, so the caller keeps the returned
    // pointer alive for the whole of that call.
    std::shared_ptr<ProtectedActionRequestProcessor> makeProtectedActionRequestProcessor(
        OpenOfficeFile openOfficeFile) override;
    void processQueuedRequests(ProtectedActionRequestProcessor& processor, Date now) override;
    std::vector<StagedCandidate> stagedCandidates(StagedCandidateStatus status) override;

    // ServiceControl
    ServiceState loadServiceState() override;
    ServiceState currentServiceState(std::optional<HelperRegistrationState> registrationState,
                                     Seconds brokerHeartbeatMaxAge, Seconds helperHeartbeatMaxAge,
                                     RolesCountedPresent countedPresent = {}) override;
    HelperRegistrationState helperRegistrationState() override;
    HelperRegistrationState registerHelper() override;
    HelperRegistrationState unregisterHelper() override;
    HelperRegistrationState startHelper() override;
    void refreshHelperRegistrationState() override;
    void setMonitoringEnabled(bool enabled) override;
    void setLaunchAtLoginEnabled(bool enabled) override;
    void openLoginItemsSettings() override;
    std::optional<std::filesystem::path> helperLoginItemEntry() override;
    // The wait makes this unfit for a thread that must stay responsive. `watchHelperIO` gathers
    // what it can draw on in the memory the enders share, and after `stopForTermination` it ends
    // nothing.
    std::optional<HungProcessEnding> endHungHelper(std::int64_t pid,
                                                   const ProcessLivenessProbe& liveness) override;

    // BrokerControl
    std::optional<BrokerLock> loadBrokerLock() override;
    // A pid does not identify a broker for good, as the system can reuse it once the process ends.
    // The release and the clearing of the heartbeat go by `instanceID`, so one run passes the same
    // string to all of these calls.
    bool acquireOrRefreshBrokerLock(const std::string& instanceID, std::int64_t pid,
                                    const std::string& appVersion, Date now) override;
    void releaseBrokerLockIfOwned(const std::string& instanceID) override;
    void recordBrokerHeartbeat(std::int64_t pid, BrokerMode mode, const std::string& instanceID,
                               const std::optional<std::string>& startupResult) override;
    void clearBrokerHeartbeat(const std::string& instanceID,
                              const std::optional<std::string>& startupResult) override;
    std::shared_ptr<WatchCoordinator> makeBrokerWatchCoordinator() override;
    std::optional<std::int64_t> brokerWatchHolder() override;
    void beatBrokerWatch() override;
    std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites() override;
    std::optional<DatabaseLockHolder> databaseHolder() override;
    void reconcileWatches(WatchCoordinator& coordinator) override;
    void stopWatches(WatchCoordinator& coordinator) override;
    std::optional<HungProcessEnding> endHungBroker(std::int64_t pid,
                                                   const ProcessLivenessProbe& liveness) override;
    void watchBrokerIO(std::int64_t pid, const ProcessLivenessProbe& liveness) override;
    // Works one way: a stop source cannot be reset, so after this call the object ends no hung
    // process again. Call it only when the process is really about to end.
    void stopForTermination() override;
    void watchHelperIO(std::int64_t pid, const ProcessLivenessProbe& liveness) override;

    // MaintenanceWork
    void removePreviewCache() override;
    StartupMaintenanceSummary runStartupMaintenance() override;
    void verifyMetadataDatabaseFile() override;
    void releaseCachedMemory() override;
    MaintenanceStats loadMaintenanceStats() override;
    BlobStoreScanResult scanBlobStore(Date now) override;
    ManualMaintenanceSummary runManualMaintenanceNow(Date now) override;
    RecoveryArtifactCleanupSummary recoveryArtifactCleanupSummary(Date now) override;
    std::vector<RecoveryArtifactCleanupRecord> actionableCleanupRecords(Date now) override;
    // First of two steps: this marks the records, and `processRequestedCleanups` then removes
    // their files.
    void markCleanupRecordsRequested(const std::vector<UUID>& ids, Date now) override;
    // A cancelled run can be taken up by calling again, since the records it did not reach are
    // still requested. The token has no default, so each caller has to decide about cancellation.
    void processRequestedCleanups(Date now, std::stop_token stopToken) override;
    std::int64_t processAutomaticCleanups(Date now) override;

    // SettingsStore
    AppSettings loadSettings() override;
    void saveSettings(const AppSettings& settings) override;

    // EventLog
    std::vector<HealthEvent> recentEvents(std::int64_t limit) override;
    void appendHealthEvent(const HealthEvent& event) override;
    // `details` has no default here, unlike in `EventLog`: a call through `ContainerCore` has to
    // pass the map, while one through an `EventLog` reference may leave it out.
    void appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                   const LogDetails& details) override;

  protected:
    /// Runs the hook for the operation, when there is one.
    void enter(std::string_view operation) const;

  private:
    // Declared first, so it is destroyed last of the members. Being const, it cannot be switched
    // to another container, which also rules out assigning one `ContainerCore` to another.
    const std::shared_ptr<InkvaultContainer> container_;
    // Calling an empty `std::function` throws `std::bad_function_call`, so go through `enter`,
    // which allows for a missing hook.
    const OperationHook hook_;
    const FileManager& fileManager_;
    /// What the enders of hung processes learned so far (the I/O they watch).
    const std::shared_ptr<HungRuntimeEnderMemory> hungRuntimeMemory_ =
        std::make_shared<HungRuntimeEnderMemory>();
    /// Requested once the process ends (`stopForTermination`): its enders end no process from then on.
    std::stop_source termination_;
};

}  // namespace inkvault
