/*
 * Tests how a ServiceController turns user switches into saved settings, login item calls and a
 * stored service state, and what is left behind when one of those steps fails. A test prepares the
 * repositories through the fixture, tells the recording login item how to answer, calls the
 * controller once and reads the repositories back. The controller and the test share the same
 * repositories and login item, so settings, heartbeats and failures have to be arranged before the
 * controller is called. The recorded calls tell a registration that was merely read from one that
 * was changed.
 */
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultCore/service/ServiceController.hpp"
#include "InkvaultCore/store/MetadataStoreError.hpp"
#include "platform/Errors.hpp"
#include "tests/support/RepositoryTestSupport.hpp"

namespace inkvault {
namespace {

using testing::RepositoryFixture;

/// A login item that records the calls made to it and answers as told.
class RecordingServiceManager final : public BackgroundServiceManaging {
  public:
    // The registration a read or a start answers with. A successful register or unregister
    // overwrites it, so later reads agree with the last change.
    HelperRegistrationState state = HelperRegistrationState::notRegistered;
    // Set apart from `state` so that a registration can go through and still end in, for example,
    // `requiresApproval`.
    HelperRegistrationState stateAfterRegistering = HelperRegistrationState::enabled;
    // With this set, `registerHelper` throws before it assigns `state`, so a failed registration
    // leaves the earlier value in place. `failUnregistering` works the same way.
    bool failRegistering = false;
    bool failUnregistering = false;
    // Calls in the order they arrive. An entry is added before a possible throw, so a failed
    // attempt is recorded too.
    std::vector<std::string> calls;

    HelperRegistrationState helperRegistrationState() override {
        calls.emplace_back("state");
        return state;
    }
    HelperRegistrationState registerHelper() override {
        calls.emplace_back("register");
        if (failRegistering) {
            // Deliberately not a `DomainError`: a test expects this type to come out of the
            // controller unchanged.
            throw std::system_error(EACCES, std::generic_category(), "registering the helper");
        }
        return state = stateAfterRegistering;
    }
    HelperRegistrationState startHelper() override {
        calls.emplace_back("start");
        return state;
    }
    HelperRegistrationState unregisterHelper() override {
        calls.emplace_back("unregister");
        if (failUnregistering) {
            // This text comes back at the end of the message of the health event that reports a
            // failed unregistering.
            throw DomainError("Test.LoginItems", 7, "The login item is busy.");
        }
        return state = HelperRegistrationState::notRegistered;
    }
    void openSystemSettingsLoginItems() override { calls.emplace_back("settings"); }
};

// The controller with all it depends on, over one store and one clock. Members are initialised in
// the order of their declaration and the controller's initialiser uses the ones above it, so it
// has to stay last.
struct ServiceControllerFixture : RepositoryFixture {
    AppSettingsRepository settings{store(), clock};
    RecoverySourceRepository sources{store(), clock};
    ServiceStateRepository states{store(), clock};
    HealthEventRepository events{store()};
    // Shared with the controller, so a test can change the answers and read the calls after the
    // controller has been built.
    std::shared_ptr<RecordingServiceManager> manager = std::make_shared<RecordingServiceManager>();
    ServiceController controller{
        settings, sources, states, events, std::make_shared<HealthMonitor>(settings, sources, states, clock),
        manager,  clock,   uuids};

    // Creates a source of the given type and, if asked, disables it in a second write. The type
    // alone separates a confirmed source from a mere suggestion in these tests.
    void addSource(RecoverySourceType type, bool enabled = true) {
        const RecoverySource source = sources.createSource(folder / "Recovery", std::nullopt, type, false);
        if (!enabled) {
            sources.setEnabled(false, source.id);
        }
    }
    /// Both heartbeats fresh, a foreground broker with its identifiers.
    void recordHeartbeats() {
        // The helper and the broker get different process numbers, 41 and 42, so that one cannot
        // pass for the other.
        states.recordHeartbeat(41, AggregateMonitoringStatus::monitoring, "Helper started.");
        states.recordBrokerHeartbeat(42, BrokerMode::foreground, "broker-instance", "Broker started.");
    }
};

// Runs the operation and returns the code of the `DomainError` it throws, or 0 if it throws
// nothing. Domain and text are checked on the way with expectations that do not stop the test, so
// the caller still gets the code to compare. Exceptions of other types pass through and fail the
// test.
int controllerErrorCode(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), ServiceController::errorDomain);
        EXPECT_STREQ(error.what(), "Monitoring stays off until you confirm at least one recovery source.");
        return error.code();
    }
    return 0;
}

