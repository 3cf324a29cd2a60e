#include "InkvaultApp/cli/CLIRecords.hpp"

#include "InkvaultApp/cli/CLIProcessInventory.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/ProcessTable.hpp"

namespace inkvault {

CLIHealthEventRecord CLIHealthEventRecord::fromHealthEvent(const HealthEvent& event) {
    return CLIHealthEventRecord{event.id,        event.sourceID,
                                event.eventType, std::string(rawValue(event.severity)),
                                event.message,   event.createdAt};
}

CLIServiceStateRecord CLIServiceStateRecord::fromServiceState(const ServiceState& state, const Clock& clock) {
    CLIServiceStateRecord record;
    record.aggregateStatus = std::string(rawValue(state.aggregateStatus));
    record.helperRegistrationState = std::string(rawValue(state.helperRegistrationState));
    record.brokerMode = std::string(rawValue(state.brokerMode));
    record.lastHeartbeatAt = state.lastHeartbeatAt;
    record.lastHeartbeatAgeSeconds = heartbeatAgeSeconds(state.lastHeartbeatAt, clock);
    record.lastStartupResult = state.lastStartupResult;
    record.helperPID = state.helperPID;
    record.helperProcessAlive = state.helperPID.has_value() && isProcessAlive(*state.helperPID);
    record.brokerLastHeartbeatAt = state.brokerLastHeartbeatAt;
    record.brokerHeartbeatAgeSeconds = heartbeatAgeSeconds(state.brokerLastHeartbeatAt, clock);
    record.brokerStartupResult = state.brokerStartupResult;
    record.brokerPID = state.brokerPID;
    record.brokerProcessAlive = state.brokerPID.has_value() && isProcessAlive(*state.brokerPID);
    record.brokerInstanceID = state.brokerInstanceID;
    return record;
}

}  // namespace inkvault
