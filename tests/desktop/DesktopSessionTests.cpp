// The window on a real X server of the test's own, with a window manager and a tray: the bundle's
// program starts and maps its window, a second start brings the running window forward and ends,
// and "Quit Quillstash" from the tray menu ends the process with monitoring off and, with
// monitoring on, leaves it serving as the hidden broker. Pictures of the screen go to
// `desktopScreenshotFolder()`.
#include <csignal>

#include <gtest/gtest.h>

#include "tests/acceptance/InstalledSystem.hpp"
#include "tests/desktop/DesktopSession.hpp"

namespace inkvault {
namespace {

using namespace std::chrono_literals;

class DesktopSessionExecutableTest : public testing::InstalledSystem {
  protected:
    /// The bundle's program on this desktop, in the system's environment.
    pid_t startApplication(const std::vector<std::string>& arguments = {}) {
        return testing::spawnProcess(appExecutable, arguments, desktopEnvironment());
    }
    /// The desktop's display and no session bus (one that is named but absent, so that no bus is
    /// started on the display's behalf either).
    std::map<std::string, std::string> desktopVariables() const {
        return {{"DISPLAY", desktop.display()},
                {"QT_QPA_PLATFORM", ""},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/inkvault-test-bus"}};
    }
    std::map<std::string, std::string> desktopEnvironment() const {
        auto environment = systemEnvironment();
        for (const auto& [name, value] : desktopVariables()) {
            environment[name] = value;
        }
        return environment;
    }
    /// The exit status once the process has ended within `timeout`.
    std::optional<int> exitStatus(pid_t pid, std::chrono::milliseconds timeout = 30s) {
        if (!waitUntil([&] { return hasEnded(pid); }, timeout) || !endedProcesses().contains(pid)) {
            return std::nullopt;
        }
        return endedProcesses().at(pid);
    }
    /// Waits until exactly one main window is on screen and one icon in the tray.
    bool oneWindowAndOneTrayIcon() {
        return waitUntil(
            [&] {
                return desktop.visibleWindows("Quillstash").size() == 1 && desktop.trayIcons().size() == 1;
            },
            60s);
    }
    bool noWindow() {
        return waitUntil([&] { return desktop.visibleWindows("Quillstash").empty(); }, 30s);
    }
    void picture(const std::string& name) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        desktop.screenshot(testing::desktopScreenshotFolder() /
                           (std::string(test->name()) + "-" + name + ".png"));
    }
    /// Opens the tray icon's menu with the right button and picks its last item, "Quit Quillstash".
    void quitFromTheTrayMenu() {
        const auto icons = desktop.trayIcons();
        ASSERT_EQ(icons.size(), 1u);
        const auto before = desktop.visibleWindowsOfClass("InkvaultApp");
        ASSERT_TRUE(desktop.tool("xdotool", {"mousemove", "--window", icons[0], "6", "6", "click", "3"}));
        // The menu is a window of the application's that was not on screen before.
        ASSERT_TRUE(waitUntil(
            [&] { return desktop.visibleWindowsOfClass("InkvaultApp").size() > before.size(); }, 10s))
            << "the tray menu did not open";
        picture("tray-menu");
        ASSERT_TRUE(desktop.tool("xdotool", {"key", "Up", "Return"}));
    }
    nlohmann::json serviceState() { return succeed({"status", "get"})["serviceState"]; }

