/*
 * Keeps broker ownership in a database row that names an instance and its last heartbeat. An
 * instance calls `acquireOrRefresh` repeatedly to gain and hold the row, can check it with
 * `ownsLock`, and gives it up with `releaseIfOwned`. Ownership goes by the instance identifier;
 * the process number is stored but not compared.
 */
#include "InkvaultCore/store/BrokerLockRepository.hpp"

#include <string>

#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/store/RecordRow.hpp"
#include "InkvaultCore/store/RepositorySupport.hpp"

namespace inkvault {

BrokerLockRepository::BrokerLockRepository(MetadataStore& store) : store_(store) {}

std::optional<BrokerLock> BrokerLockRepository::load(std::string_view lockID) const {
    return decodeFirstRow<BrokerLock>(
        store_.query("SELECT *\n"
                     "FROM broker_lock\n"
                     "WHERE lock_id = ?\n"
                     "LIMIT 1;",
                     {SQLiteValue(lockID)}));
}

bool BrokerLockRepository::acquireOrRefresh(std::string_view instanceID, std::int64_t pid,
                                            std::string_view appVersion, Date now, Seconds staleThreshold,
                                            std::string_view lockID,
                                            std::optional<std::string_view> takeOverFrom) const {
    // Judging the old row and writing the new one share a transaction, so two instances cannot
    // both find the same lock stale and both take it.
    return store_.withImmediateTransaction([&] {
        const auto existing = load(lockID);
        const bool sameInstance = existing && existing->brokerInstanceID == instanceID;
        // Without `takeOverFrom` the third comparison is true and freshness decides. With a
        // threshold of 30 seconds, another instance's heartbeat 30 seconds old refuses the lock,
        // and one 31 seconds old lets it be taken.
        if (existing && !sameInstance && existing->brokerInstanceID != takeOverFrom &&
            RuntimeLivenessPolicy::isHeartbeatFresh(existing->heartbeatAt, now, staleThreshold)) {
            return false;
        }
        const BrokerLock lock{
            .lockID = std::string(lockID),
            .brokerPID = pid,
            .brokerInstanceID = std::string(instanceID),
            .acquiredAt = sameInstance ? existing->acquiredAt : now,
            .heartbeatAt = now,
            .appVersion = std::string(appVersion),
        };
        // One statement serves first acquisition, refresh and takeover; the replacing relies on
        // `lock_id` being unique in the table.
        store_.execute(
            "INSERT OR REPLACE INTO broker_lock (\n"
            "    lock_id,\n"
            "    broker_pid,\n"
            "    broker_instance_id,\n"
            "    acquired_at,\n"
            "    heartbeat_at,\n"
            "    app_version\n"
            ") VALUES (?, ?, ?, ?, ?, ?);",
            bindingsOf(lock));
        return true;
    });
}

bool BrokerLockRepository::ownsLock(std::string_view instanceID, std::string_view lockID) const {
    // The answer holds for the moment of the read; another instance may take over a stale lock
    // right after it.
    const auto lock = load(lockID);
    return lock && lock->brokerInstanceID == instanceID;
}

void BrokerLockRepository::releaseIfOwned(std::string_view instanceID, std::string_view lockID) const {
    // The owner is tested within the DELETE itself, so a lock that another instance has taken over
    // meanwhile is left alone.
    store_.execute(
        "DELETE FROM broker_lock\n"
        "WHERE lock_id = ? AND broker_instance_id = ?;",
        {SQLiteValue(lockID), SQLiteValue(instanceID)});
}

}  // namespace inkvault
