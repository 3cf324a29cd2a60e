#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/seam/BrokerControl.hpp"
#include "InkvaultApp/seam/EventLog.hpp"
#include "InkvaultApp/seam/HistoryArchive.hpp"
#include "InkvaultApp/seam/MaintenanceWork.hpp"
#include "InkvaultApp/seam/RecoveryWork.hpp"
#include "InkvaultApp/seam/ServiceControl.hpp"
#include "InkvaultApp/seam/SettingsStore.hpp"
#include "InkvaultApp/seam/SourceCatalog.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

class ContainerCore;
class DesktopWorkspace;

/// What one command-line run reaches outside the core: its storage paths, the wall clock, this
/// process and the process table. The clock, the process table and the pid are this process's
/// unless a test gives its own; the process scope is that of the storage root over the table.
class CLIRunEnvironment {
  public:
    explicit CLIRunEnvironment(StoragePaths storagePaths,
                               const ProcessTable& processTable = ProcessTable::system(),
                               const Clock& clock = SystemClock::shared(),
                               std::optional<std::int64_t> currentPID = std::nullopt);
    ~CLIRunEnvironment();

    const StoragePaths& storagePaths() const { return storagePaths_; }
    const Clock& clock() const { return clock_; }
    std::int64_t currentPID() const { return currentPID_; }
    const ProcessTable& processTable() const { return processTable_; }
    /// The processes of the table that are the system's own: this user's processes that serve the
    /// run's storage root. Whether the helper, a broker or a window runs is asked of these only.
    const ProcessScope& processScope() const { return processScope_; }
    /// Liveness of recorded processes, those of `processScope()` only.
    const ProcessLivenessProbe& processLiveness() const { return processLiveness_; }
    /// The handlers' desktop, over the same scope.
    const DesktopWorkspace& workspace() const { return *workspace_; }

  private:
    const StoragePaths storagePaths_;
    const ProcessTable& processTable_;
    const Clock& clock_;
    const std::int64_t currentPID_;
    const StorageRootProcessScope processScope_;
    const ScopedProcessLivenessProbe processLiveness_;
    const std::unique_ptr<const DesktopWorkspace> workspace_;
};

/// What the command handlers work with for one run: the parts of the seam to the core, each
/// operation blocking until it is done and throwing what the core throws (database errors
/// unchanged), and the run's environment outside the core. Everything it refers to lives as long
/// as the run.
struct CLIRunContext {
    SourceCatalog& sources;
    HistoryArchive& histories;
    RecoveryWork& recovery;
    ServiceControl& service;
    BrokerControl& broker;
    MaintenanceWork& maintenance;
    SettingsStore& settings;
    EventLog& events;
    const CLIRunEnvironment& environment;

    /// Every part from the one object that implements them all.
    static CLIRunContext over(ContainerCore& core, const CLIRunEnvironment& environment);

    /// What the source, service-control, maintenance and reveal handlers reach outside the store:
    /// the run's desktop, the file system, time, the terminal, the foreground guard (over the
    /// stored service state and the run's processes) and the environment. It refers to this
    /// context's parts, so it lives no longer than they do.
    CLIHandlerEnvironment handlerEnvironment() const;

    /// The foreground guard: refuses a state-changing command while another instance of the
    /// application runs with the regular or accessory activation policy (not this process, not the
    /// recorded hidden broker): "busy_foreground_app" with the lowest such pid. Reads the stored
    /// service state; writes nothing.
    void ensureNoForegroundApp(std::string_view command) const;
};

}  // namespace inkvault
