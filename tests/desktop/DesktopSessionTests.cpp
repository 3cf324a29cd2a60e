// The window on a real X server of the test's own, with a window manager and a tray: the bundle's
// program starts and maps its window, a second start brings the running window forward and ends,
// and "Quit Quillstash" from the tray menu ends the process with monitoring off and, with
// monitoring on, leaves it serving as the hidden broker. Pictures of the screen go to
// `desktopScreenshotFolder()`.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <QImage>
#include <gtest/gtest.h>

#include "InkvaultCore/store/HistoryRepository.hpp"
#include "InkvaultCore/store/MetadataStore.hpp"
#include "InkvaultCore/store/RuntimeDiagnosticsLogger.hpp"
#include "InkvaultCore/store/StoragePaths.hpp"
#include "tests/acceptance/InstalledSystem.hpp"
#include "tests/desktop/DesktopSession.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/StoreSeeding.hpp"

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

TEST_F(DesktopSessionExecutableTest, TheInstalledProgramFindsTheWindowModuleOfItsBundle) {
    // The window is a module the program opens from its own bundle: installed elsewhere, the
    // program still opens the installed one and shows the window.
    const auto prefix = folder / "installed";
    const auto installed = testing::runProcess(
        INKVAULT_CMAKE_COMMAND, {"--install", INKVAULT_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.standardOutput << installed.standardError;
    const auto program = prefix / "lib/quillstash/InkvaultApp.app/Contents/MacOS/InkvaultApp";

    const pid_t application = testing::spawnProcess(program, {}, desktopEnvironment());
    ASSERT_TRUE(oneWindowAndOneTrayIcon()) << "the installed program's window and tray icon come up";
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(application) + "/exe"),
              std::filesystem::canonical(program));
    quitFromTheTrayMenu();
    EXPECT_EQ(exitStatus(application), 0);
}

/// The history browser on the desktop, over histories another process (the test) writes into the
/// store while the window runs.
class DesktopHistoryExecutableTest : public DesktopSessionExecutableTest {
  protected:
    DesktopHistoryExecutableTest() {
        // A saved folder, so that the window leaves the setup guide; this also makes the store.
        succeed({"source", "add", "--path", recoveryFolder.string()});
        const StoragePaths paths(storageRoot);
        store = std::make_unique<MetadataStore>(
            paths.metadataDatabaseURL(), std::make_shared<RuntimeDiagnosticsLogger>(paths.logsDirectory()));
        seed = std::make_unique<testing::StoreSeeder>(*store, paths,
                                                      Date(static_cast<double>(std::time(nullptr))));
    }

    /// A history with one snapshot `age` seconds old, captured from `sourceKind`'s application.
    DocumentHistory history(const std::string& title, double age,
                            const std::string& sourceKind = "wordRecoveryFile") {
        const auto made = seed->history({.title = title, .bindingState = BindingState::lowConfidence});
        capture(made, -age, sourceKind);
        return made;
    }
    /// A new snapshot of the history, `at` seconds from now: it moves up the list.
    void capture(const DocumentHistory& history, double at,
                 const std::string& sourceKind = "wordRecoveryFile") {
        seed->snapshot({.historyID = history.id,
                        .acceptedAt = at,
                        .content = history.title + " " + std::to_string(++captures),
                        .sourceKind = sourceKind,
                        .fileName = history.title + ".asd"});
    }
    std::vector<std::string> storedTitles() {
        std::vector<std::string> titles;
        for (const auto& summary : HistoryRepository(*store).listHistories()) {
            titles.push_back(summary.history.title);
        }
        std::sort(titles.begin(), titles.end());
        return titles;
    }

