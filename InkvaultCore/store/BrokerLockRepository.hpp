#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "platform/Date.hpp"

namespace inkvault {

/// The broker lock (`broker_lock`): whichever instance holds the row and keeps refreshing it is the
/// broker; a lock whose heartbeat is older than the stale threshold may be taken over. Instance
/// identifiers are compared as exact text. Every caller passes `BrokerLock::mainLockID`.
class BrokerLockRepository {
  public:
    explicit BrokerLockRepository(MetadataStore& store);

    /// The lock row; nothing when there is none or it cannot be read.
    std::optional<BrokerLock> load(std::string_view lockID) const;

    /// Takes the lock, refreshes it (keeping its acquisition time) or takes over a stale one, inside
    /// one immediate transaction; false, writing nothing, while another instance's heartbeat is
    /// fresh: at most `staleThreshold` before `now` and no more than that after it (a
    /// heartbeat further ahead was written before the clock was set back and is stale,
    /// `RuntimeLivenessPolicy::isHeartbeatFresh`). A row that cannot be read counts as no lock. A row
    /// of the instance `takeOverFrom` (one whose process has ended, or can never run again, as the
    /// caller judged it) is taken over however fresh its heartbeat; a row of another instance written
    /// meanwhile is judged as above.
    bool acquireOrRefresh(std::string_view instanceID, std::int64_t pid, std::string_view appVersion,
                          Date now, Seconds staleThreshold, std::string_view lockID,
                          std::optional<std::string_view> takeOverFrom = std::nullopt) const;

    /// Whether the row names this instance, however old its heartbeat.
    bool ownsLock(std::string_view instanceID, std::string_view lockID) const;

    /// Removes the row only when it names this instance.
    void releaseIfOwned(std::string_view instanceID, std::string_view lockID) const;

  private:
    MetadataStore& store_;
};

}  // namespace inkvault
