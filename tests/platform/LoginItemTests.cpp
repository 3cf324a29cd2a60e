/*
 * Tests the login item that keeps its registration as a desktop entry in the autostart folder,
 * using real files and real processes under a temporary directory. The plain tests at the start
 * cover the two steps it builds on: finding the folder from the environment and quoting a command
 * into an Exec value that reads back unchanged. The fixture then installs an idle program as the
 * helper, and its tests register, read the entry, look the helper up by its executable path and
 * unregister. Many calls go through a newly built item, so what carries over between them is the
 * file on disk and the running process, not the object.
 */
#include <csignal>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/LoginItem.hpp"
#include "platform/ProcessScope.hpp"
#include "platform/SystemLog.hpp"
#include "platform/WorkspaceDesktopEntry.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::ElementsAre;
using testing::eventually;
using testing::installIdleProcess;
using ::testing::IsEmpty;
using testing::killProcessesRunning;
using testing::readFile;
using testing::ScopedEnvironmentVariable;
using ::testing::StartsWith;
using testing::TemporaryDirectory;
using testing::writeFile;

// Also the stem of the entry's file name: the item writes dev.inkvault.monitor.desktop.
constexpr const char* identifier = "dev.inkvault.monitor";

// The order is that of the directory iteration, which is unspecified, so callers compare against a
// single expected name. A missing folder throws, which fails the test.
std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Gives an empty string when the link cannot be read instead of throwing, so a descriptor that
// closes while /proc is being listed does not break the check.
std::string linkTarget(const std::filesystem::path& link) {
    std::error_code error;
    return std::filesystem::read_symlink(link, error).string();
}

// Zero means the operation returned normally. An exception that is not a std::system_error passes
// through and fails the test.
int errorCodeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(AutostartDirectoryTest, FollowsTheBaseDirectoryRules) {
    ScopedEnvironmentVariable home("HOME", std::string("/home/user"));
    struct Case {
        // No value stands for an unset variable, as opposed to one set to the empty string. Both
        // must lead to the fallback.
        std::optional<std::string> xdgConfigHome;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {std::nullopt, "/home/user/.config/autostart"},
        {std::string(""), "/home/user/.config/autostart"},
        {std::string("relative/config"), "/home/user/.config/autostart"},  // relative values are ignored
        {std::string("/config/home"), "/config/home/autostart"},
    };
    for (const auto& c : cases) {
        ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", c.xdgConfigHome);
        EXPECT_EQ(autostartDirectory(), c.expected) << c.xdgConfigHome.value_or("(unset)");
    }
}

