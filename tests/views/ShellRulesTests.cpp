/*
 * Checks the rules around starting and running the app shell: launch mode, the per-root window
 * address, the logs folder, status item defaults, window visibility, menus and bootstrap. Settings
 * arrive as argument lists, Environment maps or a recording fake, so most tests need no real
 * desktop. The logs test also sets a process environment variable. The bootstrap tests pass in
 * factories and a policy callback, then read from the recorded calls what ran and in which order.
 */
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/ShellRules.hpp"
#include "platform/Errors.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

// The argument must match as a whole but may stand at any position, even the first. A value
// suffix, other letter case, a cut-off name or a leading space all leave the launch in the
// foreground.
TEST(ShellRulesTests, OnlyTheExactHiddenBrokerArgumentSelectsTheHiddenBroker) {
    struct Case {
        std::vector<std::string> arguments;
        AppLaunchMode expected;
    };
    for (const auto& [arguments, expected] : std::vector<Case>{
             {{"/app/InkvaultApp"}, AppLaunchMode::foregroundUI},
             {{"/app/InkvaultApp", "--inkvault-broker-hidden"}, AppLaunchMode::hiddenBroker},
             {{"/app/InkvaultApp", "-x", "--inkvault-broker-hidden", "y"}, AppLaunchMode::hiddenBroker},
             {{"--inkvault-broker-hidden"}, AppLaunchMode::hiddenBroker},
             {{"/app/InkvaultApp", "--inkvault-broker-hidden=1"}, AppLaunchMode::foregroundUI},
             {{"/app/InkvaultApp", "--Inkvault-Broker-Hidden"}, AppLaunchMode::foregroundUI},
             {{"/app/InkvaultApp", "--inkvault-broker-hidde"}, AppLaunchMode::foregroundUI},
             {{"/app/InkvaultApp", " --inkvault-broker-hidden"}, AppLaunchMode::foregroundUI},
         }) {
        EXPECT_EQ(launchModeFromArguments(arguments), expected) << ::testing::PrintToString(arguments);
    }
}

TEST(ShellRulesTests, TheRunningWindowIsFoundPerStorageRootInTheRuntimeFolderElseInTheRoot) {
    const Environment runtime{{"XDG_RUNTIME_DIR", "/run/user/1000"}};
    const auto first =
        windowInstanceAddress("/home/sam/.local/share/group.dev.inkvault.shared/Inkvault", runtime);
    EXPECT_EQ(first.socket.parent_path(), "/run/user/1000");
    EXPECT_EQ(first.lock.parent_path(), "/run/user/1000");
    // stem() removes only the last extension, so the dots inside "dev.inkvault.app-" survive.
    const std::string name = first.socket.stem().string();
    // The prefix has 17 characters and the part that tells roots apart has 16, so the name is 33
    // long whatever the length of the root path.
    ASSERT_EQ(name.size(), std::string("dev.inkvault.app-").size() + 16) << name;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(name.rfind("dev.inkvault.app-", 0), 0u) << name;
    EXPECT_EQ(first.socket.extension(), ".socket");
    EXPECT_EQ(first.lock, first.socket.parent_path() / (name + ".lock"));
    // The same root always meets the same instance; another root (a test's, a second profile) its own.
    EXPECT_EQ(windowInstanceAddress("/home/sam/.local/share/group.dev.inkvault.shared/Inkvault", runtime),
              first);
    EXPECT_NE(windowInstanceAddress("/tmp/inkvault-test/root", runtime).socket, first.socket);

    // Without a usable runtime folder the storage root itself holds both.
    for (const auto& environment : {Environment{}, Environment{{"XDG_RUNTIME_DIR", ""}},
                                    Environment{{"XDG_RUNTIME_DIR", "relative/run"}}}) {
        // Unset, empty and relative values are treated alike. The names here carry no per-root
        // part, as the folder is the storage root itself.
        EXPECT_EQ(windowInstanceAddress("/srv/inkvault", environment),
                  (WindowInstanceAddress{"/srv/inkvault/window.socket", "/srv/inkvault/window.lock"}));
    }
}