TEST(ServiceControllerTest, MonitoringNeedsAConfirmedSourceAndChangesNothingWithout) {
    struct Case {
        const char* name;
        std::optional<RecoverySourceType> source;
        bool enabled;
        int code;
    };
    // A suggested folder is refused although it is enabled, while a custom folder is accepted
    // although it is disabled: what counts is that the user confirmed a source, not that it is
    // switched on. Code 0 marks the accepted case.
    const std::vector<Case> cases{
        {"no source", std::nullopt, true, ServiceController::noConfirmedSource},
        {"an unconfirmed suggestion", RecoverySourceType::wordAutoRecoverySuggested, true,
         ServiceController::noConfirmedSource},
        {"a disabled custom folder", RecoverySourceType::customFolder, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceControllerFixture f;
        if (c.source) {
            f.addSource(*c.source, c.enabled);
        }
        // Read after the source has been added, so a difference found later can come only from the
        // controller's call.
        const AppSettings settingsBefore = f.settings.load();
        const ServiceState stateBefore = f.states.load();

        EXPECT_EQ(controllerErrorCode([&] { f.controller.setMonitoringEnabled(true); }), c.code);

        if (c.code != 0) {
            EXPECT_EQ(f.settings.load(), settingsBefore);
            EXPECT_EQ(f.states.load(), stateBefore);
            // The refusal has to come before the login item is even asked for its state.
            EXPECT_TRUE(f.manager->calls.empty());
        } else {
            EXPECT_TRUE(f.settings.load().monitoringEnabled);
        }
    }
}

TEST(ServiceControllerTest, MonitoringOnRegistersOnlyWhenTheHelperLaunchesAtLogin) {
    for (const bool launchAtLogin : {false, true}) {
        SCOPED_TRACE(launchAtLogin ? "launch at login" : "no launch at login");
        ServiceControllerFixture f;
        f.addSource(RecoverySourceType::customFolder);
        // Switched off first, so that finding it on afterwards shows that enabling monitoring also
        // turned broker mode on.
        f.settings.setBrokerModeEnabled(false);
        f.settings.setLaunchAtLoginEnabled(launchAtLogin);
        // Differs from the `enabled` a registration yields by default, so the stored state reveals
        // where it came from: `requiresApproval` from a plain read, `enabled` from a registration.
        f.manager->state = HelperRegistrationState::requiresApproval;
        // Monitoring that is enabled does not by itself make the aggregate status `monitoring`;
        // the fresh heartbeats are here for the status check at the end.
        f.recordHeartbeats();

        f.controller.setMonitoringEnabled(true);

        const AppSettings settings = f.settings.load();
        EXPECT_TRUE(settings.monitoringEnabled);
        EXPECT_TRUE(settings.brokerModeEnabled);
        const ServiceState state = f.states.load();
        // Compares the whole list, so an additional call, such as a read after the registration,
        // fails the test as well.
        EXPECT_EQ(f.manager->calls, std::vector<std::string>{launchAtLogin ? "register" : "state"});
        EXPECT_EQ(state.helperRegistrationState, launchAtLogin ? HelperRegistrationState::enabled
                                                               : HelperRegistrationState::requiresApproval);
        EXPECT_EQ(state.lastStartupResult, "Monitoring enabled.");
        EXPECT_EQ(state.aggregateStatus, AggregateMonitoringStatus::monitoring);
    }
}

// The settings are saved before the login item is asked to register, and a refusal there does not
// take them back: the switch stays on, the error reaches the caller and the service state is not
// written. A write refused by the store is handled differently, as the next test shows.
TEST(ServiceControllerTest, AFailedRegistrationKeepsTheSavedSettingsAndTheStoredState) {
    ServiceControllerFixture f;
    f.addSource(RecoverySourceType::excelAutoRecoveryFixed);
    f.settings.setLaunchAtLoginEnabled(true);
    f.manager->failRegistering = true;
    const ServiceState stateBefore = f.states.load();

    EXPECT_THROW(f.controller.setMonitoringEnabled(true), std::system_error);

    EXPECT_TRUE(f.settings.load().monitoringEnabled);
    EXPECT_TRUE(f.settings.load().brokerModeEnabled);
    EXPECT_EQ(f.states.load(), stateBefore);
}

TEST(ServiceControllerTest, AnEnableTheStoreRefusesPartWayLeavesMonitoringAsItWasWhereItCan) {
    // Each refusal is a trigger of the store: its write fails as on a full disk.
    constexpr const char* refuseState = "BEFORE UPDATE ON service_state";
    // Matches an update that leaves the monitoring switch as it is. Turning the switch on
    // therefore passes, the broker mode write after it is refused, and turning the switch back off
    // passes again.
    constexpr const char* refuseBrokerMode =
        "BEFORE UPDATE ON app_settings WHEN NEW.monitoring_enabled = OLD.monitoring_enabled";
    // Matches just the step from on to off, so monitoring can still be enabled but the attempt to
    // undo it fails.
    constexpr const char* refuseSwitchingOff =
        "BEFORE UPDATE ON app_settings WHEN OLD.monitoring_enabled = 1 AND NEW.monitoring_enabled = 0";
    // `onBefore` is the switch before the call and `onAfter` what must be left of it. In the third
    // row the switch goes on, the state write fails and the undo fails too, so it stays on. In the
    // last row it was on beforehand, so a failed enable must not turn it off.
    const struct Case {
        const char* name;
        bool onBefore;
        std::vector<const char*> refused;
        bool onAfter;
    } cases[] = {
        {"the broker mode refused", false, {refuseBrokerMode}, false},
        {"the registration state refused", false, {refuseState}, false},
        {"putting the switch back refused too", false, {refuseState, refuseSwitchingOff}, true},
        {"monitoring on already", true, {refuseState}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceControllerFixture f;
        f.addSource(RecoverySourceType::customFolder);
        // Has to precede the triggers, which could otherwise refuse this preparation.
        f.settings.setMonitoringEnabled(c.onBefore);
        for (std::size_t i = 0; i < c.refused.size(); ++i) {
            // The index gives the triggers of one case different names, `refused0` and `refused1`,
            // since SQLite rejects a second trigger of the same name.
            f.exec("CREATE TRIGGER refused" + std::to_string(i) + " " + c.refused[i] +
                   " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
        }

        // The caller gets the store's error in all the cases, also where putting the switch back
        // fails in turn.
        EXPECT_THROW(f.controller.setMonitoringEnabled(true), MetadataStoreError);

        EXPECT_EQ(f.settings.load().monitoringEnabled, c.onAfter);
    }
}

TEST(ServiceControllerTest, MonitoringOffClearsBothHeartbeatsAndPauses) {
    ServiceControllerFixture f;
    f.addSource(RecoverySourceType::customFolder);
    f.settings.setMonitoringEnabled(true);
    // On beforehand, to show that switching monitoring off leaves this choice of the user alone.
    f.settings.setLaunchAtLoginEnabled(true);
    f.manager->state = HelperRegistrationState::enabled;
    f.recordHeartbeats();

    f.controller.setMonitoringEnabled(false);

    const AppSettings settings = f.settings.load();
    EXPECT_FALSE(settings.monitoringEnabled);
    EXPECT_TRUE(settings.launchAtLoginEnabled);
    EXPECT_TRUE(settings.brokerModeEnabled);
    const ServiceState state = f.states.load();
    // Compares the complete state, so a heartbeat, process number or broker identifier that
    // survives is noticed.
    EXPECT_EQ(state, (ServiceState{
                         .aggregateStatus = AggregateMonitoringStatus::paused,
                         .helperRegistrationState = HelperRegistrationState::enabled,
                         .lastHeartbeatAt = std::nullopt,
                         .lastStartupResult = "Monitoring disabled by user.",
                         .helperPID = std::nullopt,
                         .brokerLastHeartbeatAt = std::nullopt,
                         .brokerStartupResult = "Monitoring disabled by user.",
                         .brokerPID = std::nullopt,
                         .brokerInstanceID = std::nullopt,
                         .brokerMode = BrokerMode::inactive,
                     }));
    // The registration is read but not removed: pausing keeps the helper registered, which is why
    // the stored state above still says `enabled`.
    EXPECT_EQ(f.manager->calls, std::vector<std::string>{"state"});
}

// The user's wish wins over the login item's answer: both switches go off and both heartbeats are
// cleared in either case. A failed unregistering does not throw to the caller but leaves one
// warning among the health events.
TEST(ServiceControllerTest, LaunchAtLoginOffTurnsMonitoringOffEvenWhenUnregisteringFails) {
    for (const bool unregisterFails : {false, true}) {
        SCOPED_TRACE(unregisterFails ? "unregistering fails" : "unregistering succeeds");
        ServiceControllerFixture f;
        f.addSource(RecoverySourceType::customFolder);
        f.settings.setMonitoringEnabled(true);
        f.settings.setLaunchAtLoginEnabled(true);
        f.manager->state = HelperRegistrationState::enabled;
        f.manager->failUnregistering = unregisterFails;
        f.recordHeartbeats();

        f.controller.setLaunchAtLoginEnabled(false);

        EXPECT_FALSE(f.settings.load().launchAtLoginEnabled);
        EXPECT_FALSE(f.settings.load().monitoringEnabled);
        const ServiceState state = f.states.load();
        // When unregistering fails, the login item double still holds `enabled`, so this value
        // cannot have been read back from it.
        EXPECT_EQ(state.helperRegistrationState, HelperRegistrationState::notRegistered);
        EXPECT_EQ(state.lastStartupResult, "Background helper disabled.");
        EXPECT_EQ(state.brokerStartupResult, "Background helper disabled.");
        EXPECT_FALSE(state.lastHeartbeatAt);
        EXPECT_FALSE(state.brokerLastHeartbeatAt);
        EXPECT_EQ(state.aggregateStatus, AggregateMonitoringStatus::paused);

        const std::vector<HealthEvent> events = f.events.recentEvents(10);
        if (unregisterFails) {
            // An assertion rather than an expectation, because the lines below index the first
            // event.
            ASSERT_EQ(events.size(), 1U);
            EXPECT_EQ(events[0].eventType, "helper_unregister_warning");
            EXPECT_EQ(events[0].severity, HealthSeverity::warning);
            EXPECT_EQ(events[0].message, "Background helper unregister reported: The login item is busy.");
            EXPECT_FALSE(events[0].sourceID);
            EXPECT_EQ(events[0].createdAt, f.clock.now());
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST(ServiceControllerTest, LaunchAtLoginOnRegistersOnlyWhileMonitoring) {
    for (const bool monitoring : {false, true}) {
        SCOPED_TRACE(monitoring ? "monitoring" : "not monitoring");
        ServiceControllerFixture f;
        // Written straight to the repository. No source exists here, so enabling through the
        // controller would be refused.
        f.settings.setMonitoringEnabled(monitoring);
        f.manager->stateAfterRegistering = HelperRegistrationState::requiresApproval;
        // The reference for the case without monitoring, where saving the switch must leave
        // registration and startup message untouched.
        const ServiceState before = f.states.load();

        f.controller.setLaunchAtLoginEnabled(true);

        EXPECT_TRUE(f.settings.load().launchAtLoginEnabled);
        const ServiceState state = f.states.load();
        if (monitoring) {
            EXPECT_EQ(f.manager->calls, std::vector<std::string>{"register"});
            EXPECT_EQ(state.helperRegistrationState, HelperRegistrationState::requiresApproval);
            EXPECT_EQ(state.lastStartupResult, "The helper's autostart entry is switched off in the desktop's startup settings.");
        } else {
            EXPECT_TRUE(f.manager->calls.empty());
            EXPECT_EQ(state.lastStartupResult, before.lastStartupResult);
            EXPECT_EQ(state.helperRegistrationState, before.helperRegistrationState);
        }
    }
}

TEST(ServiceControllerTest, ReReadingTheRegistrationStoresItsMessage) {
    const std::vector<std::pair<HelperRegistrationState, std::string>> cases{
        {HelperRegistrationState::enabled, "Background helper is enabled."},
        {HelperRegistrationState::notRegistered, "Background helper is not registered."},
        {HelperRegistrationState::requiresApproval, "The helper's autostart entry is switched off in the desktop's startup settings."},
        {HelperRegistrationState::notFound, "Bundled helper could not be found in the app bundle."},
    };
    for (const auto& [registration, message] : cases) {
        ServiceControllerFixture f;
        f.manager->state = registration;
        // Reads the login item, stores its answer with the matching message and returns the state
        // as stored, which the last check compares with a fresh load.
        const ServiceState stored = f.controller.refreshHelperRegistrationState();
        EXPECT_EQ(stored.helperRegistrationState, registration);
        EXPECT_EQ(stored.lastStartupResult, message);
        EXPECT_EQ(stored, f.states.load());
    }
}

TEST(ServiceControllerTest, UnmanagedLoginItemReadsAsEnabled) {
    ServiceControllerFixture f;
    // A second controller over the fixture's repositories, with a real `BackgroundServiceManager`
    // instead of the recording one. Even with an empty executable table, the refresh must store
    // `enabled` and the usual message for it.
    ServiceController controller(
        f.settings, f.sources, f.states, f.events,
        std::make_shared<HealthMonitor>(f.settings, f.sources, f.states, f.clock),
        std::make_shared<BackgroundServiceManager>(
            std::make_shared<AutostartLoginItemProvider>(AutostartLoginItemProvider::ExecutableTable{}),
            "dev.inkvault.monitor", false),
        f.clock, f.uuids);

    const ServiceState stored = controller.refreshHelperRegistrationState();

    EXPECT_EQ(stored.helperRegistrationState, HelperRegistrationState::enabled);
    EXPECT_EQ(stored.lastStartupResult, "Background helper is enabled.");
}

}  // namespace
}  // namespace inkvault