// Covers the escaping in one direction, character by character; the round trip through the parser
// is tested separately below.
TEST(DesktopEntryExecValueTest, QuotesThePathAsOneArgumentAndEscapesItForTheEntry) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // Traced for the path /a\b: quoting turns its one backslash into two, and the string escapes
    // turn those into four. A percent sign is doubled because a single one would start a field
    // code. Newline, tab and return keep a single backslash, since only the string escapes deal
    // with them.
    const Case cases[] = {
        {"/opt/Inkvault/InkvaultMonitor", R"("/opt/Inkvault/InkvaultMonitor")"},
        {"/Users/a b/Inkvault App.app/x", R"("/Users/a b/Inkvault App.app/x")"},
        // Quoting escapes ", `, $ and \ with a backslash; the entry's string escapes then double
        // every backslash.
        {"/a\"b`c$d", R"("/a\\"b\\`c\\$d")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%/x", R"("/100%%/x")"},
        {"/a'b;c|d&e>f<g~h*i?j#k(l)m", R"("/a'b;c|d&e>f<g~h*i?j#k(l)m")"},
        {"/a\nb\tc\rd", R"("/a\nb\tc\rd")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopEntryExecValue(c.path), c.expected) << c.path;
    }
}

/// Directory paths a shell, the entry's string escapes or its field codes would read otherwise.
const std::vector<std::string> awkwardFolders{
    "/srv/Quill Stash/root",
    "/srv/it's \"quoted\"/root",
    "/srv/100% $HOME `id` \\back/root",
    "/srv/a;b|c&d>e<f~g*h?i#j(k)l/root",
    "/srv/new\nline\ttab\rreturn/root",
    " /leading space",
    "/srv/%f %u %%/root",
    "/srv/d\xC3\xA9j\xC3\xA0 vu/root",
};

// Writes a command, parses the entry and splits its Exec value again. The folder stands both
// inside a variable's value and at the start of a path, so an escaping mistake in either argument
// changes the vector.
TEST(DesktopEntryExecValueTest, AnArgumentVectorReadsBackAsTheSameVector) {
    for (const auto& folder : awkwardFolders) {
        const std::vector<std::string> arguments{"/usr/bin/env", "INKVAULT_STORAGE_ROOT=" + folder,
                                                 folder + "/InkvaultMonitor"};
        const std::string text =
            "[Desktop Entry]\nType=Application\nExec=" + desktopEntryExecValue(arguments) + "\n";
        EXPECT_EQ(text.find('\n'), std::string("[Desktop Entry]").size()) << "one line per key";
        const auto entry = DesktopEntry::parse(text, "/x.desktop");
        ASSERT_TRUE(entry.has_value()) << folder;
        const auto lines = desktopEntryCommandLines(*entry, {});
        ASSERT_EQ(lines.size(), 1u) << folder;
        // The first argument comes back as the program and the other two as its argument list, so
        // no folder may be split at a space or joined with its neighbour.
        EXPECT_EQ(lines.front(), (DesktopCommandLine{arguments.front(), {arguments[1], arguments[2]}}))
            << folder;
    }
    // Arguments are quoted even when they hold nothing special, and one space separates them.
    EXPECT_EQ(desktopEntryExecValue(std::vector<std::string>{"/usr/bin/env", "A=1", "/x"}),
              R"("/usr/bin/env" "A=1" "/x")");
}

// Gives each test its own home, configuration folder and helper program. The member order matters:
// root comes first because the variables and paths below it are built from it, and it is destroyed
// last.
class AutostartLoginItemTest : public ::testing::Test {
  protected:
    void SetUp() override { installIdleProcess(helper); }
    // A registered helper is detached and would outlive the test, so whatever still runs from the
    // helper path is ended here, also after a failed assertion.
    void TearDown() override { EXPECT_TRUE(killProcessesRunning(helper)); }

    // Builds a new item on each call, so a test that calls it twice also shows that nothing
    // depends on state kept in the object. The timeout bounds how long unregistering waits for the
    // helper to end.
    AutostartLoginItem item(std::chrono::milliseconds terminationTimeout = 5s) const {
        return AutostartLoginItem(identifier, helper, autostart, terminationTimeout);
    }

    TemporaryDirectory root;
    // Both variables point into the temporary directory, so a folder looked up from the
    // environment is the fixture's own and not that of the user running the tests.
    ScopedEnvironmentVariable home{"HOME", (root / "home").string()};
    ScopedEnvironmentVariable configHome{"XDG_CONFIG_HOME", (root / "config").string()};
    // A space in the path: the entry must still run it as one argument.
    std::filesystem::path helper = root / "Inkvault App" / "InkvaultMonitor";
    // The same folder autostartDirectory() yields under the variables above, which the provider
    // test relies on.
    std::filesystem::path autostart = root / "config" / "autostart";
    std::filesystem::path entry = autostart / "dev.inkvault.monitor.desktop";
};

// The existence of the file is what registers the item; its contents can only switch it off. Even
// an empty file counts as enabled.
TEST_F(AutostartLoginItemTest, StatusFollowsTheEntryAndItsSwitches) {
    struct Case {
        const char* contents;
        LoginItemStatus expected;
    };
    // The switches count only as exact keys of the [Desktop Entry] group. Spaces around key and
    // value and a carriage return at the line end are ignored, while comments, localized keys and
    // other groups have no effect.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/x\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\nHidden=true\n", LoginItemStatus::requiresApproval},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", LoginItemStatus::requiresApproval},
        {"[Desktop Entry]\n  Hidden = true  \n", LoginItemStatus::requiresApproval},
        {"[Desktop Entry]\r\nHidden=true\r\n", LoginItemStatus::requiresApproval},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", LoginItemStatus::enabled},
        {"# Hidden=true\n[Desktop Entry]\n#Hidden=true\n", LoginItemStatus::enabled},
        {"[Desktop Entry]\nHidden[de]=true\n", LoginItemStatus::enabled},  // another key
        {"[Desktop Action x]\nHidden=true\n", LoginItemStatus::enabled},   // another group
        {"[Desktop Entry]\nExec=/x\n[Other]\nHidden=true\n", LoginItemStatus::enabled},
        {"", LoginItemStatus::enabled},
    };
    EXPECT_EQ(item().status(), LoginItemStatus::notRegistered);
    for (const auto& c : cases) {
        writeFile(entry, c.contents);
        EXPECT_EQ(item().status(), c.expected) << c.contents;
    }
}

