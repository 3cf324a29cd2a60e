// The helper's login item of each storage root: its own autostart entry, which starts the helper for
// that root; roots side by side leave each other's entry and helper alone.
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "InkvaultCore/service/BackgroundServiceManager.hpp"
#include "InkvaultCore/service/HelperLoginItem.hpp"
#include "platform/WorkspaceDesktopEntry.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using testing::ScopedEnvironmentVariable;

constexpr uid_t someUser = 4321;

TEST(HelperLoginItemConfigurationTest, TheDefaultRootKeepsTheBundleIdentifierAndAnyOtherGetsItsOwn) {
    testing::TemporaryDirectory folder;
    const auto data = folder / "data";
    const auto defaultRoot = data / "group.dev.inkvault.shared" / "Inkvault";
    std::filesystem::create_directories(defaultRoot);
    std::filesystem::create_directories(folder / "elsewhere");
    std::filesystem::create_directory_symlink(defaultRoot, folder / "link-to-default");
    const Environment environment{{"HOME", (folder / "home").string()}, {"XDG_DATA_HOME", data.string()}};
    const auto configurationOf = [&](const std::filesystem::path& root) {
        return helperLoginItemConfiguration(root, environment, folder.path(), someUser);
    };

    struct Case {
        const char* name;
        std::filesystem::path root;
    };
    // The default root however it is spelled: the entry of today, running the helper as it is.
    for (const auto& [name, root] :
         std::vector<Case>{{"as resolved", defaultRoot},
                           {"with a trailing slash", defaultRoot / ""},
                           {"through a link", folder / "link-to-default"},
                           {"relative", "data/group.dev.inkvault.shared/Inkvault"}}) {
        EXPECT_EQ(configurationOf(root), (HelperLoginItemConfiguration{"dev.inkvault.monitor", std::nullopt}))
            << name;
    }
    // Whatever root the process itself was given: the default one is resolved without it.
    const Environment givenTheDefault{{"HOME", (folder / "home").string()},
                                      {"XDG_DATA_HOME", data.string()},
                                      {"INKVAULT_STORAGE_ROOT", defaultRoot.string()}};
    EXPECT_EQ(helperLoginItemConfiguration(defaultRoot, givenTheDefault, folder.path(), someUser).identifier,
              "dev.inkvault.monitor");

    // Another root: a name of its own, and the root handed to the helper as the process has it.
    const auto other = configurationOf(folder / "elsewhere");
    EXPECT_THAT(other.identifier, MatchesRegex("dev\\.inkvault\\.monitor-[0-9a-f]{16}"));
    EXPECT_EQ(other.storageRoot, folder / "elsewhere");
    EXPECT_EQ(configurationOf("elsewhere"), other) << "a relative root is the same folder";
    EXPECT_EQ(configurationOf(folder / "x" / ".." / "elsewhere").identifier, other.identifier);
    EXPECT_NE(configurationOf(folder / "elsewhere2").identifier, other.identifier);
    EXPECT_NE(configurationOf(folder / "Elsewhere").identifier, other.identifier);
    // Without a home nothing is the default root.
    EXPECT_NE(helperLoginItemConfiguration(defaultRoot, {}, folder.path(), static_cast<uid_t>(-2)).identifier,
              "dev.inkvault.monitor");

    EXPECT_EQ(
        other.command("/opt/InkvaultMonitor").arguments(),
        (std::vector<std::string>{"/usr/bin/env", "INKVAULT_STORAGE_ROOT=" + (folder / "elsewhere").string(),
                                  "/opt/InkvaultMonitor"}));
    EXPECT_EQ(configurationOf(defaultRoot).command("/opt/InkvaultMonitor").arguments(),
              (std::vector<std::string>{"/opt/InkvaultMonitor"}));
}

/// Two storage roots of one user side by side, the default one and one given by
/// `INKVAULT_STORAGE_ROOT` (with characters an entry's command line must quote), each with the
/// login-item manager its programs make, and the idle program as the bundle's helper.
class HelperLoginItemRootsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::installIdleProcess(helper);
        std::filesystem::create_directories(defaultRoot);
        std::filesystem::create_directories(otherRoot);
    }
    void TearDown() override { EXPECT_TRUE(testing::killProcessesRunning(helper)); }

    /// The manager a program of `root` makes; `givenRoot` is the variable it was started with.
    std::shared_ptr<BackgroundServiceManager> managerOf(const std::filesystem::path& root,
                                                        const std::optional<std::string>& givenRoot) {
        storageRoot.emplace("INKVAULT_STORAGE_ROOT", givenRoot);
        return makeHelperLoginItemManager(root, helper, processEnvironment());
    }

    /// The helpers that run, and the root each was given (empty: none).
    std::map<pid_t, std::string> runningHelpers() const {
        std::map<pid_t, std::string> helpers;
        for (const pid_t pid : runningProcessIDs(helper)) {
            std::istringstream environ(
                testing::readFile(std::filesystem::path("/proc") / std::to_string(pid) / "environ"));
            std::string& root = helpers[pid];
            for (std::string variable; std::getline(environ, variable, '\0');) {
                if (variable.starts_with("INKVAULT_STORAGE_ROOT=")) {
                    root = variable.substr(variable.find('=') + 1);
                }
            }
        }
        return helpers;
    }

    testing::TemporaryDirectory folder;
    ScopedEnvironmentVariable home{"HOME", (folder / "home").string()};
    ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (folder / "config").string()};
    ScopedEnvironmentVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    ScopedEnvironmentVariable managed{"INKVAULT_USE_MANAGED_HELPER", std::nullopt};
    std::optional<ScopedEnvironmentVariable> storageRoot;
    std::filesystem::path helper =
        folder /
        "InkvaultApp.app/Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor";
    std::filesystem::path autostart = folder / "config" / "autostart";
    std::filesystem::path defaultRoot = folder / "data" / "group.dev.inkvault.shared" / "Inkvault";
    std::filesystem::path otherRoot = folder / "Other 100% \"$root\"";
};