    /// Starts the window and waits for it.
    pid_t startWindow() {
        const pid_t application = startApplication();
        EXPECT_TRUE(oneWindowAndOneTrayIcon());
        window = desktop.visibleWindows("Quillstash").front();
        // The first refresh ends before the sidebar takes clicks (the loading screen stands there).
        std::this_thread::sleep_for(6s);
        return application;
    }
    /// A click at a point of the main window.
    void clickAt(int x, int y) {
        ASSERT_TRUE(desktop.tool("xdotool", {"mousemove", "--window", window, std::to_string(x),
                                             std::to_string(y), "click", "1"}));
    }
    /// Presses the keys one after another, each once the window has had time to answer the last.
    void keys(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            ASSERT_TRUE(desktop.tool("xdotool", {"key", name}));
            std::this_thread::sleep_for(700ms);
        }
    }
    /// Shows a section with a click on its row of the sidebar (rows of 18 points below the menu bar).
    void showSection(int row) {
        clickAt(80, 30 + 18 * row);
        std::this_thread::sleep_for(1500ms);
    }
    /// Gives the history list the focus with a click below its rows, which chooses no row.
    void focusHistoryList() { clickAt(430, 700); }
    /// Presses Delete in the list: whether an alert came up within the time.
    bool deleteAlertOpens() {
        const auto before = desktop.visibleWindowsOfClass("InkvaultApp").size();
        keys({"Delete"});
        return waitUntil([&] { return desktop.visibleWindowsOfClass("InkvaultApp").size() > before; }, 10s);
    }
    /// The alert's focus starts on "Cancel"; Tab moves it to "Delete History", Space presses it.
    void confirmDeletion() { keys({"Tab", "space"}); }
    /// Two passes of the window's refresh (one every 4 s after the last has ended).
    static void waitForRefreshes() { std::this_thread::sleep_for(10s); }

    /// Where the main window's top-left corner lies on the screen.
    QPoint windowOrigin() {
        const auto shell = desktop.tool("xdotool", {"getwindowgeometry", "--shell", window});
        int x = 0, y = 0;
        if (shell) {
            std::sscanf(shell->c_str() + shell->find("X="), "X=%d", &x);
            std::sscanf(shell->c_str() + shell->find("Y="), "Y=%d", &y);
        }
        return {x, y};
    }
    /// A picture of the part of the main window at `area` (in the window's coordinates), with the
    /// pointer out of the way (no row under it shows its hover).
    /// The window has settled when two pictures in a row are the same.
    QImage windowArea(const QRect& area) {
        EXPECT_TRUE(desktop.tool("xdotool", {"mousemove", "--window", window, "5", "790"}));
        const auto file = folder / "screen.png";
        const auto take = [&] {
            desktop.screenshot(file);
            return QImage(QString::fromStdString(file.string())).copy(area.translated(windowOrigin()));
        };
        QImage last = take();
        QImage now;
        EXPECT_TRUE(waitUntil([&] { return (now = take()) == std::exchange(last, now); }, 15s))
            << "the window did not settle";
        return now;
    }
    /// Clicks the trash button of the history list's row `row` (rows in the order shown).
    void clickTrashOfRow(int row) { clickAt(trashX, firstRowTrashY + row * historyRowHeight); }
    /// Whether an alert of the application came up within the time after `action`.
    bool alertOpensAfter(const std::function<void()>& action) {
        const auto before = desktop.visibleWindowsOfClass("InkvaultApp").size();
        action();
        return waitUntil([&] { return desktop.visibleWindowsOfClass("InkvaultApp").size() > before; }, 10s);
    }

    // The history screen's geometry in the window at its default size under the desktop's font:
    // rows of one-line titles are 64 pixels apart.
    static constexpr int trashX = 562;
    static constexpr int firstRowTrashY = 160;
    static constexpr int historyRowHeight = 64;
    static constexpr int splitterX = 605;
    static constexpr int listLeft = 286;
    static constexpr int listTop = 141;
    static constexpr int listBottom = 700;

    static constexpr int wordHistoryRow = 2;
    static constexpr int excelHistoryRow = 3;
    static constexpr int powerPointHistoryRow = 4;

    std::unique_ptr<MetadataStore> store;
    std::unique_ptr<testing::StoreSeeder> seed;
    std::string window;
    int captures = 0;
};

