#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/service/HungRuntimeEnding.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"

namespace inkvault {

class HeldDatabaseWrites;
class WatchCoordinator;

/// What a broker does with the store and its watches: the broker lock `main`, its heartbeat and
/// the coordinator that watches the sources.
class BrokerControl {
  public:
    virtual ~BrokerControl() = default;

    /// The broker lock `main`, or none.
    virtual std::optional<BrokerLock> loadBrokerLock() = 0;
    /// Takes, refreshes or takes over (once its heartbeat is older than the broker window) the
    /// broker lock
    /// `main` for this instance; whether this instance holds it afterwards.
    virtual bool acquireOrRefreshBrokerLock(const std::string& instanceID, std::int64_t pid,
                                            const std::string& appVersion, Date now) = 0;
    /// Deletes the broker lock `main` when this instance holds it.
    virtual void releaseBrokerLockIfOwned(const std::string& instanceID) = 0;
    virtual void recordBrokerHeartbeat(std::int64_t pid, BrokerMode mode, const std::string& instanceID,
                                       const std::optional<std::string>& startupResult) = 0;
    /// While the recorded broker is the instance `instanceID`: clears the broker's heartbeat,
    /// process and instance, sets its mode to inactive and, when given, its startup result. The
    /// heartbeat of another broker stays.
    virtual void clearBrokerHeartbeat(const std::string& instanceID,
                                      const std::optional<std::string>& startupResult) = 0;
    /// A new coordinator whose stable candidates go to the staging queue, holding the storage
    /// root's broker watch lock until it stops; nothing while another process holds that lock (its
    /// broker watches). Needs no database write: a broker watches and copies also while another
    /// program holds the database.
    virtual std::shared_ptr<WatchCoordinator> makeBrokerWatchCoordinator() = 0;
    /// The process that holds the storage root's broker watch lock now; nothing when none does.
    virtual std::optional<std::int64_t> brokerWatchHolder() = 0;
    /// Beats the broker watch lock while a coordinator of this broker holds it: its sign of life,
    /// which needs no database (`InkvaultContainer::beatBrokerWatch`). Never throws.
    virtual void beatBrokerWatch() = 0;
    /// Whether another process holds the database, as this process's writes that go on meanwhile
    /// last found it (`InkvaultContainer::heldDatabaseWrites`): the lock's and the heartbeat's
    /// writes go through it, beside the watches' and the copies'.
    virtual std::shared_ptr<HeldDatabaseWrites> heldDatabaseWrites() = 0;
    /// The process that holds the database's write lock now, when another process does (a
    /// `sqlite3` session inside a transaction, a database browser with an unsaved edit); nothing
    /// when none does.
    virtual std::optional<DatabaseLockHolder> databaseHolder() = 0;
    virtual void reconcileWatches(WatchCoordinator& coordinator) = 0;
    virtual void stopWatches(WatchCoordinator& coordinator) = 0;
    /// Ends the broker `pid` when, read again right before the signal, it is alive in `liveness`
    /// (the storage root's processes) with a heartbeat older than `RuntimeHangPolicy::brokerHangWindow`;
    /// nothing when it is not (`HungRuntimeEnder::endHungBroker`). Blocks for up to twice
    /// `RuntimeHangPolicy::terminationGrace`.
    virtual std::optional<HungProcessEnding> endHungBroker(std::int64_t pid,
                                                           const ProcessLivenessProbe& liveness) = 0;
    /// Starts or goes on watching the I/O of the broker `pid`, whose stale heartbeat is not yet
    /// confirmed (`HungRuntimeEnder::watchIO`); ends nothing.
    virtual void watchBrokerIO(std::int64_t pid, const ProcessLivenessProbe& liveness) = 0;
    /// The process ends: from now on no call waits for a database another process holds (what is
    /// still written, such as the lock's release and the heartbeat's clearing, is tried without
    /// waiting), no process is ended, and the staging queue's versions in hand stay in hand for the
    /// next broker. Returns at once; cannot be undone.
    virtual void stopForTermination() = 0;
};

}  // namespace inkvault