    testing::DesktopSession desktop;
};

TEST_F(DesktopSessionExecutableTest, TheWindowMapsASecondStartBringsItForwardAndQuitEndsIt) {
    const pid_t application = startApplication();
    ASSERT_TRUE(oneWindowAndOneTrayIcon()) << "the window and its tray icon come up";
    picture("window");

    // Minimized, the window comes forward again when the program is started once more; the second
    // start ends at once and adds neither a window nor a tray icon.
    const auto window = desktop.visibleWindows("Quillstash").front();
    ASSERT_TRUE(desktop.tool("xdotool", {"windowminimize", "--sync", window}));
    ASSERT_TRUE(noWindow());
    // A hidden launch (the helper asking for a broker) ends without showing anything: the running
    // instance is the broker already.
    const pid_t hidden = startApplication({"--inkvault-broker-hidden"});
    EXPECT_EQ(exitStatus(hidden), 0);
    EXPECT_TRUE(desktop.visibleWindows("Quillstash").empty());
    EXPECT_EQ(desktop.trayIcons().size(), 1u);
    const pid_t second = startApplication();
    EXPECT_EQ(exitStatus(second), 0);
    ASSERT_TRUE(oneWindowAndOneTrayIcon());
    EXPECT_EQ(desktop.visibleWindows("Quillstash").front(), window);
    EXPECT_FALSE(hasEnded(application));
    picture("second-start");

    // With monitoring off, "Quit Quillstash" from the tray menu ends the application.
    quitFromTheTrayMenu();
    EXPECT_EQ(exitStatus(application), 0);
    EXPECT_TRUE(desktop.visibleWindows("Quillstash").empty());
    EXPECT_TRUE(desktop.trayIcons().empty());
}

TEST_F(DesktopSessionExecutableTest, QuitFromTheTrayWithMonitoringOnLeavesTheHiddenBrokerServing) {
    // Monitoring on, then the helper and its hidden broker ended, so that the application the user
    // starts on the desktop becomes the broker itself.
    succeed({"source", "add", "--path", recoveryFolder.string()});
    succeed({"monitoring", "enable"});
    nlohmann::json state;
    ASSERT_TRUE(waitUntil(
        [&] {
            state = serviceState();
            return state["brokerProcessAlive"] == true && state["helperProcessAlive"] == true;
        },
        90s))
        << state.dump();
    for (const pid_t pid : {pid_t(state["helperPID"]), pid_t(state["brokerPID"])}) {
        ::kill(pid, SIGTERM);
        ASSERT_TRUE(waitUntil([&] { return hasEnded(pid); }, 30s));
    }

    const pid_t application = startApplication();
    ASSERT_TRUE(oneWindowAndOneTrayIcon());
    ASSERT_TRUE(waitUntil(
        [&] {
            state = serviceState();
            return state["brokerPID"] == application &&
                   state["brokerStartupResult"] == "Foreground broker is alive.";
        },
        60s))
        << state.dump();
    EXPECT_EQ(state["brokerMode"], "foreground");

    // A second start brings the window forward and ends; the broker stays where it is.
    const pid_t second = startApplication();
    EXPECT_EQ(exitStatus(second), 0);
    ASSERT_TRUE(oneWindowAndOneTrayIcon());
    picture("broker-window");

    // "Quit Quillstash" from the tray menu: the window goes, the process stays as the hidden broker,
    // and its heartbeats after the quit say so, not only the first one.
    quitFromTheTrayMenu();
    ASSERT_TRUE(noWindow());
    for (int heartbeat = 0; heartbeat < 2; ++heartbeat) {
        const nlohmann::json seenAt = serviceState()["brokerLastHeartbeatAt"];
        ASSERT_TRUE(
            waitUntil([&] { return (state = serviceState())["brokerLastHeartbeatAt"] != seenAt; }, 30s));
        EXPECT_EQ(state["brokerPID"], application);
        EXPECT_EQ(state["brokerMode"], "hidden") << heartbeat;
        EXPECT_EQ(state["brokerStartupResult"], "Hidden broker is alive.") << heartbeat;
    }
    EXPECT_FALSE(hasEnded(application));
    EXPECT_EQ(desktop.trayIcons().size(), 1u);
    picture("after-quit");

    // A termination request ends it cleanly; then monitoring and launch at login go off.
    ::kill(application, SIGTERM);
    EXPECT_EQ(exitStatus(application, 60s), 0);
    succeed({"monitoring", "disable"});
    succeed({"settings", "launch-at-login", "disable"});
}

}  // namespace
}  // namespace inkvault
