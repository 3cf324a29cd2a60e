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
#include "InkvaultCore/model/HealthSeverity.hpp"
#include "InkvaultCore/model/History.hpp"
#include "InkvaultCore/model/MaintenanceSummaries.hpp"
#include "InkvaultCore/model/RecoveryOperation.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/watch/BookmarkAccessManager.hpp"
#include "platform/Bytes.hpp"
#include "platform/Date.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

class InkvaultContainer;

/// The framework operations of the command line's source, service-control, maintenance and reveal
/// commands. Every call blocks and passes the framework's errors on unchanged.
/// `ContainerCLIAdminServices` implements them over `InkvaultContainer`; a test puts a wrapper in
/// front to fail or watch one operation.
class CLIAdminServices {
  public:
    using LogDetails = std::map<std::string, std::string>;

    virtual ~CLIAdminServices() = default;

    // Recovery sources.
    virtual std::vector<RecoverySource> listSources() = 0;
    virtual std::optional<RecoverySource> source(const UUID& id) = 0;
    virtual RecoverySource createSource(const std::filesystem::path& url,
                                        const std::optional<Bytes>& bookmarkData,
                                        RecoverySourceType sourceType, bool isUserConfirmedDefault) = 0;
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
    /// The storage root of this run.
    virtual std::filesystem::path storageRoot() = 0;

    // Settings, service state and the helper's login item.
    virtual AppSettings loadSettings() = 0;
    virtual ServiceState loadServiceState() = 0;
    virtual HelperRegistrationState helperRegistrationState() = 0;
    virtual HelperRegistrationState registerHelper() = 0;
    virtual HelperRegistrationState unregisterHelper() = 0;
    virtual HelperRegistrationState startHelper() = 0;
    virtual void refreshHelperRegistrationState() = 0;
    /// The stored service state with the registration state replaced and the aggregate status
    /// evaluated with the given heartbeat windows (s); saves nothing.
    virtual ServiceState currentServiceState(HelperRegistrationState registration, double brokerWindow,
                                             double helperWindow) = 0;
    virtual void setMonitoringEnabled(bool enabled) = 0;
    virtual void setLaunchAtLoginEnabled(bool enabled) = 0;
    virtual void openSystemSettingsLoginItems() = 0;

    // Maintenance.
    virtual ManualMaintenanceSummary runManualMaintenanceNow(Date now) = 0;
    virtual std::int64_t processAutomaticCleanups(Date now) = 0;
    virtual MaintenanceStats loadMaintenanceStats() = 0;
    virtual BlobStoreScanResult scanBlobStoreNow(Date now) = 0;
    virtual std::optional<HistoryCleanupSummary> runStartupMaintenance() = 0;

    // Snapshots and their recovery operations.
    virtual std::optional<SnapshotRecord> snapshot(const UUID& id) = 0;
    virtual std::optional<RecoveryOperation> latestOperation(const UUID& snapshotID) = 0;

    /// Appends one runtime-log entry; never fails.
    virtual void appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                           const LogDetails& details) = 0;
};

/// `CLIAdminServices` over a container, which must outlive it.
class ContainerCLIAdminServices : public CLIAdminServices {
  public:
    explicit ContainerCLIAdminServices(InkvaultContainer& container) : container_(container) {}

    std::vector<RecoverySource> listSources() override;
    std::optional<RecoverySource> source(const UUID& id) override;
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
    std::filesystem::path storageRoot() override;

    AppSettings loadSettings() override;
    ServiceState loadServiceState() override;
    HelperRegistrationState helperRegistrationState() override;
    HelperRegistrationState registerHelper() override;
    HelperRegistrationState unregisterHelper() override;
    HelperRegistrationState startHelper() override;
    void refreshHelperRegistrationState() override;
    ServiceState currentServiceState(HelperRegistrationState registration, double brokerWindow,
                                     double helperWindow) override;
    void setMonitoringEnabled(bool enabled) override;
    void setLaunchAtLoginEnabled(bool enabled) override;
    void openSystemSettingsLoginItems() override;

    ManualMaintenanceSummary runManualMaintenanceNow(Date now) override;
    std::int64_t processAutomaticCleanups(Date now) override;
    MaintenanceStats loadMaintenanceStats() override;
    BlobStoreScanResult scanBlobStoreNow(Date now) override;
    std::optional<HistoryCleanupSummary> runStartupMaintenance() override;

    std::optional<SnapshotRecord> snapshot(const UUID& id) override;
    std::optional<RecoveryOperation> latestOperation(const UUID& snapshotID) override;

    void appendLog(std::string_view category, HealthSeverity severity, std::string_view message,
                   const LogDetails& details) override;

  private:
    InkvaultContainer& container_;
};

}  // namespace inkvault