TEST(ShellRulesTests, TheLogsFolderComesFromTheStorageRootThenTheAppGroupContainer) {
    testing::TemporaryDirectory home;
    struct Case {
        std::optional<std::string> storageRoot;
        std::optional<std::string> dataHome;
        std::optional<std::filesystem::path> expected;
    };
    // Only a path: the test never creates this folder, so the check at the end would notice if
    // looking up the logs folder did.
    const std::filesystem::path dataHome = home / "data";
    for (const auto& [storageRoot, xdgDataHome, expected] : std::vector<Case>{
             {"/srv/vault", dataHome.string(), std::filesystem::path("/srv/vault/Logs")},
             {"", dataHome.string(), dataHome / "group.dev.inkvault.shared/Inkvault/Logs"},
             {std::nullopt, dataHome.string(), dataHome / "group.dev.inkvault.shared/Inkvault/Logs"},
         }) {
        // The data home is set in the process environment and is absent from the map passed in,
        // while the storage root travels only in the map. The expected paths thus show that the
        // container is located through the process variable. The object lives for one pass of the
        // loop.
        testing::ScopedEnvironmentVariable variable("XDG_DATA_HOME", xdgDataHome);
        Environment environment{{"HOME", home.path().string()}};
        // A missing key and an empty value are separate cases, and both must fall back to the app
        // group container.
        if (storageRoot) {
            environment["INKVAULT_STORAGE_ROOT"] = *storageRoot;
        }
        EXPECT_EQ(logsDirectoryURL(environment), expected) << storageRoot.value_or("(unset)");
    }
    // Nothing is created.
    EXPECT_FALSE(std::filesystem::exists(dataHome));
}

// In-memory defaults that keep each value as text, so one map comparison covers doubles and
// booleans. std::to_string writes six decimals, hence "5300.000000" for 5300.
class RecordingDefaults final : public UserDefaults {
  public:
    // std::less<> lets find take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> values;
    int synchronizations = 0;

    bool contains(std::string_view key) const override { return values.find(key) != values.end(); }
    void setDouble(std::string_view key, double value) override {
        values[std::string(key)] = std::to_string(value);
    }
    void setBool(std::string_view key, bool value) override {
        values[std::string(key)] = value ? "true" : "false";
    }
    void synchronize() override { ++synchronizations; }
};

TEST(ShellRulesTests, StatusItemDefaultsAreWrittenOnlyWithoutAStoredPosition) {
    // With nothing stored, both keys are written and then synchronized once.
    RecordingDefaults first;
    applyStatusItemDefaults(first);
    EXPECT_EQ(first.values, (decltype(first.values){{"NSStatusItem Preferred Position Item-0", "5300.000000"},
                                                    {"NSStatusItem Visible Item-0", "true"}}));
    EXPECT_EQ(first.synchronizations, 1);

    RecordingDefaults moved;
    moved.values = {{"NSStatusItem Preferred Position Item-0", "120.000000"}};
    applyStatusItemDefaults(moved);
    EXPECT_EQ(moved.values.size(), 1u);  // the missing visibility stays missing
    EXPECT_EQ(moved.synchronizations, 0);

    // The position key alone decides. Without it, visibility is written too, and a stored "false"
    // is replaced.
    RecordingDefaults hiddenOnly;
    hiddenOnly.values = {{"NSStatusItem Visible Item-0", "false"}};
    applyStatusItemDefaults(hiddenOnly);
    EXPECT_EQ(hiddenOnly.values.at("NSStatusItem Visible Item-0"), "true");
}

TEST(ShellRulesTests, OnlyAVisibleNormalDocumentWindowCountsAsVisibleMainWindow) {
    // The baseline meets every condition. Each variant below changes one field, so failing a
    // single condition is enough to disqualify a window.
    const WindowFacts shown{false, true, 0, true, false};
    EXPECT_TRUE(hasVisibleMainWindow({shown}));
    EXPECT_FALSE(hasVisibleMainWindow({}));
    WindowFacts panel = shown;
    panel.isPanel = true;
    WindowFacts minimized = shown;
    minimized.isMinimized = true;
    WindowFacts floating = shown;
    floating.level = 3;
    WindowFacts hidden = shown;
    hidden.isVisible = false;
    WindowFacts auxiliary = shown;
    auxiliary.canBecomeMainWindow = false;
    // The five variants are checked together: if any one of them counted, the result would be
    // true.
    EXPECT_FALSE(hasVisibleMainWindow({panel, minimized, floating, hidden, auxiliary}));
    // One qualifying window is enough, whatever else is in the list and wherever it stands.
    EXPECT_TRUE(hasVisibleMainWindow({panel, hidden, shown}));
}

// Reduces menu items to the two fields the menu tests compare. Shortcuts and dividers drop out
// here, so the test checks them separately on the Quit item.
std::vector<std::pair<std::string, bool>> titlesAndEnabled(const std::vector<MenuItem>& items) {
    std::vector<std::pair<std::string, bool>> result;
    for (const auto& item : items) {
        result.emplace_back(item.title, item.enabled);
    }
    return result;
}

