/*
 * Checks how the state of helper and broker, kept in one row of service_state, is saved, loaded,
 * changed in parts and judged fresh or stale. The tests of single changes start from a state with
 * all fields set, make the change through the repository, make the same change to a copy in memory
 * and compare the two whole, so a write that touches a foreign field fails. Freshness is measured
 * against the fixture's clock, which the tests move by hand. The last two tests write through
 * several connections, where helper and broker must not undo each other's fields.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/store/ServiceStateRepository.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;

/// A state in which every field is set.
ServiceState fullState() {
    ServiceState state;
    state.aggregateStatus = AggregateMonitoringStatus::uncertain;
    state.helperRegistrationState = HelperRegistrationState::requiresApproval;
    // Halves and quarters of a second are exact in binary, so the dates survive storage as REAL
    // and compare equal after loading.
    state.lastHeartbeatAt = Date(1'700'000'000.5);
    state.lastStartupResult = "Helper started.";
    state.helperPID = 111;
    state.brokerLastHeartbeatAt = Date(1'700'000'001.25);
    state.brokerStartupResult = "Hidden broker is alive.";
    state.brokerPID = 222;
    state.brokerInstanceID = "instance-a";
    state.brokerMode = BrokerMode::hidden;
    return state;
}

/// What clearing the broker's heartbeat changes of a state that records one.
void clearBroker(ServiceState& state) {
    // brokerStartupResult is left out because clearing changes it only when a new result is given.
    // The cases that pass one set it themselves.
    state.brokerLastHeartbeatAt = std::nullopt;
    state.brokerPID = std::nullopt;
    state.brokerInstanceID = std::nullopt;
    state.brokerMode = BrokerMode::inactive;
}

struct StateFixture : RepositoryFixture {
    // The base class is built first, so its store and clock exist by the time this member takes
    // them.
    ServiceStateRepository repository{store(), clock};
};

TEST(ServiceStateRepositoryTest, SaveAndLoadRoundTripAndUnreadableValuesFallBack) {
    StateFixture fixture;
    // A new database reads as the default state. Since save() does not create the row, as a later
    // test shows, the round trip also proves that opening the store did.
    EXPECT_EQ(fixture.repository.load(), ServiceState{});
    fixture.repository.save(fullState());
    EXPECT_EQ(fixture.repository.load(), fullState());

    struct Case {
        std::string assignment;
        std::function<void(ServiceState&)> expectedChange;
    };
    // A value that cannot be read costs only its own field, and the rest of the row still loads.
    // Enum texts must match in case: 'enabled' is read, 'Enabled' falls back to notRegistered. A
    // PID has to be a whole number, so 2.5 gives none, while the number 42 is accepted as an
    // instance ID because integers have a text form.
    const std::vector<Case> cases = {
        {"aggregate_status = 'Monitoring'",
         [](ServiceState& s) { s.aggregateStatus = AggregateMonitoringStatus::paused; }},
        {"broker_mode = ''", [](ServiceState& s) { s.brokerMode = BrokerMode::inactive; }},
        {"helper_registration_state = 'enabled'",
         [](ServiceState& s) { s.helperRegistrationState = HelperRegistrationState::enabled; }},
        {"helper_registration_state = 'Enabled'",
         [](ServiceState& s) { s.helperRegistrationState = HelperRegistrationState::notRegistered; }},
        {"helper_pid = 'many'", [](ServiceState& s) { s.helperPID = std::nullopt; }},
        {"broker_pid = 2.5", [](ServiceState& s) { s.brokerPID = std::nullopt; }},
        {"last_heartbeat_at = 'now'", [](ServiceState& s) { s.lastHeartbeatAt = std::nullopt; }},
        {"broker_instance_id = 42", [](ServiceState& s) { s.brokerInstanceID = "42"; }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.assignment);
        // Saving again overwrites the value that the case before had spoiled.
        fixture.repository.save(fullState());
        fixture.exec("UPDATE service_state SET " + testCase.assignment + ";");
        auto expected = fullState();
        testCase.expectedChange(expected);
        EXPECT_EQ(fixture.repository.load(), expected);
    }
}

TEST(ServiceStateRepositoryTest, EachMutationChangesOnlyItsFields) {
    struct Case {
        std::string name;
        std::function<void(const ServiceStateRepository&)> change;
        // Receives the clock's time at the change, which the heartbeat cases expect as their new
        // timestamp.
        std::function<void(ServiceState&, Date now)> expectedChange;
    };
    const std::vector<Case> cases = {
        {"recordHeartbeat without result",
         [](const auto& r) { r.recordHeartbeat(321, AggregateMonitoringStatus::monitoring, std::nullopt); },
         [](ServiceState& s, Date now) {
             // lastStartupResult is not touched: std::nullopt means that the recorded text stays.
             s.aggregateStatus = AggregateMonitoringStatus::monitoring;
             s.lastHeartbeatAt = now;
             s.helperPID = 321;
         }},
        {"recordHeartbeat with result",
         [](const auto& r) { r.recordHeartbeat(5, AggregateMonitoringStatus::needsAttention, "Helper ok."); },
         [](ServiceState& s, Date now) {
             s.aggregateStatus = AggregateMonitoringStatus::needsAttention;
             s.lastHeartbeatAt = now;
             s.helperPID = 5;
             s.lastStartupResult = "Helper ok.";
         }},
        {"updateStatus with an empty result",
         [](const auto& r) { r.updateStatus(AggregateMonitoringStatus::monitoring, ""); },
         [](ServiceState& s, Date) {
             // An empty string is a result like any other and replaces the old text, unlike
             // std::nullopt in the case above. The heartbeat time stays, since a status update is
             // no sign of life.
             s.aggregateStatus = AggregateMonitoringStatus::monitoring;
             s.lastStartupResult = "";
         }},
        {"updateRegistrationState",
         [](const auto& r) { r.updateRegistrationState(HelperRegistrationState::enabled, std::nullopt); },
         [](ServiceState& s, Date) { s.helperRegistrationState = HelperRegistrationState::enabled; }},
        {"clearHeartbeat", [](const auto& r) { r.clearHeartbeat("Stopped."); },
         [](ServiceState& s, Date) {
             // The aggregate status and all broker fields stay as they were.
             s.lastHeartbeatAt = std::nullopt;
             s.helperPID = std::nullopt;
             s.lastStartupResult = "Stopped.";
         }},
        {"recordBrokerHeartbeat",
         [](const auto& r) {
             r.recordBrokerHeartbeat(77, BrokerMode::foreground, "instance-b", std::nullopt);
         },
         [](ServiceState& s, Date now) {
             s.brokerLastHeartbeatAt = now;
             s.brokerPID = 77;
             s.brokerMode = BrokerMode::foreground;
             s.brokerInstanceID = "instance-b";
         }},
        {"clearBrokerHeartbeat without result", [](const auto& r) { r.clearBrokerHeartbeat(std::nullopt); },
         [](ServiceState& s, Date) { clearBroker(s); }},
        {"clearBrokerHeartbeatIfOwned by the recorded instance",
         [](const auto& r) {
             // "instance-a" is the ID that fullState() records, so the caller owns the heartbeat
             // and may clear it.
             EXPECT_TRUE(r.clearBrokerHeartbeatIfOwned("instance-a", "App broker exited."));
         },
         [](ServiceState& s, Date) {
             clearBroker(s);
             s.brokerStartupResult = "App broker exited.";
         }},
        {"clearBrokerHeartbeatIfOwned without result",
         [](const auto& r) { EXPECT_TRUE(r.clearBrokerHeartbeatIfOwned("instance-a", std::nullopt)); },
         [](ServiceState& s, Date) { clearBroker(s); }},
        {"clearBrokerHeartbeatIfOwned with no broker recorded: only the result",
         [](const auto& r) {
             // The first call removes the recorded ID. With no owner left, the call for
             // "instance-b" is not refused, and since the heartbeat is already gone only the text
             // changes.
             r.clearBrokerHeartbeat(std::nullopt);
             EXPECT_TRUE(r.clearBrokerHeartbeatIfOwned("instance-b", "Stopped again."));
         },
         [](ServiceState& s, Date) {
             clearBroker(s);
             s.brokerStartupResult = "Stopped again.";
         }},
        {"clearBrokerHeartbeatIfOwned by another instance (also one differing in case only)",
         [](const auto& r) {
             // A refusal returns false and writes nothing, not even the result text, so a broker
             // that exits late cannot wipe the heartbeat of its successor.
             EXPECT_FALSE(r.clearBrokerHeartbeatIfOwned("instance-b", "App broker exited."));
             EXPECT_FALSE(r.clearBrokerHeartbeatIfOwned("INSTANCE-A", "App broker exited."));
         },
         [](ServiceState&, Date) {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        StateFixture fixture;
        fixture.repository.save(fullState());
        // Moved well past the dates in fullState(), so a timestamp taken from the clock cannot be
        // mistaken for one that was kept.
        fixture.clock.set(Date(1'800'000'000.75));
        testCase.change(fixture.repository);
        auto expected = fullState();
        testCase.expectedChange(expected, fixture.clock.now());
        EXPECT_EQ(fixture.repository.load(), expected);
    }
}

TEST(ServiceStateRepositoryTest, WithoutTheRowNothingIsWrittenOrCreated) {
    StateFixture fixture;
    fixture.exec("DELETE FROM service_state;");
    EXPECT_EQ(fixture.repository.load(), ServiceState{});
    // Neither a heartbeat nor a save inserts the row, and neither reports an error. The writes
    // find nothing to change, and load() keeps giving the defaults.
    fixture.repository.recordHeartbeat(321, AggregateMonitoringStatus::monitoring, "x");
    fixture.repository.save(fullState());
    EXPECT_EQ(fixture.repository.load(), ServiceState{});
    EXPECT_EQ(fixture.scalar("SELECT COUNT(*) FROM service_state;"), "0");
}

TEST(ServiceStateRepositoryTest, HeartbeatFreshness) {
    StateFixture fixture;
    // Without a recorded heartbeat no window is wide enough, not even 1e9 seconds, which is more
    // than 31 years.
    EXPECT_FALSE(fixture.repository.heartbeatIsFresh(Seconds(1e9)));
    EXPECT_FALSE(fixture.repository.brokerHeartbeatIsFresh(Seconds(1e9)));

    fixture.repository.recordHeartbeat(1, AggregateMonitoringStatus::monitoring, std::nullopt);
    fixture.repository.recordBrokerHeartbeat(2, BrokerMode::hidden, "b", std::nullopt);
    EXPECT_TRUE(fixture.repository.brokerHeartbeatIsFresh(Seconds(20)));
    // Both heartbeats are now 75 s old. The limit is inclusive, so a window of 75 still accepts
    // them and one of 20 does not; at 75.5 s the wider window refuses too.
    fixture.clock.advance(Seconds(75));
    EXPECT_TRUE(fixture.repository.heartbeatIsFresh(Seconds(75)));
    EXPECT_FALSE(fixture.repository.brokerHeartbeatIsFresh(Seconds(20)));
    fixture.clock.advance(Seconds(0.5));
    EXPECT_FALSE(fixture.repository.heartbeatIsFresh(Seconds(75)));

    // The clock set back: a heartbeat ahead of it by at most the window is fresh, one further
    // ahead is stale (its writer may be long gone).
    fixture.clock.advance(Seconds(-75.5 - 20));
    // After 75 + 0.5 forward and 95.5 back, the clock stands 20 s before the heartbeats, just
    // inside the window. Half a second more makes it 20.5, which is stale for 20 but fresh for 75.
    EXPECT_TRUE(fixture.repository.heartbeatIsFresh(Seconds(20)));
    EXPECT_TRUE(fixture.repository.brokerHeartbeatIsFresh(Seconds(20)));
    fixture.clock.advance(Seconds(-0.5));
    EXPECT_FALSE(fixture.repository.heartbeatIsFresh(Seconds(20)));
    EXPECT_FALSE(fixture.repository.brokerHeartbeatIsFresh(Seconds(20)));
    EXPECT_TRUE(fixture.repository.brokerHeartbeatIsFresh(Seconds(75)));
}

TEST(ServiceStateRepositoryTest, AHelperHeartbeatKeepsABrokerHeartbeatWrittenMeanwhile) {
    StateFixture fixture;
    fixture.repository.save(fullState());
    // A second store has its own connection to the same file, as a separate broker process would.
    MetadataStore otherStore(fixture.databaseURL(), nullptr);
    const ServiceStateRepository broker(otherStore, fixture.clock);

    testing::interleave(
        otherStore, [&] { broker.recordBrokerHeartbeat(900, BrokerMode::foreground, "fresh", std::nullopt); },
        [&] {
            fixture.repository.recordHeartbeat(800, AggregateMonitoringStatus::monitoring, std::nullopt);
        });

    // If the helper wrote back a whole state read before the broker's write, broker PID 222 and
    // "instance-a" would return here. A heartbeat must therefore update just its own columns.
    const auto state = fixture.repository.load();
    EXPECT_EQ(state.brokerPID, 900);
    EXPECT_EQ(state.brokerInstanceID, "fresh");
    EXPECT_EQ(state.helperPID, 800);
}

TEST(ServiceStateRepositoryTest, HeartbeatsOfHelperAndBrokerProcessesNeverUndoEachOther) {
    StateFixture fixture;
    constexpr int rounds = 80;
    // Process 0 writes helper heartbeats, process 1 broker heartbeats and process 2 the
    // registration state. Each reads back the one field that it alone writes, so a differing value
    // means that another process has put an old one back.
    const auto statuses = testing::runInChildProcesses(3, [&](int process) {
        // A SQLite connection must not be carried across a fork, so each child opens its own store
        // instead of using the fixture's.
        MetadataStore store(fixture.databaseURL(), nullptr);
        const ServiceStateRepository repository(store);
        for (int round = 1; round <= rounds; ++round) {
            std::optional<std::int64_t> seen;
            if (process == 0) {
                repository.recordHeartbeat(round, AggregateMonitoringStatus::monitoring, std::nullopt);
                seen = repository.load().helperPID;
            } else if (process == 1) {
                repository.recordBrokerHeartbeat(round, BrokerMode::hidden, "broker", std::nullopt);
                seen = repository.load().brokerPID;
            } else {
                // The value alternates, notFound in odd rounds and enabled in even ones, so a
                // leftover from the round before cannot pass for the current one.
                repository.updateRegistrationState(
                    round % 2 == 0 ? HelperRegistrationState::enabled : HelperRegistrationState::notFound,
                    std::nullopt);
                // This process has no PID to read back. It satisfies the common check below and
                // makes its own comparison here.
                seen = round;
                const auto expected =
                    round % 2 == 0 ? HelperRegistrationState::enabled : HelperRegistrationState::notFound;
                if (repository.load().helperRegistrationState != expected) {
                    return 10;
                }
            }
            // An empty optional is unequal to any number, so a field that has vanished counts as a
            // failure too.
            if (seen != round) {
                return 10;
            }
        }
        return 0;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0}));
    const auto state = fixture.repository.load();
    // The last write of each process must have survived, so both PIDs end at 80.
    EXPECT_EQ(state.helperPID, rounds);
    EXPECT_EQ(state.brokerPID, rounds);
}

}  // namespace
}  // namespace inkvault
