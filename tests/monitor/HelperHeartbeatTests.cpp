/*
 * Checks what the helper writes to the stored service state when it records or clears its
 * heartbeat. Each test loads the state, changes in that copy just the fields the call may touch,
 * and compares the whole record with what is stored afterwards. Any other field that changed would
 * therefore fail the test.
 */
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "InkvaultCore/service/HealthMonitor.hpp"
#include "InkvaultMonitor/HelperHeartbeat.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;

// Members are initialised in the order they are declared. The monitor takes the three repositories
// and the heartbeat takes the monitor, so this order must be kept.
struct HeartbeatFixture : RepositoryFixture {
    AppSettingsRepository settings{store(), clock};
    RecoverySourceRepository sources{store(), clock};
    ServiceStateRepository states{store(), clock};
    std::shared_ptr<HealthMonitor> monitor =
        std::make_shared<HealthMonitor>(settings, sources, states, clock);
    HelperHeartbeat heartbeat{settings, sources, states, monitor, clock, 321};
};

TEST(HelperHeartbeatTest, RecordsTimeAndPidWithTheStatusItsOwnHeartbeatGives) {
    using A = AggregateMonitoringStatus;
    const struct Case {
        const char* name;
        std::function<void(HeartbeatFixture&)> setUp;
        A expected;
    } cases[] = {
        {"monitoring off", [](HeartbeatFixture&) {}, A::paused},
        {"a watched folder and a fresh hidden broker",
         [](HeartbeatFixture& f) {
             f.settings.setMonitoringEnabled(true);
             f.sources.createSource("/home/someone/Recovery", std::nullopt, RecoverySourceType::customFolder,
                                    true);
             f.states.recordBrokerHeartbeat(10, BrokerMode::hidden, "BROKER", "Hidden broker is alive.");
         },
         A::monitoring},
        {"a watched folder and no broker",
         [](HeartbeatFixture& f) {
             f.settings.setMonitoringEnabled(true);
             f.sources.createSource("/home/someone/Recovery", std::nullopt, RecoverySourceType::customFolder,
                                    true);
         },
         A::uncertain},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps settings, folders and broker heartbeats from carrying
        // over.
        HeartbeatFixture f;
        // An earlier helper's heartbeat, long stale: the new one must count, not this one.
        f.states.recordHeartbeat(99, A::uncertain, "Helper started.");
        f.clock.advance(Seconds(600));
        // Runs after the clock has moved, so the broker's heartbeat is fresh while the helper's is
        // 600 seconds old, far beyond its 75-second window.
        c.setUp(f);
        const ServiceState before = f.states.load();

        f.heartbeat.record();

        // The startup text stays as it was, because record() is called without one.
        ServiceState expected = before;
        expected.aggregateStatus = c.expected;
        expected.lastHeartbeatAt = f.clock.now();
        expected.helperPID = 321;
        EXPECT_EQ(f.states.load(), expected) << c.name;
    }
}

TEST(HelperHeartbeatTest, ClearingForgetsTheHeartbeatAndKeepsEverythingElse) {
    HeartbeatFixture f;
    f.states.recordBrokerHeartbeat(10, BrokerMode::hidden, "BROKER", "Hidden broker is alive.");
    f.heartbeat.record("Helper started.");
    ServiceState expected = f.states.load();
    // Makes sure the first text was really stored, so that its replacement below is a visible
    // change.
    ASSERT_EQ(expected.lastStartupResult, "Helper started.");

    f.heartbeat.clear("Helper stopped.");

    // The aggregate status is left as recorded: clearing does not work it out again.
    expected.lastHeartbeatAt.reset();
    expected.helperPID.reset();
    expected.lastStartupResult = "Helper stopped.";
    EXPECT_EQ(f.states.load(), expected);
}

}  // namespace
}  // namespace inkvault
