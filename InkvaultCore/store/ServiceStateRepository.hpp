#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// The single service-state row (`service_state`, identifier 1), through which the helper, the
/// broker and the service control tell each other that they are alive. A missing row reads as the
/// default state and is never created here; values that cannot be read fall back to the defaults.
///
/// Each mutating operation loads, changes and saves the row inside one immediate transaction and
/// changes only its own fields, so the helper's heartbeat, the broker's heartbeat and the service
/// control's status, written by different processes, never undo each other. A given result text
/// (an empty one too) replaces the stored one; an absent one keeps it.
class ServiceStateRepository {
  public:
    explicit ServiceStateRepository(MetadataStore& store, const Clock& clock = SystemClock::shared());

    ServiceState load() const;
    /// Writes every field into row 1; does nothing when the row is missing.
    void save(const ServiceState& state) const;

    /// The helper's heartbeat: its status, pid and the current time.
    void recordHeartbeat(std::int64_t pid, AggregateMonitoringStatus aggregateStatus,
                         const std::optional<std::string>& startupResult) const;
    void updateStatus(AggregateMonitoringStatus status,
                      const std::optional<std::string>& startupResult) const;
    void updateRegistrationState(HelperRegistrationState registrationState,
                                 const std::optional<std::string>& startupResult) const;
    /// Forgets the helper's heartbeat and pid.
    void clearHeartbeat(const std::optional<std::string>& startupResult) const;
    /// Whether the helper's heartbeat is at most `maxAge` old, and no more than that ahead
    /// of the clock (`RuntimeLivenessPolicy::isHeartbeatFresh`).
    bool heartbeatIsFresh(Seconds maxAge) const;

    void recordBrokerHeartbeat(std::int64_t pid, BrokerMode mode, const std::string& instanceID,
                               const std::optional<std::string>& startupResult) const;
    /// Forgets the broker's heartbeat, pid and instance; the mode becomes `inactive`.
    void clearBrokerHeartbeat(const std::optional<std::string>& startupResult) const;
    /// `clearBrokerHeartbeat`, only while the recorded broker is the instance `instanceID` or none is
    /// recorded (one conditional update): a broker that stops never clears the heartbeat of another
    /// one, also one that records it meanwhile. Whether the row was written.
    bool clearBrokerHeartbeatIfOwned(const std::string& instanceID,
                                     const std::optional<std::string>& startupResult) const;
    /// The same test of the broker's heartbeat.
    bool brokerHeartbeatIsFresh(Seconds maxAge) const;

  private:
    template <class Change>
    void update(Change change) const;
    bool isFresh(const std::optional<Date>& heartbeatAt, Seconds maxAge) const;

    MetadataStore& store_;
    const Clock& clock_;
};

}  // namespace inkvault