TEST_F(HelperLoginItemRootsTest, EachRootRegistersStartsAndUnregistersOnlyItsOwnHelper) {
    const auto defaultManager = managerOf(defaultRoot, std::nullopt);
    const auto otherManager = managerOf(otherRoot, otherRoot.string());
    EXPECT_EQ(defaultManager->helperBundleIdentifier(), "dev.inkvault.monitor");
    const std::string otherEntry = otherManager->helperBundleIdentifier() + ".desktop";

    // The default root's program (started without the variable) registers its item.
    storageRoot.emplace("INKVAULT_STORAGE_ROOT", std::nullopt);
    EXPECT_EQ(defaultManager->registerHelper(), HelperRegistrationState::enabled);
    EXPECT_EQ(otherManager->helperRegistrationState(), HelperRegistrationState::notRegistered);
    ASSERT_TRUE(testing::eventually([&] { return runningHelpers().size() == 1; }));
    const pid_t defaultHelper = runningHelpers().begin()->first;
    EXPECT_EQ(runningHelpers().begin()->second, "") << "the default root's helper finds its root itself";

    // The other root's program registers its own: a second entry, a second helper, for that root.
    storageRoot.emplace("INKVAULT_STORAGE_ROOT", otherRoot.string());
    EXPECT_EQ(otherManager->registerHelper(), HelperRegistrationState::enabled);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(autostart)) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(entries, UnorderedElementsAre("dev.inkvault.monitor.desktop", otherEntry));
    const auto parsed = DesktopEntry::read(autostart / otherEntry);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(desktopEntryCommandLines(*parsed, {}),
              (std::vector<DesktopCommandLine>{
                  {"/usr/bin/env", {"INKVAULT_STORAGE_ROOT=" + otherRoot.string(), helper.string()}}}));
    ASSERT_TRUE(testing::eventually([&] { return runningHelpers().size() == 2; }));
    const auto helpers = runningHelpers();
    EXPECT_EQ(helpers.at(defaultHelper), "");
    for (const auto& [pid, root] : helpers) {
        EXPECT_EQ(root, pid == defaultHelper ? "" : otherRoot.string()) << pid;
    }

    // Unregistering the other root removes its entry and ends its helper only.
    EXPECT_EQ(otherManager->unregisterHelper(), HelperRegistrationState::notRegistered);
    EXPECT_FALSE(std::filesystem::exists(autostart / otherEntry));
    EXPECT_TRUE(std::filesystem::exists(autostart / "dev.inkvault.monitor.desktop"));
    EXPECT_THAT(runningHelpers(), ElementsAre(std::pair<const pid_t, std::string>(defaultHelper, "")));
    EXPECT_EQ(defaultManager->helperRegistrationState(), HelperRegistrationState::enabled);

    // And the default root's leaves the other's registration alone.
    EXPECT_EQ(otherManager->registerHelper(), HelperRegistrationState::enabled);
    storageRoot.emplace("INKVAULT_STORAGE_ROOT", std::nullopt);
    EXPECT_EQ(defaultManager->unregisterHelper(), HelperRegistrationState::notRegistered);
    EXPECT_EQ(otherManager->helperRegistrationState(), HelperRegistrationState::enabled);
    ASSERT_TRUE(testing::eventually([&] { return runningHelpers().size() == 1; }));
    EXPECT_EQ(runningHelpers().begin()->second, otherRoot.string());
    EXPECT_EQ(otherManager->unregisterHelper(), HelperRegistrationState::notRegistered);
    EXPECT_THAT(runningHelpers(), IsEmpty());
}

TEST_F(HelperLoginItemRootsTest, TheEntryOfAnotherRootLocatesTheRootsOwnFile) {
    storageRoot.emplace("INKVAULT_STORAGE_ROOT", otherRoot.string());
    const auto otherIdentifier = helperLoginItemConfiguration(otherRoot).identifier;
    EXPECT_EQ(helperLoginItemEntryURL(otherRoot), autostart / (otherIdentifier + ".desktop"));
    storageRoot.emplace("INKVAULT_STORAGE_ROOT", std::nullopt);
    EXPECT_EQ(helperLoginItemEntryURL(defaultRoot), autostart / "dev.inkvault.monitor.desktop");
}

}  // namespace
}  // namespace inkvault