// The helper is judged before the entry: a valid entry is in place throughout, yet each unusable
// program path gives notFound.
TEST_F(AutostartLoginItemTest, StatusIsNotFoundWithoutAnExecutableHelper) {
    writeFile(entry, "[Desktop Entry]\nType=Application\n");
    const auto check = [&](const std::filesystem::path& executable, const char* what) {
        EXPECT_EQ(AutostartLoginItem(identifier, executable, autostart).status(), LoginItemStatus::notFound)
            << what;
    };
    check(root / "missing", "missing");
    check(root.path(), "a folder");
    check("Inkvault App/InkvaultMonitor", "a relative path");
    check("", "no path");
    writeFile(root / "plain", "data");
    // Leaves the file readable but without any execute bit, so existence alone is not enough to
    // pass.
    std::filesystem::permissions(root / "plain",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    check(root / "plain", "not executable");
    // The control: with the fixture's helper the same entry reads as enabled, so the results above
    // came from the program path.
    EXPECT_EQ(item().status(), LoginItemStatus::enabled);
}

TEST_F(AutostartLoginItemTest, RegisterWritesTheEntryAndStartsTheHelperDetached) {
    // A descriptor this process leaves open across exec must not reach the helper.
    const auto marker = root / "marker";
    writeFile(marker, "");
    // Opened without O_CLOEXEC, so a plain fork and exec would hand it on. It has to stay open
    // until registerItem has started the helper, or the check at the end would prove nothing.
    const int inherited = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(inherited, 0);

    auto login = item();
    login.registerItem();
    ::close(inherited);

    // The whole text is compared. The name is the helper's file name, and the quotes keep the
    // space in its folder from splitting the command.
    EXPECT_EQ(readFile(entry),
              "[Desktop Entry]\nType=Application\nName=InkvaultMonitor\nExec=\"" + helper.string() + "\"\n");
    // Also shows that no temporary file is left beside the entry.
    EXPECT_THAT(folderEntries(autostart), ElementsAre("dev.inkvault.monitor.desktop"));
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);

    const auto running = runningProcessIDs(helper);
    ASSERT_EQ(running.size(), 1u);
    const pid_t pid = running.front();
    // A session's ID equals the process ID of its leader, so equality means the helper does not
    // belong to the session of this process.
    EXPECT_EQ(::getsid(pid), pid);  // a session of its own
    const auto descriptors = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const char* standard : {"0", "1", "2"}) {
        EXPECT_EQ(linkTarget(descriptors / standard), "/dev/null") << standard;
    }
    // An inherited descriptor would show up here as a link to the marker file, whatever its
    // number.
    for (const auto& descriptor : std::filesystem::directory_iterator(descriptors)) {
        EXPECT_NE(linkTarget(descriptor.path()), marker.string()) << descriptor.path();
    }
}

// Checks both a helper that something else started and one that an earlier registration started.
TEST_F(AutostartLoginItemTest, RegisterStartsNoSecondHelper) {
    {
        // Started by the test, not by an item, so registration can only find it by looking at
        // running processes.
        ChildProcess running(helper);
        item().registerItem();
        EXPECT_THAT(runningProcessIDs(helper), ElementsAre(running.pid()));
    }
    // Waits until the first helper is gone; while it still ran, the next registration would find
    // it and start nothing.
    ASSERT_TRUE(eventually([&] { return runningProcessIDs(helper).empty(); }));
    item().registerItem();
    const auto started = runningProcessIDs(helper);
    ASSERT_EQ(started.size(), 1u);
    item().registerItem();
    // Comparing the process IDs, not just their number, shows that the helper was kept and not
    // ended and started anew.
    EXPECT_EQ(runningProcessIDs(helper), started);
}