TEST_F(DesktopHistoryExecutableTest, ADeletionConfirmedWhileTheListReordersDeletesTheHistoryItNamed) {
    history("Alpha Notes", 100);
    history("Beta Notes", 200);
    history("Gamma Notes", 300);
    const auto delta = history("Delta Notes", 400);
    const pid_t application = startWindow();
    showSection(wordHistoryRow);
    // The newest history is selected and current: two rows down is Gamma.
    focusHistoryList();
    keys({"Down", "Down"});
    ASSERT_TRUE(deleteAlertOpens());
    // Delta is captured again while the alert is open: refreshes move it to the top of the list.
    capture(delta, 0);
    waitForRefreshes();
    picture("alert-over-reordered-list");
    confirmDeletion();
    ASSERT_TRUE(waitUntil([&] { return storedTitles().size() == 3; }, 20s)) << "nothing was deleted";
    EXPECT_EQ(storedTitles(), (std::vector<std::string>{"Alpha Notes", "Beta Notes", "Delta Notes"}));
    std::this_thread::sleep_for(1s);
    picture("after-deletion");
    EXPECT_FALSE(hasEnded(application)) << "the window (and broker) lives on";
    ::kill(application, SIGTERM);
    EXPECT_EQ(exitStatus(application, 60s), 0);
}

TEST_F(DesktopHistoryExecutableTest, EachHistoryScreenKeepsTheSelectionOnItsOwnApplication) {
    history("Budget", 300, "excelRecoveryFile");
    history("Letter", 100);
    const pid_t application = startWindow();
    // Word, Excel, PowerPoint (no history: nothing selected), Excel again.
    for (const int row : {wordHistoryRow, excelHistoryRow, powerPointHistoryRow, excelHistoryRow}) {
        showSection(row);
    }
    // A Word history captured while Excel's screen is on screen.
    history("Minutes", 0);
    waitForRefreshes();
    picture("excel-after-word-capture");
    // The Excel list's current row is the selected history: Delete asks about it, and it goes.
    focusHistoryList();
    ASSERT_TRUE(deleteAlertOpens()) << "no Excel history selected";
    confirmDeletion();
    ASSERT_TRUE(waitUntil([&] { return storedTitles().size() == 2; }, 20s)) << "nothing was deleted";
    EXPECT_EQ(storedTitles(), (std::vector<std::string>{"Letter", "Minutes"}));
    EXPECT_FALSE(hasEnded(application));
    ::kill(application, SIGTERM);
    EXPECT_EQ(exitStatus(application, 60s), 0);
}

TEST_F(DesktopHistoryExecutableTest, TheTrashButtonOfAnotherHistoryLeavesTheSelectionWhereItWas) {
    history("Alpha Notes", 100);
    history("Beta Notes", 200);
    history("Gamma Notes", 300);
    history("Delta Notes", 400);
    const auto epsilon = history("Epsilon Notes", 500);
    const pid_t application = startWindow();
    showSection(wordHistoryRow);
    // Delta selected with the keyboard; then the mouse on Epsilon's trash button, and Epsilon is
    // captured while the alert is open: it moves to the top of the list, under the pointer lies
    // another row by then.
    focusHistoryList();
    keys({"Down", "Down", "Down"});
    ASSERT_TRUE(alertOpensAfter([&] { clickTrashOfRow(4); })) << "the trash button asks";
    capture(epsilon, 0);
    waitForRefreshes();
    picture("alert-over-reordered-list");
    confirmDeletion();
    ASSERT_TRUE(waitUntil([&] { return storedTitles().size() == 4; }, 20s)) << "nothing was deleted";
    EXPECT_EQ(storedTitles(), (std::vector<std::string>{"Alpha Notes", "Beta Notes", "Delta Notes", "Gamma Notes"}));
    std::this_thread::sleep_for(1s);
    picture("after-deleting-another-history");
    // Delta is still selected: the Delete key asks about it, and it goes.
    ASSERT_TRUE(deleteAlertOpens());
    confirmDeletion();
    ASSERT_TRUE(waitUntil([&] { return storedTitles().size() == 3; }, 20s));
    EXPECT_EQ(storedTitles(), (std::vector<std::string>{"Alpha Notes", "Beta Notes", "Gamma Notes"}));

    EXPECT_FALSE(hasEnded(application));
    ::kill(application, SIGTERM);
    EXPECT_EQ(exitStatus(application, 60s), 0);
}

