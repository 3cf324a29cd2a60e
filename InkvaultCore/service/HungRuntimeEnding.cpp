#include "InkvaultCore/service/HungRuntimeEnding.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <sys/types.h>

#include "InkvaultCore/model/Broker.hpp"
#include "InkvaultCore/model/ServiceState.hpp"
#include "InkvaultCore/store/BrokerLockRepository.hpp"
#include "InkvaultCore/store/HealthEventRepository.hpp"
#include "InkvaultCore/store/ServiceStateRepository.hpp"

namespace inkvault {
namespace {

bool isStale(Date heartbeatAt, Date now, std::chrono::seconds window) {
    return !RuntimeLivenessPolicy::isHeartbeatFresh(heartbeatAt, now, window);
}

bool isProcessIdentifier(std::int64_t pid) {
    return pid >= 1 && pid <= std::numeric_limits<pid_t>::max();
}

/// The age in whole seconds, rounded: a time read back from the database may differ from the one
/// written in its last digits.
std::string wholeSeconds(Seconds age) {
    return std::to_string(std::llround(std::abs(age.count())));
}

}  // namespace

struct HungRuntimeEnder::BrokerRecord {
    /// The instance the service state records for this pid, when it records it.
    std::optional<std::string> stateInstanceID;
    /// The instance of the lock row, when the row names this pid.
    std::optional<std::string> lockInstanceID;
    Seconds heartbeatAge{0};
};

HungRuntimeEnder::HungRuntimeEnder(MetadataStore& store, std::shared_ptr<RuntimeDiagnosticsLogger> logger,
                                   const ProcessLivenessProbe& liveness, const Clock& clock,
                                   std::chrono::milliseconds grace)
    : store_(store), logger_(std::move(logger)), liveness_(liveness), clock_(clock), grace_(grace) {}

std::optional<HungRuntimeEnder::BrokerRecord> HungRuntimeEnder::hungBroker(std::int64_t pid) const {
    const Date now = clock_.now();
    const auto window = RuntimeHangPolicy::brokerHangWindow;
    const ServiceState state = ServiceStateRepository(store_, clock_).load();
    const auto lock = BrokerLockRepository(store_).load(BrokerLock::mainLockID);
    BrokerRecord record;
    std::optional<Date> newestHeartbeat;
    if (state.brokerPID == pid && state.brokerLastHeartbeatAt) {
        if (!isStale(*state.brokerLastHeartbeatAt, now, window) ||
            !liveness_.isRecordedProcessAlive(pid, state.brokerLastHeartbeatAt)) {
            return std::nullopt;
        }
        record.stateInstanceID = state.brokerInstanceID;
        newestHeartbeat = state.brokerLastHeartbeatAt;
    }
    if (lock && lock->brokerPID == pid) {
        // A command-line run holds the lock for one piece of work and records no heartbeat.
        if (lock->brokerInstanceID.starts_with("cli-") || !isStale(lock->heartbeatAt, now, window) ||
            !liveness_.isRecordedProcessAlive(pid, lock->acquiredAt)) {
            return std::nullopt;
        }
        record.lockInstanceID = lock->brokerInstanceID;
        newestHeartbeat = std::max(newestHeartbeat.value_or(lock->heartbeatAt), lock->heartbeatAt);
    }
    if (!newestHeartbeat) {
        return std::nullopt;  // neither names it (any more)
    }
    record.heartbeatAge = Seconds(now - *newestHeartbeat);
    return record;
}

std::optional<Seconds> HungRuntimeEnder::hungHelperAge(std::int64_t pid) const {
    const Date now = clock_.now();
    const ServiceState state = ServiceStateRepository(store_, clock_).load();
    if (state.helperPID != pid || !state.lastHeartbeatAt ||
        !isStale(*state.lastHeartbeatAt, now, RuntimeHangPolicy::helperHangWindow) ||
        !liveness_.isRecordedProcessAlive(pid, state.lastHeartbeatAt)) {
        return std::nullopt;
    }
    return Seconds(now - *state.lastHeartbeatAt);
}

std::optional<HungProcessEnding> HungRuntimeEnder::endIfHung(
    RuntimeRole role, std::int64_t pid, const std::function<std::optional<Seconds>()>& hungAge,
    const std::function<void()>& clearRecord) {
    if (!isProcessIdentifier(pid)) {
        return std::nullopt;
    }
    std::optional<Seconds> age;
    const auto outcome = endProcess(
        static_cast<pid_t>(pid),
        [&] {
            age = hungAge();
            return age.has_value();
        },
        [&] { return liveness_.isAlive(pid); }, grace_);
    if (outcome == ProcessEndingOutcome::notSignalled) {
        return std::nullopt;
    }
    const HungProcessEnding ending{role, pid, *age, outcome};
    if (ending.ended()) {
        clearRecord();
    }
    report(ending);
    return ending;
}

std::optional<HungProcessEnding> HungRuntimeEnder::endHungBroker(std::int64_t pid) {
    std::optional<BrokerRecord> record;
    return endIfHung(
        RuntimeRole::broker, pid,
        [&]() -> std::optional<Seconds> {
            record = hungBroker(pid);
            return record ? std::optional(record->heartbeatAge) : std::nullopt;
        },
        [&] {
            // The broker's own stop may have cleared its heartbeat already; the text then still says
            // what happened, and a broker that recorded meanwhile keeps its heartbeat.
            if (record->stateInstanceID) {
                (void)ServiceStateRepository(store_, clock_)
                    .clearBrokerHeartbeatIfOwned(*record->stateInstanceID, std::string(brokerEndedResult));
            }
            if (record->lockInstanceID) {
                BrokerLockRepository(store_).releaseIfOwned(*record->lockInstanceID, BrokerLock::mainLockID);
            }
        });
}

std::optional<HungProcessEnding> HungRuntimeEnder::endHungHelper(std::int64_t pid) {
    return endIfHung(
        RuntimeRole::helper, pid, [&] { return hungHelperAge(pid); },
        [&] {
            const ServiceStateRepository serviceState(store_, clock_);
            store_.withImmediateTransaction([&] {
                // Unless another helper has recorded its heartbeat meanwhile.
                const auto recorded = serviceState.load().helperPID;
                if (!recorded || *recorded == pid) {
                    serviceState.clearHeartbeat(std::string(helperEndedResult));
                }
            });
        });
}

void HungRuntimeEnder::report(const HungProcessEnding& ending) const {
    const bool broker = ending.role == RuntimeRole::broker;
    std::string message = (broker ? "The broker (pid " : "Quillstash Monitor (pid ") +
                          std::to_string(ending.pid) + ") stopped responding: its heartbeat was " +
                          wholeSeconds(ending.heartbeatAge) + " s old while its process ran. ";
    switch (ending.outcome) {
        case ProcessEndingOutcome::terminated:
            message += "It was ended, and another one is started.";
            break;
        case ProcessEndingOutcome::killed:
            message += "It did not end when asked and was killed; another one is started.";
            break;
        case ProcessEndingOutcome::stillRunning:
        case ProcessEndingOutcome::notSignalled:
            message += "It could not be ended.";
            break;
    }
    HealthEventRepository(store_, logger_)
        .append(HealthEvent{
            .id = UUID::random(),
            .sourceID = std::nullopt,
            .eventType = broker ? "broker_replaced" : "helper_replaced",
            .severity = ending.ended() ? HealthSeverity::warning : HealthSeverity::error,
            .message = std::move(message),
            .createdAt = clock_.now(),
        });
}

}  // namespace inkvault
