// Which processes serve a storage root: the root another process resolves from the environment it
// was started with is the one this process resolves from the same variables, and only processes of
// this user that resolve this root belong to it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "InkvaultCore/store/StoragePaths.hpp"
#include "InkvaultCore/store/StorageRootProcessScope.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/UserHome.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using testing::ChildProcess;
using testing::ChildProcessSetting;
using testing::ScopedEnvironmentVariable;
using testing::TemporaryDirectory;

// The group that resolveRootDirectory uses when it is called without one, so the expected roots
// below can be built from it.
constexpr std::string_view group = StoragePaths::defaultAppGroupID;

TEST(StoragePathsResolutionTest, AnotherProcessesRootFollowsTheRulesOfItsVariables) {
    const std::filesystem::path cwd = "/work/folder";
    // Taken from the user database and not from HOME, because the last rows must end there
    // whatever HOME this test itself runs with.
    const auto passwdHome = userDatabaseHomeDirectory(::getuid());
    ASSERT_TRUE(passwdHome.has_value());
    // Each row is the whole environment of an imagined process. The folders named need not exist:
    // the expected roots follow from the strings, the current folder and the user number alone.
    const struct Case {
        const char* name;
        Environment environment;
        std::optional<std::filesystem::path> root;
    } cases[] = {
        {"the variable, as given",
         {{"INKVAULT_STORAGE_ROOT", "/store/root"}, {"XDG_DATA_HOME", "/data"}},
         "/store/root"},
        {"a relative variable, from the current folder",
         {{"INKVAULT_STORAGE_ROOT", "store/./root"}},
         cwd / "store/./root"},
        {"an empty variable, then the data home",
         {{"INKVAULT_STORAGE_ROOT", ""}, {"XDG_DATA_HOME", "/data"}},
         std::filesystem::path("/data") / group / "Inkvault"},
        {"a relative data home is no data home",
         {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/a"}},
         std::filesystem::path("/home/a/.local/share") / group / "Inkvault"},
        {"no home variable: the user database's", {}, *passwdHome / ".local/share" / group / "Inkvault"},
        {"an empty home variable counts as none",
         {{"HOME", ""}},
         *passwdHome / ".local/share" / group / "Inkvault"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoragePaths::resolveRootDirectory(c.environment, cwd, ::getuid()), c.root) << c.name;
    }
    // With a group argument of its own, this call ends in the fallback layout
    // Inkvault/DevelopmentShared, still under the data home of the variables.
    EXPECT_EQ(StoragePaths::resolveRootDirectory({{"XDG_DATA_HOME", "/data"}}, cwd, ::getuid(), ""),
              std::filesystem::path("/data/Inkvault/DevelopmentShared"));
}

TEST(StoragePathsResolutionTest, ThisProcessResolvesItsOwnRootAsTheContainerDoes) {
    TemporaryDirectory folder;
    // The second round of the loop has no XDG_DATA_HOME, so the root then comes from HOME. Without
    // this line makeDefault would create its folders in the real home of whoever runs the test.
    const ScopedEnvironmentVariable home("HOME", (folder / "home").string());
    // An override inherited from outside would win over both home rules, and neither would be
    // tested.
    const ScopedEnvironmentVariable root("INKVAULT_STORAGE_ROOT", std::nullopt);
    for (const auto& dataHome :
         {std::optional<std::string>((folder / "data").string()), std::optional<std::string>()}) {
        const ScopedEnvironmentVariable variable("XDG_DATA_HOME", dataHome);
        const auto paths =
            StoragePaths::makeDefault(FileManager::defaultManager(), group, processEnvironment());
        // Three routes have to agree on the root: the container that makeDefault prepared, the
        // resolution from the variables, and the scope of this process. Where they differ, a
        // process would not be recognised as one of its own root.
        EXPECT_EQ(StoragePaths::resolveRootDirectory(processEnvironment(), std::filesystem::current_path(),
                                                     ::getuid()),
                  paths.rootDirectory());
        EXPECT_EQ(StorageRootProcessScope::forProcessEnvironment().rootDirectory(), paths.rootDirectory());
    }
}

/// Idle processes started with environments of their own, as the helper, a hidden broker or a
/// window of some storage root would be.
class StorageRootProcessScopeTest : public ::testing::Test {
  protected:
    StorageRootProcessScopeTest() {
        testing::installIdleProcess(program);
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(otherRoot);
        // Gives the root a second spelling, for a process that names it through the link.
        std::filesystem::create_directory_symlink(root, folder / "link");
    }

    // Keep the returned pointer for as long as the pid is used: destroying it kills and reaps the
    // process, after which the number may go to another one.
    std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> environment,
                                        std::optional<std::filesystem::path> currentDirectory = std::nullopt,
                                        std::optional<uid_t> userID = std::nullopt) {
        return std::make_unique<ChildProcess>(
            program, std::vector<std::string>{},
            ChildProcessSetting{std::move(environment), currentDirectory, userID});
    }

    // Declared first because the paths and the scope below are built from it, in the order of
    // declaration.
    TemporaryDirectory folder;
    std::filesystem::path program = folder / "Helper.app/Contents/MacOS/Helper";
    std::filesystem::path root = folder / "root";
    std::filesystem::path otherRoot = folder / "other";
    StorageRootProcessScope scope{root};
};