// The old entry names another program but is not switched off, so it is overwritten as a whole and
// not merged.
TEST_F(AutostartLoginItemTest, RegisterReplacesAnOlderEntryOfTheItem) {
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=/old/place/InkvaultMonitor\n");
    item().registerItem();
    EXPECT_EQ(readFile(entry),
              "[Desktop Entry]\nType=Application\nName=InkvaultMonitor\nExec=\"" + helper.string() + "\"\n");
    EXPECT_THAT(folderEntries(autostart), ElementsAre("dev.inkvault.monitor.desktop"));
}

// Registering must not undo the user's choice: the file stays byte for byte as it was, the status
// asks for approval, and no helper is started.
TEST_F(AutostartLoginItemTest, RegisterKeepsAnEntryTheUserSwitchedOff) {
    for (const char* contents : {"[Desktop Entry]\nExec=/x\nHidden=true\n",
                                 "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n"}) {
        writeFile(entry, contents);
        item().registerItem();
        EXPECT_EQ(readFile(entry), contents);
        EXPECT_EQ(item().status(), LoginItemStatus::requiresApproval);
        EXPECT_THAT(runningProcessIDs(helper), IsEmpty());
    }
}

/// The fault and the path a failed registration names, and its POSIX error.
std::tuple<LoginItemRegistrationError::Fault, std::filesystem::path, int> registrationFault(
    const std::function<void()>& operation) {
    try {
        operation();
    } catch (const LoginItemRegistrationError& error) {
        return {error.fault(), error.path(), error.code().value()};
    }
    // An operation that throws nothing fails the test without ending it. The value-initialized
    // tuple returned next has an empty path and error 0, so the caller's comparison fails too.
    ADD_FAILURE() << "registered";
    return {};
}

// The error tells a program that is there but cannot be run (EACCES) from one that is missing
// (ENOENT).
TEST_F(AutostartLoginItemTest, RegisterFailsWithoutAnExecutableHelper) {
    using Fault = LoginItemRegistrationError::Fault;
    std::filesystem::permissions(helper,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(registrationFault([&] { item().registerItem(); }), std::tuple(Fault::program, helper, EACCES));
    std::filesystem::remove(helper);
    EXPECT_EQ(registrationFault([&] { item().registerItem(); }), std::tuple(Fault::program, helper, ENOENT));
    // The program is checked before anything is written: not even the folder was created.
    EXPECT_FALSE(std::filesystem::exists(autostart));
}

TEST_F(AutostartLoginItemTest, AnEntryThatCannotBeWrittenNamesItsFolderNotATemporaryFile) {
    using Fault = LoginItemRegistrationError::Fault;
    // The folder cannot be made: a file holds its name.
    writeFile(autostart, "not a folder");
    // Only the fault and the path are fixed here; of the error code the test asks no more than
    // that it is set.
    auto [fault, path, error] = registrationFault([&] { item().registerItem(); });
    EXPECT_EQ(std::tuple(fault, path), std::tuple(Fault::entryFolder, autostart));
    EXPECT_NE(error, 0);
    // The entry cannot be put in place: the temporary file written first is gone, and the folder is named.
    std::filesystem::remove(autostart);
    // A directory with something in it now has the entry's name, and a file cannot be renamed over
    // that. The call creates the autostart folder as well, so this time the failure comes at the
    // entry itself.
    std::filesystem::create_directories(entry / "in the way");
    std::tie(fault, path, error) = registrationFault([&] { item().registerItem(); });
    EXPECT_EQ(std::tuple(fault, path), std::tuple(Fault::entryFolder, autostart));
    // The one name left is the blocking directory, so the temporary file was removed.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(autostart), std::filesystem::directory_iterator()),
        1);
    EXPECT_THAT(runningProcessIDs(helper), IsEmpty()) << "nothing started without its entry";
}

// Unregistering is synchronous: it removes the entry, asks the helper to end and waits for it.
TEST_F(AutostartLoginItemTest, UnregisterRemovesTheEntryAndEndsTheHelper) {
    // The helper takes a while to end after SIGTERM, as one finishing its work does.
    ScopedEnvironmentVariable exitDelay("INKVAULT_IDLE_PROCESS_EXIT_DELAY_MS", std::string("300"));
    item().registerItem();
    // The process ID is kept for the check after unregistering. Signal 0 still reaches a zombie,
    // so only ESRCH shows that the process was also reaped.
    const auto started = runningProcessIDs(helper);
    ASSERT_EQ(started.size(), 1u);

    item().unregisterItem();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_THAT(runningProcessIDs(helper), IsEmpty());  // it has ended when the call returns
    EXPECT_EQ(item().status(), LoginItemStatus::notRegistered);
    // And it is reaped, not left as a zombie of this process.
    EXPECT_TRUE(eventually([&] { return ::kill(started.front(), 0) != 0 && errno == ESRCH; }));

    item().unregisterItem();  // nothing registered, nothing running: no error
    EXPECT_EQ(item().status(), LoginItemStatus::notRegistered);
}

