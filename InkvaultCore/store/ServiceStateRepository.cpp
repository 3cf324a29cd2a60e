/*
 * Reads and changes the one row that holds the state of the helper and the broker. Most mutators
 * hand a small change to `update`, which loads the row, applies the change and saves all columns
 * in one transaction. `clearBrokerHeartbeatIfOwned` instead puts its condition and its write into
 * a single statement. The freshness checks load the row anew and compare its heartbeat with the
 * injected clock.
 */
#include "InkvaultCore/store/ServiceStateRepository.hpp"

#include "InkvaultCore/store/RecordRow.hpp"

namespace inkvault {
namespace {

// Absent means "keep", so no caller can reset a stored text to NULL this way.
void replaceWhenGiven(std::optional<std::string>& stored, const std::optional<std::string>& given) {
    if (given) {
        stored = given;
    }
}

}  // namespace

// Both are kept as references and must outlive the repository.
ServiceStateRepository::ServiceStateRepository(MetadataStore& store, const Clock& clock)
    : store_(store), clock_(clock) {}

ServiceState ServiceStateRepository::load() const {
    const auto rows = store_.query(
        "SELECT\n"
        "    aggregate_status,\n"
        "    helper_registration_state,\n"
        "    last_heartbeat_at,\n"
        "    last_startup_result,\n"
        "    helper_pid,\n"
        "    broker_last_heartbeat_at,\n"
        "    broker_startup_result,\n"
        "    broker_pid,\n"
        "    broker_instance_id,\n"
        "    broker_mode\n"
        "FROM service_state\n"
        "WHERE id = 1\n"
        "LIMIT 1;");
    // With no row, `update` still applies its change to these defaults, but the save that follows
    // matches nothing, so the change is lost without an error.
    if (rows.empty()) {
        return ServiceState{};
    }
    return decodeRowOr(rows.front(), ServiceState{});
}

// Overwrites all ten columns, so a state loaded earlier and saved outside `update` can undo what
// another process wrote in between. The placeholders are filled by position: `bindingsOf` must
// give its values in the order of the SET list.
void ServiceStateRepository::save(const ServiceState& state) const {
    store_.execute(
        "UPDATE service_state\n"
        "SET aggregate_status = ?,\n"
        "    helper_registration_state = ?,\n"
        "    last_heartbeat_at = ?,\n"
        "    last_startup_result = ?,\n"
        "    helper_pid = ?,\n"
        "    broker_last_heartbeat_at = ?,\n"
        "    broker_startup_result = ?,\n"
        "    broker_pid = ?,\n"
        "    broker_instance_id = ?,\n"
        "    broker_mode = ?\n"
        "WHERE id = 1;",
        bindingsOf(state));
}

template <class Change>
void ServiceStateRepository::update(Change change) const {
    // An immediate transaction takes SQLite's write lock before the load, so no other process can
    // write between the load and the save.
    store_.withImmediateTransaction([&] {
        auto state = load();
        change(state);
        save(state);
    });
}

void ServiceStateRepository::recordHeartbeat(std::int64_t pid, AggregateMonitoringStatus aggregateStatus,
                                             const std::optional<std::string>& startupResult) const {
    update([&](ServiceState& state) {
        state.aggregateStatus = aggregateStatus;
        // The clock is read inside the transaction, so time spent waiting for the lock does not
        // age the heartbeat.
        state.lastHeartbeatAt = clock_.now();
        state.helperPID = pid;
        replaceWhenGiven(state.lastStartupResult, startupResult);
    });
}

// Leaves the heartbeat alone, so a new status does not make the helper look alive.
void ServiceStateRepository::updateStatus(AggregateMonitoringStatus status,
                                          const std::optional<std::string>& startupResult) const {
    update([&](ServiceState& state) {
        state.aggregateStatus = status;
        replaceWhenGiven(state.lastStartupResult, startupResult);
    });
}

void ServiceStateRepository::updateRegistrationState(HelperRegistrationState registrationState,
                                                     const std::optional<std::string>& startupResult) const {
    update([&](ServiceState& state) {
        state.helperRegistrationState = registrationState;
        replaceWhenGiven(state.lastStartupResult, startupResult);
    });
}

// The aggregate status and the registration state stay as last recorded.
void ServiceStateRepository::clearHeartbeat(const std::optional<std::string>& startupResult) const {
    update([&](ServiceState& state) {
        state.lastHeartbeatAt = std::nullopt;
        state.helperPID = std::nullopt;
        replaceWhenGiven(state.lastStartupResult, startupResult);
    });
}

// Takes the row over whichever instance was recorded before; `clearBrokerHeartbeatIfOwned` later
// compares against the identifier stored here.
void ServiceStateRepository::recordBrokerHeartbeat(std::int64_t pid, BrokerMode mode,
                                                   const std::string& instanceID,
                                                   const std::optional<std::string>& startupResult) const {
    update([&](ServiceState& state) {
        state.brokerLastHeartbeatAt = clock_.now();
        state.brokerPID = pid;
        state.brokerMode = mode;
        state.brokerInstanceID = instanceID;
        replaceWhenGiven(state.brokerStartupResult, startupResult);
    });
}

// Clears without looking at the recorded instance, so it also forgets a broker other than the
// caller's.
void ServiceStateRepository::clearBrokerHeartbeat(const std::optional<std::string>& startupResult) const {
    update([&](ServiceState& state) {
        state.brokerLastHeartbeatAt = std::nullopt;
        state.brokerPID = std::nullopt;
        state.brokerInstanceID = std::nullopt;
        state.brokerMode = BrokerMode::inactive;
        replaceWhenGiven(state.brokerStartupResult, startupResult);
    });
}

bool ServiceStateRepository::clearBrokerHeartbeatIfOwned(
    const std::string& instanceID, const std::optional<std::string>& startupResult) const {
    // Starts as NULL, which makes the COALESCE below keep the stored result when none is given.
    SQLiteValue result;
    if (startupResult) {
        result = SQLiteValue(*startupResult);
    }
    // If "B" is recorded, a call with "A" matches no row and returns false; if "A" is recorded,
    // the row is cleared. The IS NULL test is needed because comparing NULL with `=` is never
    // true. RETURNING yields a row only when the update matched.
    const auto cleared = store_.query(
        "UPDATE service_state\n"
        "SET broker_last_heartbeat_at = NULL,\n"
        "    broker_pid = NULL,\n"
        "    broker_instance_id = NULL,\n"
        "    broker_mode = ?,\n"
        "    broker_startup_result = COALESCE(?, broker_startup_result)\n"
        "WHERE id = 1 AND (broker_instance_id = ? OR broker_instance_id IS NULL)\n"
        "RETURNING id;",
        {SQLiteValue(rawValue(BrokerMode::inactive)), std::move(result), SQLiteValue(instanceID)});
    return !cleared.empty();
}

bool ServiceStateRepository::isFresh(const std::optional<Date>& heartbeatAt, Seconds maxAge) const {
    if (!heartbeatAt) {
        return false;
    }
    return RuntimeLivenessPolicy::isHeartbeatFresh(*heartbeatAt, clock_.now(), maxAge);
}

bool ServiceStateRepository::heartbeatIsFresh(Seconds maxAge) const {
    // The loaded state is a temporary that lives until the call returns, so passing its member by
    // reference is valid.
    return isFresh(load().lastHeartbeatAt, maxAge);
}

bool ServiceStateRepository::brokerHeartbeatIsFresh(Seconds maxAge) const {
    return isFresh(load().brokerLastHeartbeatAt, maxAge);
}

}  // namespace inkvault