TEST_F(DesktopHistoryExecutableTest, RowsAreLaidOutAgainWhenTheSplitterChangesTheListsWidth) {
    history("Quarterly report for the northern region, second draft with the revised figures", 100);
    history("Minutes of the planning meeting held on the first Monday of the month", 200);
    history("Budget", 300);
    history("Letter to the board about the move of the office", 400);
    const pid_t application = startWindow();
    showSection(wordHistoryRow);
    const QRect list(listLeft, listTop, 280, listBottom - listTop);
    // The splitter dragged to the list's narrowest width with the mouse.
    const auto drag = [&](int to) {
        ASSERT_TRUE(desktop.tool("xdotool", {"mousemove", "--window", window, std::to_string(splitterX),
                                             "400", "mousedown", "1"}));
        for (const int x : {(splitterX + to) / 2, to}) {
            std::this_thread::sleep_for(200ms);
            ASSERT_TRUE(desktop.tool("xdotool", {"mousemove", "--window", window, std::to_string(x), "400"}));
        }
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(desktop.tool("xdotool", {"mouseup", "1"}));
    };
    drag(splitterX - 250);
    const QImage dragged = windowArea(list);
    picture("list-narrowed");
    // The same width, the screen built again (another section and back): the rows look the same.
    showSection(excelHistoryRow);
    showSection(wordHistoryRow);
    const QImage rebuilt = windowArea(list);
    EXPECT_TRUE(dragged == rebuilt) << "the rows kept the heights of the wider list";
    dragged.save(QString::fromStdString((testing::desktopScreenshotFolder() / "list-narrowed-dragged.png").string()));
    rebuilt.save(QString::fromStdString((testing::desktopScreenshotFolder() / "list-narrowed-rebuilt.png").string()));
    ::kill(application, SIGTERM);
    EXPECT_EQ(exitStatus(application, 60s), 0);
}

TEST_F(DesktopHistoryExecutableTest, TheKeyboardSeesTheFocusedListAndTabsInTheScreensOrder) {
    history("Quarterly Report", 100);
    const pid_t application = startWindow();
    showSection(wordHistoryRow);
    const QRect listEdge(listLeft + 2, listTop, 8, listBottom - listTop);
    const QImage unfocused = windowArea(listEdge);
    focusHistoryList();
    const QImage focused = windowArea(listEdge);
    picture("focused-list");
    EXPECT_FALSE(focused == unfocused) << "the focused list looks as it did without the focus";
    // Tab: the detail column beside the list, the grouping label's information button, the
    // snapshots, "Recover Through Word", its information button, then "Restore as Copy…", which
    // Space presses: its folder panel opens.
    keys({"Tab"});
    EXPECT_TRUE(windowArea(listEdge) == unfocused) << "the list lost the focus and its frame";
    keys({"Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    EXPECT_TRUE(waitUntil([&] { return desktop.visibleWindows("Restore Here").size() == 1; }, 10s))
        << "Tab did not reach \"Restore as Copy…\" after the snapshots and the recover button";
    picture("restore-panel-by-keyboard");
    keys({"Escape"});
    EXPECT_TRUE(waitUntil([&] { return desktop.visibleWindows("Restore Here").empty(); }, 10s));
    ::kill(application, SIGTERM);
    EXPECT_EQ(exitStatus(application, 60s), 0);
}

}  // namespace
}  // namespace inkvault