// The argument has three states: a runtime is active, none is active, or there is no model.
// "Disable Monitoring and Quit" needs the first, "Open Quillstash" needs a model, and "Quit
// Quillstash" is enabled in all three.
TEST(ShellRulesTests, MenusEnableTheStopItemsOnlyWhileAMonitoringRuntimeIsActive) {
    using Items = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(
        titlesAndEnabled(trayMenuItems(true)),
        (Items{{"Open Quillstash", true}, {"Disable Monitoring and Quit", true}, {"Quit Quillstash", true}}));
    EXPECT_EQ(titlesAndEnabled(trayMenuItems(false)), (Items{{"Open Quillstash", true},
                                                             {"Disable Monitoring and Quit", false},
                                                             {"Quit Quillstash", true}}));
    // Without a model only Quit is offered.
    EXPECT_EQ(titlesAndEnabled(trayMenuItems(std::nullopt)), (Items{{"Open Quillstash", false},
                                                                    {"Disable Monitoring and Quit", false},
                                                                    {"Quit Quillstash", true}}));
    const auto quit = trayMenuItems(true).back();
    EXPECT_TRUE(quit.dividerBefore);
    EXPECT_EQ(quit.shortcut, "Ctrl+Q");

    // Unlike the tray, the application menu treats a missing model like an inactive runtime: only
    // the stop item changes, and the other items stay enabled.
    for (const auto& active :
         {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        const auto groups = applicationCommandGroups(active);
        // An ASSERT, because the lines below index both groups.
        ASSERT_EQ(groups.size(), 2u);
        EXPECT_EQ(titlesAndEnabled(groups[0].items),
                  (Items{{"About Quillstash", true},
                         {"Quit Quillstash", true},
                         {"Stop Monitoring and Quit", active.value_or(false)}}));
        EXPECT_EQ(titlesAndEnabled(groups[1].items),
                  (Items{{"Contact Support...", true}, {"Check for Updates...", true}}));
    }
}

TEST(ShellRulesTests, AContainerThatFailsLeavesAFailureWithItsMessageAndLogsFolder) {
    struct Case {
        bool brokerHidden;
        std::optional<std::string> storageRoot;
        std::vector<ActivationPolicy> expectedPolicies;
        std::optional<std::filesystem::path> expectedLogs;
    };
    for (const auto& [hidden, storageRoot, expectedPolicies, expectedLogs] : std::vector<Case>{
             {false, "/srv/vault", {}, std::filesystem::path("/srv/vault/Logs")},
             // A hidden launch turns accessory first and regular again so the failure can be seen.
             {true,
              "/srv/vault",
              {ActivationPolicy::accessory, ActivationPolicy::regular},
              std::filesystem::path("/srv/vault/Logs")},
         }) {
        // Records every policy change in order, so the test can tell accessory followed by regular
        // from the reverse. A foreground launch must leave it empty.
        std::vector<ActivationPolicy> policies;
        bool modelMade = false;
        Environment environment;
        if (storageRoot) {
            environment["INKVAULT_STORAGE_ROOT"] = *storageRoot;
        }
        const InkvaultBootstrap bootstrap(
            hidden,
            []() -> std::shared_ptr<InkvaultContainer> {
                // Only the message of this error is expected in the failure; its domain and code
                // are not part of the text.
                throw DomainError("Inkvault.Test", 7, "Disk full.");
            },
            [&](std::shared_ptr<InkvaultContainer>, AppLaunchMode) {
                // Setting a flag here proves that the model factory is not called once the
                // container factory has thrown.
                modelMade = true;
                return std::shared_ptr<AppModel>();
            },
            [&](ActivationPolicy policy) { policies.push_back(policy); }, environment);
        EXPECT_EQ(bootstrap.model(), nullptr);
        EXPECT_FALSE(modelMade);
        EXPECT_EQ(bootstrap.startupFailure(), (AppStartupFailure{"Disk full.", expectedLogs}));
        EXPECT_EQ(policies, expectedPolicies);
    }
}

// The counterpart of the failing bootstrap: success means the container factory returned without
// throwing. It returns a null pointer here, and that still leads to the model factory and no
// startup failure.
TEST(ShellRulesTests, ABootstrapThatBuildsTheContainerMakesTheModelInTheLaunchMode) {
    for (const bool hidden : {false, true}) {
        std::vector<ActivationPolicy> policies;
        // Stays empty unless the model factory runs, so comparing it below proves both the call
        // and the mode passed.
        std::optional<AppLaunchMode> mode;
        const InkvaultBootstrap bootstrap(
            hidden, [] { return std::shared_ptr<InkvaultContainer>(); },
            [&](std::shared_ptr<InkvaultContainer>, AppLaunchMode launchMode) {
                mode = launchMode;
                return std::shared_ptr<AppModel>();
            },
            [&](ActivationPolicy policy) { policies.push_back(policy); }, Environment{});
        EXPECT_EQ(bootstrap.startupFailure(), std::nullopt);
        EXPECT_EQ(mode, hidden ? AppLaunchMode::hiddenBroker : AppLaunchMode::foregroundUI);
        // A successful hidden launch stays accessory; the switch back to regular belongs to the
        // failure path.
        EXPECT_EQ(policies,
                  hidden ? std::vector{ActivationPolicy::accessory} : std::vector<ActivationPolicy>{});
    }
}

}  // namespace
}  // namespace inkvault
