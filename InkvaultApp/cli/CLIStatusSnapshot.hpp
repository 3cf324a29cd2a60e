#pragma once

#include <optional>

#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "platform/ApplicationBundle.hpp"

namespace inkvault {

/// The service state of the run's storage root read at one moment, the one rule by which `status
/// get`, `helper status`, `admin service-state` and `doctor run` judge it, so that read at the same
/// moment they never disagree.
struct CLIServiceReading {
    /// The helper's login-item state, live.
    HelperRegistrationState registration = HelperRegistrationState::notRegistered;
    /// The stored row, with `registration` in place of the stored state.
    ServiceState stored;
    std::optional<BrokerLock> brokerLock;
    /// The process inventory over `stored` and `brokerLock`, with the broker that waits for another
    /// program's hold of the database (`CLIForegroundStatus::brokerWaitingForDatabase`).
    CLIForegroundStatus processes;
    /// The helper that runs and waits for the database: for another program's hold
    /// (`helperWaitingForHold`), else because it could not open it (`helperWaitingForStore` with
    /// `helperStoreWaitReason`).
    std::optional<CLIHelperStoreWait> helperWaitingForDatabase;
    /// The roles whose processes run while another program's hold keeps their heartbeats waiting:
    /// the broker of `processes.brokerWaitingForDatabase`, the helper that waits for the hold.
    RolesCountedPresent countedPresent;
    /// `stored` with the aggregate status evaluated now for the heartbeat windows, each role of
    /// `countedPresent` judged as present (`HealthMonitor::currentServiceState`).
    ServiceState evaluated;
};

/// Reads the service state of the run's root: the registration, the stored row evaluated, the
/// broker lock, the processes and the holder of the database (confirmed once, and both roles judged
/// against that one hold), and the row evaluated again with the roles counted present when any is
/// and the status the heartbeats give is "uncertain". Only reads; the store's errors pass through.
CLIServiceReading readServiceState(const CLIRunContext& context);

/// `status get`: settings, the service state, the process inventory and the helper that waits for
/// the database as `readServiceState` reads them (a broker or a helper that waits for another
/// program's hold counts as present in the aggregate status), sources, histories, the newest snapshot and
/// capture attempt, the 15 newest events, the cleanup summary, the last account of the versions the broker
/// passed over for room
/// (`PassedOverVersionsRecord`) and the paths. Only reads. Every read runs; when several fail, the
/// service state's error wins, then the reads' in the order settings, sources, histories, snapshot,
/// attempt, events, cleanup, passed-over versions.
CLIStatusGetResult buildStatusSnapshot(const CLIRunContext& context, const ApplicationBundle& bundle);

/// Why the helper cannot open the database although this run could, as far as this run sees it: the
/// process that holds its write lock now (`databaseBusyLockHolder`), and the room its file system has.
std::string helperStoreWaitReason(const CLIRunEnvironment& environment);

/// The helper that runs and waits for the database of `environment`'s root (`helperWaitingForStore`)
/// while this run cannot open it either: `error` says why.
std::optional<CLIHelperStoreWait> helperWaitingForUnavailableStore(const CLIRunEnvironment& environment,
                                                                   const std::string& error);

/// `helper status`: the live registration state and the service state evaluated with it
/// (`readServiceState`).
CLIHelperStatusResult buildHelperStatus(const CLIRunContext& context);

}  // namespace inkvault
