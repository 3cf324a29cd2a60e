/*
 * Exercises the background service manager at two levels. Most tests run it over a fake login item
 * provider: a test sets the fields of a shared script, calls the manager, and the manager asks the
 * provider for a login item whose methods read and change that same script. The test then checks
 * both the returned state and the recorded order of platform calls. The last fixture uses the
 * autostart provider instead, with real helper processes and files under a temporary directory.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScopedEnvironmentVariable;

const std::string helperID(InkvaultBundleConfiguration::helperBundleIdentifier);

/// What the fake platform reports and records, shared by the provider and its items.
struct LoginItemScript {
    // Kept as a plain int so that a test can report values such as 17 or -1, which are cast to the
    // platform status type only when read.
    int status = 0;
    // When empty, a successful registration leaves `status` as it was; the same holds for the
    // field below and unregistration.
    std::optional<int> statusAfterRegister;
    std::optional<int> statusAfterUnregister;
    // When set, the call is still recorded but throws before `status` changes. The same goes for
    // `unregisterError`.
    std::optional<std::errc> registerError;
    std::optional<std::errc> unregisterError;
    /// Every call but status reads, in order: "loginItem <identifier>", "register", "unregister",
    /// "openSettings".
    std::vector<std::string> calls;
    // Counted apart from `calls`, so the expected call lists don't depend on how often the manager
    // reads the status.
    int statusReads = 0;
    /// Operations in progress at once, and the most seen.
    std::atomic<int> inside = 0;
    std::atomic<int> mostInside = 0;
    // Zero keeps the single-threaded tests fast; the concurrency test raises it so that
    // overlapping calls have time to meet.
    std::chrono::microseconds callDuration{0};
    std::mutex mutex;

    void record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
};

/// Marks a fake call as in progress for its scope, and lasts `callDuration`.
class CallScope {
  public:
    explicit CallScope(LoginItemScript& script) : script_(script) {
        // The atomic increment returns the new count, so a call that enters while another is in
        // progress sees 2 or more.
        const int now = ++script_.inside;
        int most = script_.mostInside;
        // Raises the maximum without a lock. With `now` 2 and `most` 1 the exchange stores 2; if
        // another thread has stored 3 in the meantime, the exchange fails, loads 3 into `most`,
        // and the loop ends without lowering it.
        while (now > most && !script_.mostInside.compare_exchange_weak(most, now)) {
        }
        // Sleeps while already counted as inside, which widens the window in which a second call
        // would be noticed.
        std::this_thread::sleep_for(script_.callDuration);
    }
    // Also runs when the fake call throws, so a scripted error doesn't leave the count too high.
    ~CallScope() { --script_.inside; }

  private:
    LoginItemScript& script_;
};

class FakeLoginItem final : public LoginItem {
  public:
    explicit FakeLoginItem(std::shared_ptr<LoginItemScript> script) : script_(std::move(script)) {}

    LoginItemStatus status() override {
        // Entered before the mutex is taken. In the opposite order the fake's own lock would line
        // callers up and hide an overlap that the manager had allowed.
        CallScope scope(*script_);
        std::lock_guard lock(script_->mutex);
        ++script_->statusReads;
        return static_cast<LoginItemStatus>(script_->status);
    }
    void registerItem() override {
        CallScope scope(*script_);
        // Recorded ahead of the error check, so a refused registration still shows up in `calls`.
        script_->record("register");
        if (script_->registerError) {
            throw std::system_error(std::make_error_code(*script_->registerError), "registration refused");
        }
        script_->status = script_->statusAfterRegister.value_or(script_->status);
    }
    void unregisterItem() override {
        CallScope scope(*script_);
        script_->record("unregister");
        if (script_->unregisterError) {
            throw std::system_error(std::make_error_code(*script_->unregisterError),
                                    "unregistration refused");
        }
        script_->status = script_->statusAfterUnregister.value_or(script_->status);
    }

  private:
    std::shared_ptr<LoginItemScript> script_;
};

class FakeLoginItemProvider final : public LoginItemProvider {
  public:
    explicit FakeLoginItemProvider(std::shared_ptr<LoginItemScript> script) : script_(std::move(script)) {}

    // Each request gives a new item over the same script, so state set through one item is seen by
    // the next. No `CallScope` is opened here: obtaining an item doesn't count as an operation in
    // progress.
    std::unique_ptr<LoginItem> loginItem(const std::string& identifier) override {
        script_->record("loginItem " + identifier);
        return std::make_unique<FakeLoginItem>(script_);
    }
    void openSystemSettingsLoginItems() override {
        CallScope scope(*script_);
        script_->record("openSettings");
    }

  private:
    std::shared_ptr<LoginItemScript> script_;
};

class BackgroundServiceManagerTest : public ::testing::Test {
  protected:
    // Builds a new manager over whatever `script` points to at that moment, so a test that
    // replaces the script must do so first. Passing `nullopt` leaves the choice to the process
    // environment.
    BackgroundServiceManager manager(std::optional<bool> managed = true) {
        return BackgroundServiceManager(std::make_shared<FakeLoginItemProvider>(script), helperID, managed);
    }

    std::shared_ptr<LoginItemScript> script = std::make_shared<LoginItemScript>();
    const std::string loginItemCall = "loginItem " + helperID;
};

// The expected values are spelled out, so changing a constant fails here. The autostart tests
// below also rely on the helper identifier and bundle names in their paths.
TEST(BundleConfigurationTest, NamesTheApplicationTheHelperAndTheHiddenBrokerArgument) {
    EXPECT_EQ(InkvaultBundleConfiguration::appBundleIdentifier, "dev.inkvault.app");
    EXPECT_EQ(InkvaultBundleConfiguration::appBundleName, "InkvaultApp.app");
    EXPECT_EQ(InkvaultBundleConfiguration::helperBundleIdentifier, "dev.inkvault.monitor");
    EXPECT_EQ(InkvaultBundleConfiguration::helperAppName, "InkvaultMonitor.app");
    EXPECT_EQ(InkvaultBundleConfiguration::appGroupIdentifier, "group.dev.inkvault.shared");
    EXPECT_EQ(InkvaultLaunchArgument::brokerHiddenMode, "--inkvault-broker-hidden");
}

TEST(BackgroundServiceManagerEnvironmentTest, OnlyAZeroSwitchesManagementOff) {
    struct Case {
        // `nullopt` means the variable is absent, which is a separate case from being set to an
        // empty string.
        std::optional<std::string> value;
        bool managed;
    };
    // Only the exact text "0" gives false; "00", " 0" and "0 " count as managed, so the value is
    // neither parsed as a number nor trimmed.
    const Case cases[] = {
        {std::nullopt, true},         {std::string("0"), false}, {std::string("1"), true},
        {std::string("false"), true}, {std::string(""), true},   {std::string("00"), true},
        {std::string(" 0"), true},    {std::string("0 "), true},
    };
    for (const auto& c : cases) {
        Environment environment{{"HOME", "/home/user"}};
        if (c.value) {
            environment["INKVAULT_USE_MANAGED_HELPER"] = *c.value;
        }
        EXPECT_EQ(BackgroundServiceManager::defaultUseManagedLoginItem(environment), c.managed)
            << c.value.value_or("(unset)");

        // Without an explicit choice the manager reads the process environment.
        ScopedEnvironmentVariable variable("INKVAULT_USE_MANAGED_HELPER", c.value);
        // The third argument is left out here, and the variable set above outlives the manager,
        // covering both its construction and the query.
        BackgroundServiceManager manager(
            std::make_shared<FakeLoginItemProvider>(std::make_shared<LoginItemScript>()), helperID);
        EXPECT_EQ(manager.useManagedLoginItem(), c.managed) << c.value.value_or("(unset)");
    }
}

TEST_F(BackgroundServiceManagerTest, UnmanagedReportsEnabledAndCallsNothing) {
    ScopedEnvironmentVariable variable("INKVAULT_USE_MANAGED_HELPER", std::string("0"));
    // With management on, status 3 would be reported as `notFound`, so `enabled` below shows that
    // the platform's answer plays no part.
    script->status = 3;
    auto unmanaged = manager(std::nullopt);
    EXPECT_EQ(unmanaged.helperRegistrationState(), HelperRegistrationState::enabled);
    EXPECT_EQ(unmanaged.registerHelper(), HelperRegistrationState::enabled);
    EXPECT_EQ(unmanaged.startHelper(), HelperRegistrationState::enabled);
    // Unmanaged answers are fixed for each operation: unregistering reports `notRegistered`,
    // though nothing was changed.
    EXPECT_EQ(unmanaged.unregisterHelper(), HelperRegistrationState::notRegistered);
    unmanaged.openSystemSettingsLoginItems();
    EXPECT_THAT(script->calls, IsEmpty());
    EXPECT_EQ(script->statusReads, 0);
}

TEST_F(BackgroundServiceManagerTest, StateIsThePlatformStatusWithEveryUnknownValueNotFound) {
    const std::map<int, HelperRegistrationState> cases = {
        {0, HelperRegistrationState::notRegistered},    {1, HelperRegistrationState::enabled},
        {2, HelperRegistrationState::requiresApproval}, {3, HelperRegistrationState::notFound},
        {4, HelperRegistrationState::notFound},         {17, HelperRegistrationState::notFound},
        {-1, HelperRegistrationState::notFound},
    };
    // One manager serves all the cases while the status changes beneath it, so a state remembered
    // from an earlier call would fail the next case.
    auto managed = manager();
    for (const auto& [status, expected] : cases) {
        script->status = status;
        EXPECT_EQ(managed.helperRegistrationState(), expected) << status;
    }
    // A new login item for each operation, and nothing but status reads.
    EXPECT_EQ(script->calls, std::vector<std::string>(cases.size(), loginItemCall));
}

TEST_F(BackgroundServiceManagerTest, RegisterSkipsAnEnabledItemAndOtherwiseReturnsTheStateAfterwards) {
    script->status = 1;
    EXPECT_EQ(manager().registerHelper(), HelperRegistrationState::enabled);
    EXPECT_THAT(script->calls, ElementsAre(loginItemCall));

    // Every status but 1 leads to a registration, including 5, which is no known status. Starting
    // from 0, 3 or 5, the result `requiresApproval` can only come from reading the status again
    // after registering; for 2 the call list is what proves that it happened.
    for (const int status : {0, 2, 3, 5}) {
        script->calls.clear();
        script->status = status;
        script->statusAfterRegister = 2;
        EXPECT_EQ(manager().registerHelper(), HelperRegistrationState::requiresApproval) << status;
        EXPECT_THAT(script->calls, ElementsAre(loginItemCall, "register")) << status;
    }
}

TEST_F(BackgroundServiceManagerTest, RegistrationErrorsPassThroughUnchanged) {
    script->status = 0;
    script->registerError = std::errc::permission_denied;
    try {
        manager().registerHelper();
        FAIL() << "registering should fail";
    } catch (const std::system_error& error) {
        // Checks both the code and the text, so catching the error and throwing another with the
        // same code but a new message would fail.
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::permission_denied));
        EXPECT_THAT(error.what(), ::testing::HasSubstr("registration refused"));
    }
}

// Starting an enabled helper means unregistering and registering it again. States that need
// approval or have no helper are returned as they are, without a registration attempt.
TEST_F(BackgroundServiceManagerTest, StartHelperRegistersAgainOnlyWhenEnabledOrNotRegistered) {
    struct Case {
        int status;
        bool unregisterFails;
        HelperRegistrationState expected;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {1, false, HelperRegistrationState::enabled, {loginItemCall, "unregister", "register"}},
        // A failed unregistration is dropped: the helper is registered anyway.
        {1, true, HelperRegistrationState::enabled, {loginItemCall, "unregister", "register"}},
        {0, false, HelperRegistrationState::enabled, {loginItemCall, "register"}},
        {2, false, HelperRegistrationState::requiresApproval, {loginItemCall}},
        {3, false, HelperRegistrationState::notFound, {loginItemCall}},
        {4, false, HelperRegistrationState::notFound, {loginItemCall}},
    };
    for (const auto& c : cases) {
        // A new script for each case, so calls and errors from the previous one don't carry over.
        script = std::make_shared<LoginItemScript>();
        script->status = c.status;
        // For the first case the status goes from 1 to 0 on unregistering and back to 1 on
        // registering. When unregistering fails it stays 1, and registering sets 1 again.
        script->statusAfterUnregister = 0;
        script->statusAfterRegister = 1;
        if (c.unregisterFails) {
            script->unregisterError = std::errc::operation_not_permitted;
        }
        EXPECT_EQ(manager().startHelper(), c.expected) << c.status;
        EXPECT_EQ(script->calls, c.calls) << c.status;
    }
}

TEST_F(BackgroundServiceManagerTest, StartHelperPassesOnARegistrationError) {
    // Status 0 goes straight to registering, while status 1 unregisters first. The registration
    // error must reach the caller on both paths, unlike a failed unregistration, which is dropped.
    for (const int status : {0, 1}) {
        script = std::make_shared<LoginItemScript>();
        script->status = status;
        script->registerError = std::errc::no_such_file_or_directory;
        try {
            manager().startHelper();
            // Unlike `FAIL()`, this doesn't return from the test, so the second status is still
            // tried.
            ADD_FAILURE() << "starting should fail for status " << status;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_such_file_or_directory));
        }
    }
}

TEST_F(BackgroundServiceManagerTest, UnregisterReturnsTheStateAfterwardsOrThePlatformError) {
    script->status = 1;
    script->statusAfterUnregister = 0;
    EXPECT_EQ(manager().unregisterHelper(), HelperRegistrationState::notRegistered);
    EXPECT_THAT(script->calls, ElementsAre(loginItemCall, "unregister"));

    // The first half left the status at 0, so it is set back to 1. `statusAfterUnregister` is
    // still set, but the error is thrown before it applies.
    script->status = 1;
    script->unregisterError = std::errc::timed_out;
    try {
        manager().unregisterHelper();
        FAIL() << "unregistering should fail";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::timed_out));
    }
}

TEST_F(BackgroundServiceManagerTest, OpeningTheSettingsAsksThePlatform) {
    manager().openSystemSettingsLoginItems();
    // No login item is requested: the manager calls the provider directly.
    EXPECT_THAT(script->calls, ElementsAre("openSettings"));
}

TEST_F(BackgroundServiceManagerTest, OperationsRunOneAtATime) {
    script->callDuration = std::chrono::microseconds(200);
    script->statusAfterRegister = 1;
    script->statusAfterUnregister = 0;
    // All threads must use this one manager, since the test is about calls made on the same
    // instance.
    auto shared = manager();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&shared, t] {
            for (int i = 0; i < 25; ++i) {
                // Offsets each thread by its index, so the threads begin with different
                // operations: at `i` 0 they take cases 0 to 3. Over 25 rounds each thread runs
                // each of the five operations five times.
                switch ((t + i) % 5) {
                    case 0:
                        shared.helperRegistrationState();
                        break;
                    case 1:
                        shared.registerHelper();
                        break;
                    case 2:
                        shared.startHelper();
                        break;
                    case 3:
                        shared.unregisterHelper();
                        break;
                    default:
                        shared.openSystemSettingsLoginItems();
                }
            }
        });
    }
    // Joined before the maximum is read, and before `shared`, which the threads hold by reference,
    // goes out of scope.
    for (auto& thread : threads) {
        thread.join();
    }
    // A value of 2 or more would mean that calls overlapped, and 0 that none reached the fake.
    EXPECT_EQ(script->mostInside, 1);
}

/// The manager over the real autostart layer, with the idle program as the helper.
class BackgroundServiceManagerAutostartTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::installIdleProcess(helper); }
    // Runs even after a failed `ASSERT`, and before the members are destroyed, so the helper
    // processes are ended while the temporary directory still exists.
    void TearDown() override { EXPECT_TRUE(testing::killProcessesRunning(helper)); }

    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse order, so it also outlasts the environment variables and the manager.
    testing::TemporaryDirectory root;
    ScopedEnvironmentVariable home{"HOME", (root / "home").string()};
    // Directs the autostart entry into the temporary directory, where the test looks for it under
    // `config/autostart`, rather than into the user's own configuration.
    ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (root / "config").string()};
    std::filesystem::path helper =
        root /
        "InkvaultApp.app/Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    BackgroundServiceManager manager{std::make_shared<AutostartLoginItemProvider>(
                                         AutostartLoginItemProvider::ExecutableTable{{helperID, helper}}),
                                     helperID, true};
};

TEST_F(BackgroundServiceManagerAutostartTest, StartHelperStartsAndRestartsTheHelper) {
    // The helper takes a while to end after SIGTERM: the new one must start only after it.
    ScopedEnvironmentVariable exitDelay("INKVAULT_IDLE_PROCESS_EXIT_DELAY_MS", std::string("300"));
    EXPECT_EQ(manager.helperRegistrationState(), HelperRegistrationState::notRegistered);
    EXPECT_EQ(manager.startHelper(), HelperRegistrationState::enabled);
    const auto first = runningProcessIDs(helper);
    // An `ASSERT`, because comparing process lists later says nothing about a restart unless
    // exactly one helper was running.
    ASSERT_EQ(first.size(), 1u);

    // Enabled: the running helper is ended and a new one started in its place.
    EXPECT_EQ(manager.startHelper(), HelperRegistrationState::enabled);
    const auto second = runningProcessIDs(helper);
    // Had the old helper still been in its 300 ms exit delay when `startHelper` returned, two
    // processes would be listed here.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);

    EXPECT_EQ(manager.unregisterHelper(), HelperRegistrationState::notRegistered);
    EXPECT_THAT(runningProcessIDs(helper), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(root / "config/autostart/dev.inkvault.monitor.desktop"));

    // With the entry gone and the process ended, only the missing executable separates this from
    // the state at the start, turning `notRegistered` into `notFound`. Starting then returns that
    // state rather than throwing.
    std::filesystem::remove(helper);
    EXPECT_EQ(manager.helperRegistrationState(), HelperRegistrationState::notFound);
    EXPECT_EQ(manager.startHelper(), HelperRegistrationState::notFound);
}

}  // namespace
}  // namespace inkvault