// The helper is found by its full path, even when the file there is no longer the one the process
// was started from.
TEST_F(AutostartLoginItemTest, UnregisterEndsAHelperWhoseExecutableWasReplacedAndNothingElse) {
    ChildProcess old(helper);
    // An update puts a new file at the path; the old process keeps running the removed one.
    installIdleProcess(root / "update");
    // The rename replaces the directory entry, while the old process goes on with the removed
    // file. Linux then shows its executable link with " (deleted)" after the path, so a plain
    // comparison of the two would miss it.
    std::filesystem::rename(root / "update", helper);
    // Same file name in another folder: matching by name alone would end this process too.
    const auto other = root / "Other App" / "InkvaultMonitor";
    installIdleProcess(other);
    ChildProcess unrelated(other);
    ASSERT_THAT(runningProcessIDs(helper), ElementsAre(old.pid()));

    item().unregisterItem();
    EXPECT_THAT(runningProcessIDs(helper), IsEmpty());
    EXPECT_THAT(runningProcessIDs(other), ElementsAre(unrelated.pid()));
}

// A process scope narrows the item to the processes it may treat as its own, both when it looks
// for a running helper and when it ends one.
TEST_F(AutostartLoginItemTest, AHelperOutsideTheItemsScopeIsNeitherCountedNorEnded) {
    // The helper of another storage root runs the same executable.
    ChildProcess others(helper);
    // Leaves out a single process and accepts the rest, which is enough to stand for the helper of
    // another root.
    class AllBut final : public ProcessScope {
      public:
        explicit AllBut(pid_t excluded) : excluded_(excluded) {}
        bool includes(pid_t pid) const override { return pid != excluded_; }

      private:
        pid_t excluded_;
    };
    AutostartLoginItem scoped(identifier, helper, autostart, 5s, std::make_shared<AllBut>(others.pid()));
    scoped.registerItem();
    // This lookup takes no scope and so counts both: the excluded helper and the one the item
    // started because it did not count the first.
    ASSERT_TRUE(eventually([&] { return runningProcessIDs(helper).size() == 2; })) << "its own was started";
    scoped.unregisterItem();
    EXPECT_THAT(runningProcessIDs(helper), ElementsAre(others.pid()));
}

// A helper that ignores SIGTERM is left running and reported with ETIMEDOUT; it is not killed by
// force.
TEST_F(AutostartLoginItemTest, UnregisterReportsAHelperThatDoesNotEnd) {
    ChildProcess stubborn(helper, /*ignoresTermination=*/true);
    item().registerItem();  // it runs already: nothing is started
    ASSERT_TRUE(std::filesystem::exists(entry));

    // The short timeout keeps the test from waiting out the fixture's five seconds. The entry is
    // gone despite the error, so the failure to end the helper does not leave the item registered.
    EXPECT_EQ(errorCodeOf([&] { item(200ms).unregisterItem(); }), ETIMEDOUT);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_THAT(runningProcessIDs(helper), ElementsAre(stubborn.pid()));
}

TEST_F(AutostartLoginItemTest, AnItemWithVariablesSetsThemInItsEntryAndOnTheHelperItStarts) {
    // The folder with a percent sign, a dollar sign, backquotes and a backslash, which would
    // suffer from a shell, from field codes and from string escapes alike.
    const std::string value = awkwardFolders[2];
    AutostartLoginItem login(identifier, AutostartCommand(helper, {{"INKVAULT_STORAGE_ROOT", value}}),
                             autostart);
    login.registerItem();

    const auto parsed = DesktopEntry::read(entry);
    ASSERT_TRUE(parsed.has_value());
    // The variable travels as an argument of env, which sets it and then runs the helper, its
    // second argument.
    EXPECT_EQ(desktopEntryCommandLines(*parsed, {}),
              (std::vector<DesktopCommandLine>{
                  {"/usr/bin/env", {"INKVAULT_STORAGE_ROOT=" + value, helper.string()}}}));
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);

    // Started as the entry starts it: the helper itself runs, with the variable.
    std::vector<pid_t> running;
    // The lookup goes by executable path, so it is repeated until the process shows up as the
    // helper itself.
    ASSERT_TRUE(eventually([&] {
        running = runningProcessIDs(helper);
        return running.size() == 1;
    }));
    const std::string environ =
        readFile(std::filesystem::path("/proc") / std::to_string(running.front()) / "environ");
    // Entries in environ end with a null character. Searching for it as well makes sure the value
    // ends there and is not just the start of a longer one.
    EXPECT_NE(environ.find(std::string("INKVAULT_STORAGE_ROOT=") + value + '\0'), std::string::npos);
    login.unregisterItem();
    EXPECT_THAT(runningProcessIDs(helper), IsEmpty());
}