TEST_F(StorageRootProcessScopeTest, ProcessesThatResolveThisRootBelongToItAndOthersDoNot) {
    const auto dataHome = folder / "data";
    // Nothing creates this root on disk, so a process must be matched to it by the path alone.
    const StorageRootProcessScope dataHomeScope(dataHome / group / "Inkvault");
    const auto byVariable = start({{"INKVAULT_STORAGE_ROOT", root.string()}});
    // As text, the link with its trailing slash differs from the root. Only a comparison of the
    // folders they lead to makes them equal.
    const auto throughLink = start({{"INKVAULT_STORAGE_ROOT", (folder / "link").string() + "/"}});
    // The relative value counts from the current folder of the process that carries it, which is
    // the temporary folder here, and not from that of this test.
    const auto relative = start({{"INKVAULT_STORAGE_ROOT", "root"}}, folder.path());
    const auto otherRootProcess = start({{"INKVAULT_STORAGE_ROOT", otherRoot.string()}});
    const auto byDataHome = start({{"XDG_DATA_HOME", dataHome.string()}});
    const auto byHome = start({{"HOME", (folder / "home").string()}});

    EXPECT_TRUE(scope.includes(byVariable->pid()));
    EXPECT_TRUE(scope.includes(throughLink->pid()));
    EXPECT_TRUE(scope.includes(relative->pid()));
    EXPECT_FALSE(scope.includes(otherRootProcess->pid()));
    EXPECT_FALSE(scope.includes(byDataHome->pid()));
    EXPECT_TRUE(dataHomeScope.includes(byDataHome->pid()));
    EXPECT_FALSE(dataHomeScope.includes(byVariable->pid()));
    EXPECT_TRUE(
        StorageRootProcessScope(folder / "home/.local/share" / group / "Inkvault").includes(byHome->pid()));
    // To a signal test, pid 0 means the caller's own process group and would look alive; the scope
    // must still say no.
    EXPECT_FALSE(scope.includes(0));
}

TEST_F(StorageRootProcessScopeTest, AnotherUsersProcessNeverBelongsAndAnEndedOneIsNotAlive) {
    const std::map<std::string, std::string> environment{{"INKVAULT_STORAGE_ROOT", root.string()}};
    auto own = start(environment);
    const pid_t ownPID = own->pid();
    const ScopedProcessLivenessProbe liveness(scope);
    EXPECT_TRUE(liveness.isAlive(ownPID));
    // The second argument is the time at which the pid was recorded. A record made now is later
    // than the start of the child, so it can mean this process; one made 3600 seconds ago is older
    // than the child and cannot.
    EXPECT_TRUE(liveness.isRecordedProcessAlive(ownPID, SystemClock::shared().now()));
    EXPECT_FALSE(liveness.isRecordedProcessAlive(ownPID, SystemClock::shared().now() - 3600))
        << "a process that started after it was recorded is another one under the same pid";
    own.reset();  // killed and reaped
    EXPECT_FALSE(liveness.isAlive(ownPID));

    // The checks above have run for every user by now; only the part below depends on being root.
    if (::getuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    // The nobody user may reach and run the program.
    using std::filesystem::perms;
    // Execute permission on the folder lets others pass through it to a name they know, without
    // listing it.
    std::filesystem::permissions(folder.path(), perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(program, perms::others_read | perms::others_exec,
                                 std::filesystem::perm_options::add);
    // The environment is the same as that of the first process, so the user is the only thing that
    // can keep this one out.
    const auto other = start(environment, std::nullopt, 65534);
    EXPECT_EQ(ProcessTable::system().userID(other->pid()), 65534u);
    EXPECT_FALSE(scope.includes(other->pid()));
    EXPECT_FALSE(liveness.isAlive(other->pid()));
    // Shows that the process is running, so the two refusals above cannot come from an early exit.
    EXPECT_TRUE(isProcessAlive(other->pid())) << "the signal test alone counts it";
}

TEST(ProcessTableIdentityTest, AProcessesUserEnvironmentAndFolderAreRead) {
    TemporaryDirectory folder;
    const auto program = folder / "Idle";
    testing::installIdleProcess(program);
    ChildProcessSetting setting;
    // The values cover what splitting NAME=value can get wrong: an equals sign inside a value, and
    // a variable set to nothing, which must stay an entry.
    setting.environment = std::map<std::string, std::string>{{"A", "1"}, {"B", "x=y"}, {"EMPTY", ""}};
    setting.currentDirectory = folder.path();
    const ChildProcess child(program, {}, setting);
    const auto& table = ProcessTable::system();
    EXPECT_EQ(table.userID(child.pid()), ::getuid());
    EXPECT_EQ(table.environment(child.pid()), (Environment{{"A", "1"}, {"B", "x=y"}, {"EMPTY", ""}}));
    // The system reports the folder with its links resolved, and a temporary folder may lie behind
    // one, so the expected path is resolved as well.
    EXPECT_EQ(table.currentDirectory(child.pid()), std::filesystem::canonical(folder.path()));
    EXPECT_EQ(table.userID(0), std::nullopt);
    EXPECT_EQ(table.environment(0), std::nullopt);
    EXPECT_TRUE(UserProcessScope().includes(child.pid()));
    // The same child, seen as a user with another number, is left out. No such user has to exist.
    EXPECT_FALSE(UserProcessScope(table, ::getuid() + 1).includes(child.pid()));
}

}  // namespace
}  // namespace inkvault
