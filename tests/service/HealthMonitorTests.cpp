/*
 * Tests how the monitoring status is derived from the settings, the recovery sources and the
 * heartbeats of broker and helper. Two tests pass values straight to the evaluation and store none
 * of them; the others plant a state in a store and let the monitor read it, with or without saving
 * the result. The fixture gives the monitor and the test one store and one clock, so a heartbeat's
 * age is set by dating it relative to that clock or by advancing the clock. Settings and sources
 * are judged first, and the heartbeats matter only if those leave the question open.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/service/HealthMonitor.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;

// The limits come from the policy, so rows written relative to them stay right when the policy
// changes. Rows with plain ages such as 60 or 76 s do not follow it.
constexpr Seconds brokerLimit = RuntimeLivenessPolicy::brokerHeartbeatFreshnessWindow;
constexpr Seconds helperLimit = RuntimeLivenessPolicy::helperHeartbeatFreshnessWindow;
/// The limits as the heartbeat ages of the tables.
constexpr double brokerLimitAge = brokerLimit.count();
constexpr double helperLimitAge = helperLimit.count();

// Builds a source in memory without storing it. The defaults, enabled and unconfirmed, are enough
// for a custom folder to count but not for a suggested Word folder.
RecoverySource source(RecoverySourceType type, RecoverySourceStatus status, bool enabled = true,
                      bool confirmed = false) {
    RecoverySource source;
    // Sources in one row share the same path, so the random id is what tells them apart.
    source.id = UUID::random();
    source.displayPath = "/home/someone/Recovery";
    source.sourceType = type;
    source.status = status;
    source.enabled = enabled;
    source.isUserConfirmedDefault = confirmed;
    return source;
}

struct HealthMonitorFixture : RepositoryFixture {
    // These repositories use the fixture's own store and clock. With another clock, the ages the
    // tests plant would not be the ages the monitor judges.
    HealthMonitor monitor{AppSettingsRepository(store(), clock), RecoverySourceRepository(store(), clock),
                          ServiceStateRepository(store(), clock), clock};

    /// Monitoring on, one confirmed folder and a fresh foreground broker heartbeat (pid 10) stored.
    ServiceStateRepository monitorOneFolderWithAForegroundBroker() {
        AppSettingsRepository(store(), clock).setMonitoringEnabled(true);
        RecoverySourceRepository(store(), clock)
            .createSource("/home/someone/Recovery", std::nullopt, RecoverySourceType::customFolder, true);
        ServiceStateRepository states(store(), clock);
        // No helper heartbeat is stored: in foreground mode the broker's alone is enough for
        // monitoring.
        states.recordBrokerHeartbeat(10, BrokerMode::foreground, "instance", std::nullopt);
        return states;
    }

    /// A time `age` seconds before the clock's time.
    Date ago(double age) const { return Date(clock.now().timeIntervalSince1970() - age); }
};

// Builds a state from ages in seconds. An age of 0 is a heartbeat made now, a negative one lies
// ahead of the clock, and no age leaves the heartbeat unset.
ServiceState heartbeats(const HealthMonitorFixture& f, BrokerMode mode, std::optional<double> brokerAge,
                        std::optional<double> helperAge) {
    ServiceState state;
    state.brokerMode = mode;
    if (brokerAge) {
        state.brokerLastHeartbeatAt = f.ago(*brokerAge);
    }
    if (helperAge) {
        state.lastHeartbeatAt = f.ago(*helperAge);
    }
    return state;
}

// A source counts if it is enabled and is a custom folder, the fixed Excel folder or a confirmed
// suggestion. With monitoring off or no counted source the status is paused. If a counted source
// is ready or processing, or all of them are paused, the heartbeats decide; otherwise attention is
// needed. So paused with paused goes on to the heartbeats, while paused with invalid does not.
TEST(HealthMonitorTest, SettingsAndSourcesComeBeforeTheHeartbeats) {
    using A = AggregateMonitoringStatus;
    using S = RecoverySourceStatus;
    using T = RecoverySourceType;
    const auto custom = [](S status) { return source(T::customFolder, status); };
    struct Case {
        const char* name;
        bool monitoringEnabled;
        std::vector<RecoverySource> sources;
        A expected;
    };
    const std::vector<Case> cases{
        {"monitoring off", false, {custom(S::ready)}, A::paused},
        {"no source", true, {}, A::paused},
        {"only an unconfirmed suggestion", true, {source(T::wordAutoRecoverySuggested, S::ready)}, A::paused},
        {"only a disabled folder", true, {source(T::customFolder, S::ready, false)}, A::paused},
        {"a confirmed suggestion counts",
         true,
         {source(T::wordAutoRecoverySuggested, S::ready, true, true)},
         A::monitoring},
        {"a fixed Excel folder counts",
         true,
         {source(T::excelAutoRecoveryFixed, S::needsPermission)},
         A::needsAttention},
        {"every counted source failing",
         true,
         {custom(S::invalid), custom(S::needsAttention)},
         A::needsAttention},
        {"an uncounted failing source is ignored",
         true,
         {custom(S::ready), source(T::wordAutoRecoverySuggested, S::needsPermission)},
         A::monitoring},
        {"one ready source lets the heartbeats decide",
         true,
         {custom(S::ready), custom(S::needsPermission)},
         A::monitoring},
        {"one processing source lets the heartbeats decide",
         true,
         {custom(S::processing), custom(S::invalid)},
         A::monitoring},
        {"all paused lets the heartbeats decide",
         true,
         {custom(S::paused), custom(S::paused)},
         A::monitoring},
        {"paused and invalid", true, {custom(S::paused), custom(S::invalid)}, A::needsAttention},
    };
    HealthMonitorFixture f;
    // This state alone gives monitoring, so a row with any other result got it from the settings
    // or the sources.
    const ServiceState fresh = heartbeats(f, BrokerMode::foreground, 0, std::nullopt);
    for (const Case& c : cases) {
        AppSettings settings;
        settings.monitoringEnabled = c.monitoringEnabled;
        EXPECT_EQ(f.monitor.evaluateStatus(settings, c.sources, fresh, brokerLimit, helperLimit), c.expected)
            << c.name;
    }
}

// The limit itself is still fresh, and the distance counts in both directions: a heartbeat exactly
// the limit ahead of the clock passes, and one half a second further does not. Foreground mode
// looks at the broker alone, while hidden mode needs both heartbeats to be fresh.
TEST(HealthMonitorTest, HeartbeatsAreStaleOnlyPastTheirLimitEitherWay) {
    using A = AggregateMonitoringStatus;
    struct Case {
        const char* name;
        BrokerMode mode;
        std::optional<double> brokerAge;
        std::optional<double> helperAge;
        A expected;
    };
    const std::vector<Case> cases{
        {"foreground: broker exactly at the limit", BrokerMode::foreground, brokerLimitAge, std::nullopt,
         A::monitoring},
        {"foreground: broker just past the limit", BrokerMode::foreground, brokerLimitAge + 0.5, 0,
         A::uncertain},
        {"foreground: no broker heartbeat", BrokerMode::foreground, std::nullopt, 0, A::uncertain},
        {"foreground: broker heartbeat ahead of the clock by the limit", BrokerMode::foreground,
         -brokerLimitAge, std::nullopt, A::monitoring},
        {"foreground: broker heartbeat further ahead (the clock was set back)", BrokerMode::foreground,
         -brokerLimitAge - 0.5, std::nullopt, A::uncertain},
        {"hidden: helper heartbeat further ahead than its limit", BrokerMode::hidden, 1, -helperLimitAge - 1,
         A::uncertain},
        {"hidden: both at their limits", BrokerMode::hidden, brokerLimitAge, helperLimitAge, A::monitoring},
        {"hidden: helper 76 s old", BrokerMode::hidden, 1, 76, A::uncertain},
        {"hidden: no helper heartbeat", BrokerMode::hidden, 1, std::nullopt, A::uncertain},
        {"inactive: no broker heartbeat", BrokerMode::inactive, std::nullopt, 1, A::uncertain},
        {"inactive: broker past its limit", BrokerMode::inactive, brokerLimitAge + 1, 1, A::uncertain},
        {"inactive: both fresh", BrokerMode::inactive, 1, 1, A::monitoring},
    };
    HealthMonitorFixture f;
    AppSettings settings;
    settings.monitoringEnabled = true;
    // One ready folder with monitoring on gets past the earlier checks, so the heartbeats decide
    // the result of each row.
    const std::vector<RecoverySource> sources{
        source(RecoverySourceType::customFolder, RecoverySourceStatus::ready)};
    for (const Case& c : cases) {
        EXPECT_EQ(f.monitor.evaluateStatus(settings, sources, heartbeats(f, c.mode, c.brokerAge, c.helperAge),
                                           brokerLimit, helperLimit),
                  c.expected)
            << c.name;
    }
}

TEST(HealthMonitorTest, RefreshStoresTheStatusOfTheStoredValues) {
    HealthMonitorFixture f;
    const ServiceStateRepository states = f.monitorOneFolderWithAForegroundBroker();
    // Plants a value that has no part in the status, to show below that a refresh keeps the other
    // stored fields.
    states.updateRegistrationState(HelperRegistrationState::requiresApproval, std::nullopt);

    const ServiceState stored = f.monitor.refreshAggregateStatus(brokerLimit, helperLimit);

    EXPECT_EQ(stored.aggregateStatus, AggregateMonitoringStatus::monitoring);
    // What the refresh returns must be what it stored, not just a computed copy.
    EXPECT_EQ(stored, states.load());
    EXPECT_EQ(stored.helperRegistrationState, HelperRegistrationState::requiresApproval);
    EXPECT_EQ(stored.brokerPID, 10);

    // Nothing but the clock changes here: the heartbeat is now one second past the limit, which
    // turns the status uncertain.
    f.clock.advance(brokerLimit + Seconds(1));
    EXPECT_EQ(f.monitor.refreshAggregateStatus(brokerLimit, helperLimit).aggregateStatus,
              AggregateMonitoringStatus::uncertain);
    // Read back from the store, since the returned status alone would not prove that it was saved.
    EXPECT_EQ(states.load().aggregateStatus, AggregateMonitoringStatus::uncertain);
}

TEST(HealthMonitorTest, CurrentServiceStateAppliesTheOverrideAndStoresNothing) {
    HealthMonitorFixture f;
    const ServiceStateRepository states = f.monitorOneFolderWithAForegroundBroker();
    // Snapshot to compare with after the call, which must leave the store as it was.
    const ServiceState before = states.load();

    const ServiceState current =
        f.monitor.currentServiceState(HelperRegistrationState::notFound, brokerLimit, helperLimit);

    EXPECT_EQ(current.helperRegistrationState, HelperRegistrationState::notFound);
    EXPECT_EQ(current.aggregateStatus, AggregateMonitoringStatus::monitoring);
    EXPECT_EQ(states.load(), before);
    // Without an override the stored registration state is passed on.
    EXPECT_EQ(f.monitor.currentServiceState(std::nullopt, brokerLimit, helperLimit).helperRegistrationState,
              before.helperRegistrationState);
}

// Counting a role as present replaces its heartbeat for the verdict only. It does not help the
// other role: in hidden mode with both stale, counting just one leaves the status uncertain.
TEST(HealthMonitorTest, ARoleCountedPresentIsJudgedAsAFreshHeartbeatAndTheOtherKeepsItsOwn) {
    using A = AggregateMonitoringStatus;
    struct Case {
        const char* name;
        BrokerMode mode;
        std::optional<double> brokerAge;
        std::optional<double> helperAge;
        RolesCountedPresent counted;
        // The status without any role counted; the next field is the one with the row's roles
        // counted.
        A recorded;
        A judged;
    };
    constexpr RolesCountedPresent broker{.broker = true};
    constexpr RolesCountedPresent helper{.helper = true};
    constexpr RolesCountedPresent both{.broker = true, .helper = true};
    // Derived from the limit so that it stays stale if the policy changes. The stale broker rows
    // use a plain 60 s instead, which works as long as the broker's limit is below that.
    const double staleHelper = helperLimitAge + 5;
    const std::vector<Case> cases{
        {"foreground, stale broker", BrokerMode::foreground, 60, std::nullopt, broker, A::uncertain,
         A::monitoring},
        {"hidden, stale broker, fresh helper", BrokerMode::hidden, 60, 5, broker, A::uncertain,
         A::monitoring},
        {"hidden, no broker heartbeat, fresh helper", BrokerMode::hidden, std::nullopt, 5, broker,
         A::uncertain, A::monitoring},
        {"hidden, the broker counted, the stale helper not", BrokerMode::hidden, 60, staleHelper, broker,
         A::uncertain, A::uncertain},
        {"hidden, the helper counted, the stale broker not", BrokerMode::hidden, 60, staleHelper, helper,
         A::uncertain, A::uncertain},
        {"hidden, fresh broker, stale helper counted", BrokerMode::hidden, 5, staleHelper, helper,
         A::uncertain, A::monitoring},
        {"hidden, fresh broker, no helper heartbeat, the helper counted", BrokerMode::hidden, 5, std::nullopt,
         helper, A::uncertain, A::monitoring},
        {"hidden, both stale, both counted", BrokerMode::hidden, 60, staleHelper, both, A::uncertain,
         A::monitoring},
        {"foreground: the helper's heartbeat never counts", BrokerMode::foreground, 60, staleHelper, helper,
         A::uncertain, A::uncertain},
    };
    for (const Case& c : cases) {
        // A new fixture for each row, so that no row sees the state saved by the one before.
        HealthMonitorFixture f;
        const ServiceStateRepository states = f.monitorOneFolderWithAForegroundBroker();
        ServiceState state = heartbeats(f, c.mode, c.brokerAge, c.helperAge);
        // The state is built from scratch and carries no pid, so it is given the one the fixture's
        // broker was recorded with.
        state.brokerPID = 10;
        states.save(state);
        // Loaded again so that the checks below compare one stored state with another, not with
        // the one built in memory.
        const ServiceState stored = states.load();

        // The baseline: it shows that the difference in the judged status comes from the counted
        // roles and not from the planted heartbeats.
        EXPECT_EQ(f.monitor.currentServiceState(std::nullopt, brokerLimit, helperLimit).aggregateStatus,
                  c.recorded)
            << c.name;
        const ServiceState judged =
            f.monitor.currentServiceState(std::nullopt, brokerLimit, helperLimit, c.counted);
        EXPECT_EQ(judged.aggregateStatus, c.judged) << c.name;
        // The counted role must not show up as an invented heartbeat time: a missing one stays
        // missing and a stale one keeps its date.
        EXPECT_EQ(judged.brokerLastHeartbeatAt, stored.brokerLastHeartbeatAt) << c.name << ": kept as stored";
        EXPECT_EQ(judged.lastHeartbeatAt, stored.lastHeartbeatAt) << c.name << ": kept as stored";
        EXPECT_EQ(states.load(), stored) << c.name << ": nothing is stored";
    }
}

}  // namespace
}  // namespace inkvault