// Checks the escaping against a reader other than the project's own parser, which could share a
// mistake with the writer.
TEST_F(AutostartLoginItemTest, TheDesktopsOwnLauncherRunsTheEntryAsWritten) {
    const std::filesystem::path launcher = "/usr/bin/gio";
    ASSERT_TRUE(std::filesystem::exists(launcher)) << "gio is not installed (scripts/setup installs it)";
    // A helper that writes down the root it was given.
    const auto script = root / "Inkvault App" / "record-root";
    const auto record = root / "recorded";
    // Printed without a newline at the end, so the recorded file equals the value exactly, even
    // for the folder that contains line breaks.
    writeFile(script, "#!/bin/sh\nprintf '%s' \"$INKVAULT_STORAGE_ROOT\" > '" + record.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    for (const auto& value : awkwardFolders) {
        // Without this the file from the previous folder would satisfy the wait below before the
        // script has run.
        std::filesystem::remove(record);
        const auto text =
            "[Desktop Entry]\nType=Application\nName=x\nExec=" +
            desktopEntryExecValue(AutostartCommand(script, {{"INKVAULT_STORAGE_ROOT", value}}).arguments()) +
            "\n";
        writeFile(root / "probe.desktop", text);
        const auto outcome = testing::runProcess(launcher, {"launch", (root / "probe.desktop").string()});
        EXPECT_EQ(outcome.status, 0) << outcome.standardError;
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); })) << value;
        // The shell creates the file before printf fills it, so its existence does not yet mean
        // the value is there; the content gets a wait of its own.
        EXPECT_TRUE(eventually([&] { return readFile(record) == value; }))
            << value << " read " << readFile(record);
    }
}

// Looks items up by identifier and takes the folder from the environment instead of being given
// one.
TEST_F(AutostartLoginItemTest, ProviderItemsRunTheirHelperFromTheCurrentAutostartFolder) {
    AutostartLoginItemProvider provider({{identifier, helper}});
    auto login = provider.loginItem(identifier);
    EXPECT_EQ(login->status(), LoginItemStatus::notRegistered);
    login->registerItem();
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_EQ(provider.loginItem(identifier)->status(), LoginItemStatus::enabled);

    // An identifier the provider does not know still yields an item that can be asked for its
    // status; registering it fails with ENOENT and writes no entry.
    auto unknown = provider.loginItem("dev.inkvault.other");
    EXPECT_EQ(unknown->status(), LoginItemStatus::notFound);
    EXPECT_EQ(errorCodeOf([&] { unknown->registerItem(); }), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(autostart / "dev.inkvault.other.desktop"));

    // The provider was built before this change, so the result shows that the folder is not fixed
    // at its construction. The entry in the first folder still exists but no longer counts.
    ScopedEnvironmentVariable otherConfig("XDG_CONFIG_HOME", (root / "other-config").string());
    EXPECT_EQ(provider.loginItem(identifier)->status(), LoginItemStatus::notRegistered);
}

// There is no settings window to open here: the call leaves exactly one message in the log, which
// the sink captures while the scope lasts.
TEST(AutostartLoginItemProviderTest, OpeningTheSettingsOnlyWritesADiagnostic) {
    CapturingSystemLogSink sink;
    ScopedSystemLogSink scope(sink);
    AutostartLoginItemProvider provider({});
    provider.openSystemSettingsLoginItems();
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().subsystem, "dev.inkvault.diag");
    EXPECT_THAT(entries.front().message, StartsWith("[diag] login_items:"));
}

}  // namespace
}  // namespace inkvault
