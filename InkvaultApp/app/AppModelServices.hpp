#pragma once

#include <cstdint>
#include <filesystem>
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
#include "InkvaultCore/model/RecoveryArtifactCleanup.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

class InkvaultContainer;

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
    /// Clears the broker's heartbeat, process and instance, sets its mode to inactive and, when
    /// given, its startup result.
    virtual void clearBrokerHeartbeat(const std::optional<std::string>& startupResult) = 0;
    /// Asks the login-item service to start the helper; the registration state read afterwards.
    virtual HelperRegistrationState startHelper() = 0;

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
    void clearBrokerHeartbeat(const std::optional<std::string>& startupResult) override;
    HelperRegistrationState startHelper() override;
    void appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                   const LogDetails& details) override;

  private:
    std::shared_ptr<InkvaultContainer> container_;
};

}  // namespace inkvault
