// Installing the bundle as a person does (`cmake --install`, a prefix of their choice): the bundle,
// a desktop entry that desktops accept and whose command starts the installed program, the icon the
// entry names, and the window class it names, which the started program's window carries.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "platform/WorkspaceDesktopEntry.hpp"
#include "tests/desktop/DesktopSession.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/TestSupport.hpp"

namespace inkvault {
namespace {

// Goes from an install into an empty folder to a running command: the files are in place, the
// desktop entry is valid, and the command line read out of that entry starts the installed
// program.
TEST(DesktopInstallExecutableTest, TheInstalledEntryIsValidAndStartsTheInstalledProgram) {
    testing::TemporaryDirectory folder;
    const auto prefix = folder / "a prefix";  // a blank must survive the entry's quoting
    // Installs from the build tree, which has to be built beforehand. Both output streams are
    // printed on failure, since the later checks mean nothing without the installed files.
    const auto installed = testing::runProcess(
        INKVAULT_CMAKE_COMMAND, {"--install", INKVAULT_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.standardOutput << installed.standardError;

    const auto bundle = prefix / "lib/quillstash/InkvaultApp.app";
    const auto program = bundle / "Contents/MacOS/InkvaultApp";
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle / "Contents/Info.json"));
    EXPECT_TRUE(std::filesystem::is_regular_file(
        bundle / "Contents/Library/LoginItems/InkvaultMonitor.app/Contents/MacOS/InkvaultMonitor"));
    const auto entryFile = prefix / "share/applications/dev.inkvault.app.desktop";
    ASSERT_TRUE(std::filesystem::is_regular_file(entryFile));

    // The validator is looked up on PATH; resolveOnPath throws when it is not installed, so the
    // test fails and does not skip the check.
    const auto validated =
        testing::runProcess(testing::resolveOnPath("desktop-file-validate"), {entryFile.string()});
    EXPECT_EQ(validated.status, 0) << validated.standardOutput << validated.standardError;

    const auto entry = DesktopEntry::read(entryFile);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->value("Name"), "Quillstash");
    ASSERT_TRUE(entry->value("Icon").has_value());
    // The entry names the icon without folder or extension, as icon themes expect, so both are
    // added here to find the file.
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "share/icons/hicolor/scalable/apps" /
                                                 (*entry->value("Icon") + ".svg")));

    // The entry's command is the installed bundle's program; run as the menu runs it, it works.
    const auto commandLines = desktopEntryCommandLines(*entry, {});
    // With no files to open, the entry has to yield exactly one command. The blank in "a prefix"
    // must come back inside the program path and not split it into a program and an argument.
    ASSERT_EQ(commandLines.size(), 1u);
    EXPECT_EQ(commandLines[0].program, program.string());
    EXPECT_TRUE(commandLines[0].arguments.empty());
    std::vector<std::string> arguments = commandLines[0].arguments;
    arguments.insert(arguments.end(), {"--inkvault-cli", "help"});
    // Home, data, configuration and storage all point into the temporary folder, so the run
    // neither reads nor changes the data of the person testing. The empty display variables show
    // that the command works without a screen.
    const auto help = testing::runProcess(commandLines[0].program, arguments,
                                          {{"HOME", (folder / "home").string()},
                                           {"XDG_DATA_HOME", (folder / "data").string()},
                                           {"XDG_CONFIG_HOME", (folder / "config").string()},
                                           {"INKVAULT_STORAGE_ROOT", (folder / "root").string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}});
    ASSERT_EQ(help.status, 0) << help.standardError;
    // Exceptions are switched off: unreadable output gives a discarded value, which lets the
    // assertion print the text.
    const auto document = nlohmann::json::parse(help.standardOutput, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << help.standardOutput;
    EXPECT_EQ(document.value("ok", false), true);
}

/// Ends and reaps a child process the test started, however the test ends.
struct EndedAtExit {
    // Has to be a real child of this process: kill takes 0 or a negative number as a group of
    // processes.
    pid_t pid;
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end, and
    // no zombie is left.
    ~EndedAtExit() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// Compares two independent sources: StartupWMClass in the installed entry, and WM_CLASS as the X
// server reports it for the window of the program started from that entry.
TEST(DesktopInstallExecutableTest, TheEntrysWindowClassIsTheClassOfTheInstalledProgramsWindow) {
    testing::TemporaryDirectory folder;
    const auto prefix = folder / "prefix";
    const auto installed = testing::runProcess(
        INKVAULT_CMAKE_COMMAND, {"--install", INKVAULT_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.standardOutput << installed.standardError;
    const auto entry = DesktopEntry::read(prefix / "share/applications/dev.inkvault.app.desktop");
    ASSERT_TRUE(entry.has_value());
    const auto windowClass = entry->value("StartupWMClass");
    ASSERT_TRUE(windowClass.has_value()) << "docks tie a running window to its entry by this key";
    const auto commandLines = desktopEntryCommandLines(*entry, {});
    ASSERT_EQ(commandLines.size(), 1u);

    // The installed program's window on an X server, started as the menu starts it.
    testing::DesktopSession desktop;
    // Declared after the desktop session and therefore destroyed before it, so the program ends
    // while its X server is still there. Wayland is blanked to make it use X, and the bus address
    // leads nowhere, which keeps the user's own session bus out of the test.
    const EndedAtExit window{
        testing::spawnProcess(commandLines[0].program, commandLines[0].arguments,
                              {{"HOME", (folder / "home").string()},
                               {"XDG_DATA_HOME", (folder / "data").string()},
                               {"XDG_CONFIG_HOME", (folder / "config").string()},
                               {"XDG_CACHE_HOME", (folder / "cache").string()},
                               {"INKVAULT_STORAGE_ROOT", (folder / "root").string()},
                               {"DISPLAY", desktop.display()},
                               {"WAYLAND_DISPLAY", ""},
                               {"QT_QPA_PLATFORM", ""},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/inkvault-test-bus"}})};
    std::vector<std::string> windows;
    // Startup time varies, so the window is polled every 200 ms for up to 60 seconds; the loop
    // ends at the first sighting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (windows.empty() && std::chrono::steady_clock::now() < deadline) {
        windows = desktop.visibleWindows("Quillstash");
        if (windows.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    // Exactly one window: none means the program did not come up, and with several it would be
    // unclear whose class is read below.
    ASSERT_EQ(windows.size(), 1u) << "the window comes up";
    // WM_CLASS(STRING) = "<instance>", "<class>"
    const auto property = desktop.tool("xprop", {"-id", windows[0], "WM_CLASS"});
    ASSERT_TRUE(property.has_value());
    // Reads from the end: the last quote closes the class and the one before it opens it. From
    // WM_CLASS(STRING) = "one", "Two" this takes Two, whatever the instance name is. Without any
    // quote the second search is skipped and the assertion prints the text.
    const auto last = property->rfind('"');
    const auto first = last == std::string::npos ? std::string::npos : property->rfind('"', last - 1);
    ASSERT_NE(first, std::string::npos) << *property;
    EXPECT_EQ(property->substr(first + 1, last - first - 1), *windowClass) << *property;
}

}  // namespace
}  // namespace inkvault
