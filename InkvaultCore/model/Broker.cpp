/*
 * Supplies the broker mode labels and decides whether a hidden broker should be launched. The
 * decision depends only on the arguments and the two stored intervals, so the caller has to keep
 * the missing-since and last-attempt times between calls.
 */
#include "InkvaultCore/model/Broker.hpp"

namespace inkvault {

std::string_view displayName(BrokerMode mode) {
    switch (mode) {
        case BrokerMode::inactive:
            return "Inactive";
        case BrokerMode::hidden:
            return "Hidden";
        case BrokerMode::foreground:
            return "Foreground";
    }
    return {};
}

HiddenBrokerLaunchDecision HiddenBrokerLaunchPolicy::evaluate(
    bool monitoringEnabled, bool brokerHeartbeatFresh, [[maybe_unused]] bool brokerPIDAlive,
    bool foregroundAppRunning, bool applicationRuns, std::optional<Date> missingBrokerSince,
    std::optional<Date> lastLaunchAttemptAt, Date now) const {
    using Reason = HiddenBrokerLaunchSuppressionReason;
    // The order of the tests fixes which reason is reported when several apply.
    if (!monitoringEnabled) {
        return HiddenBrokerLaunchDecision::suppress(Reason::monitoringDisabled);
    }
    if (brokerHeartbeatFresh) {
        return HiddenBrokerLaunchDecision::suppress(Reason::brokerHeartbeatFresh);
    }
    if (foregroundAppRunning) {
        return HiddenBrokerLaunchDecision::suppress(Reason::foregroundAppRunning);
    }
    // An absent start gives 0 seconds, which is within any positive grace.
    const Seconds missingFor(now - missingBrokerSince.value_or(now));
    // With a grace of 10 s, 9 s missing suppresses and exactly 10 s goes on to the cooldown test.
    if (applicationRuns && !(missingFor >= startupGraceInterval_)) {
        return HiddenBrokerLaunchDecision::suppress(Reason::withinStartupGrace);
    }
    if (!lastLaunchAttemptAt) {
        return HiddenBrokerLaunchDecision::launch();
    }
    // An attempt time later than `now` gives a negative span, which also counts as cooling down
    // for any non-negative cooldown.
    if (Seconds(now - *lastLaunchAttemptAt) < retryCooldownInterval_) {
        return HiddenBrokerLaunchDecision::suppress(Reason::launchCooldownActive);
    }
    return HiddenBrokerLaunchDecision::launch();
}

}  // namespace inkvault
