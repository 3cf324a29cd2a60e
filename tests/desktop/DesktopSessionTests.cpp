// The window on a real X server of the test's own, with a window manager and a tray: the bundle's
// program starts and maps its window, a second start brings the running window forward and ends,
// and "Quit Quillstash" from the tray menu ends the process with monitoring off and, with
// monitoring on, leaves it serving as the hidden broker. Pictures of the screen go to
// `desktopScreenshotFolder()`.
#include <QColor>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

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
    std::optional<int> exitStatus(pid_t pid, std::chrono::milliseconds timeout = 60s) {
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
            [&] { return desktop.visibleWindowsOfClass("InkvaultApp").size() > before.size(); }, 30s))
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

    // With monitoring off, "Quit Quillstash" from the tray menu ends the application; the X server
    // takes its window and tray icon away once it sees the connection closed.
    quitFromTheTrayMenu();
    EXPECT_EQ(exitStatus(application), 0);
    EXPECT_TRUE(noWindow());
    EXPECT_TRUE(waitUntil([&] { return desktop.trayIcons().empty(); }, 30s));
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
/// store while the window runs. The test sees the window through pictures of the screen, and each
/// step waits, up to a deadline, for the picture it expects before the next one acts.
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

    /// Starts the window and waits until its sidebar takes clicks: the loading screen stands in its
    /// place until the first refresh has ended. The new window has the keyboard.
    void startWindow() {
        application = startApplication();
        ASSERT_TRUE(oneWindowAndOneTrayIcon());
        window = desktop.visibleWindows("Quillstash").front();
        ASSERT_TRUE(windowShows(showsSidebar)) << "the sidebar did not take the loading screen's place";
        ASSERT_TRUE(hasTheKeyboard(window)) << "the window did not get the keyboard";
    }
    /// A click at a point of the main window.
    void clickAt(int x, int y) {
        ASSERT_TRUE(desktop.tool("xdotool", {"mousemove", "--window", window, std::to_string(x),
                                             std::to_string(y), "click", "1"}));
    }
    /// Presses the keys one after another; the window that has the keyboard takes them in order.
    void keys(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            ASSERT_TRUE(desktop.tool("xdotool", {"key", name}));
        }
    }
    /// Whether the window has the keyboard's focus within the time.
    bool hasTheKeyboard(const std::string& shown) {
        return waitUntil([&] { return desktop.focusedWindow() == shown; }, 30s);
    }
    /// Shows a history section with a click on its row of the sidebar (rows of 18 points below the
    /// menu bar), and waits for its screen: the header's icon in its application's colour.
    void showSection(int row) {
        clickAt(80, 30 + 18 * row);
        const QColor colour = applicationColour(row);
        ASSERT_TRUE(windowShows([&](const QImage& shown) {
            return pixelsNear(shown, headerIcon, colour) >= 50;
        })) << "the screen of the sidebar's row "
            << row << " did not come";
    }
    /// Gives the history list the focus with a click below its rows, which chooses no row.
    void focusHistoryList() { clickAt(430, 700); }
    /// Presses Delete in the list: whether an alert came up within the time.
    bool deleteAlertOpens() {
        return alertOpensAfter([&] { keys({"Delete"}); });
    }
    /// Once the alert has the keyboard, its focus starts on "Cancel": Tab moves it to "Delete
    /// History", Space presses it. Waits until the alert has gone and the main window has the
    /// keyboard again.
    void confirmDeletion() {
        ASSERT_TRUE(hasTheKeyboard(alert)) << "the alert did not get the keyboard";
        keys({"Tab", "space"});
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto shown = desktop.visibleWindowsOfClass("InkvaultApp");
                return std::find(shown.begin(), shown.end(), alert) == shown.end();
            },
            30s))
            << "the alert stayed";
        ASSERT_TRUE(hasTheKeyboard(window)) << "the main window did not get the keyboard back";
    }
    /// Two passes of the window's refresh (one every 4 s after the last has ended): the time within
    /// which a change that must not come would have come.
    static void waitForRefreshes() { std::this_thread::sleep_for(10s); }

    /// Where the main window lies on the screen, inside its frame (xdotool's own answer counts the
    /// window manager's frame twice).
    QRect windowGeometry() {
        const auto info = desktop.tool("xwininfo", {"-id", window});
        const auto field = [&](const std::string& name) {
            const auto at = info ? info->find(name) : std::string::npos;
            return at == std::string::npos ? 0 : std::atoi(info->c_str() + at + name.size());
        };
        return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"),
                field("Height:")};
    }
    /// The pointer out of the way: no row under it shows its hover.
    void movePointerAway() {
        EXPECT_TRUE(desktop.tool("xdotool", {"mousemove", "--window", window, "5", "790"}));
    }
    /// A picture of the main window as it is on the screen now (alerts over it included).
    QImage windowPicture() { return desktop.picture().copy(windowGeometry()); }
    /// Waits until a picture of the main window shows what `expected` looks for: whether it did
    /// within the time. The last picture is kept beside the others when it did not.
    bool windowShows(const std::function<bool(const QImage&)>& expected,
                     std::chrono::milliseconds timeout = 60s) {
        movePointerAway();
        QImage shown;
        if (waitUntil([&] { return expected(shown = windowPicture()); }, timeout)) {
            return true;
        }
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::filesystem::create_directories(testing::desktopScreenshotFolder());
        shown.save(QString::fromStdString(
            (testing::desktopScreenshotFolder() /
             (std::string(test->name()) + "-unexpected-" + std::to_string(++unexpectedPictures) + ".png"))
                .string()));
        return false;
    }
    /// A picture of the part of the main window at `area` (in the window's coordinates) once the
    /// window has settled: the same for two seconds on end.
    QImage windowArea(const QRect& area) {
        movePointerAway();
        QImage last = windowPicture().copy(area);
        auto since = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitUntil(
            [&] {
                QImage now = windowPicture().copy(area);
                if (now != last) {
                    last = std::move(now);
                    since = std::chrono::steady_clock::now();
                    return false;
                }
                return std::chrono::steady_clock::now() - since >= 2s;
            },
            60s))
            << "the window did not settle";
        return last;
    }
    /// Clicks the trash button of the history list's row `row` (rows in the order shown).
    void clickTrashOfRow(int row) { clickAt(trashX, firstRowTrashY + row * historyRowHeight); }
    /// Whether an alert of the application came up within the time after `action`; it is `alert`.
    bool alertOpensAfter(const std::function<void()>& action) {
        const auto before = desktop.visibleWindowsOfClass("InkvaultApp");
        action();
        return waitUntil(
            [&] {
                for (const auto& shown : desktop.visibleWindowsOfClass("InkvaultApp")) {
                    if (std::find(before.begin(), before.end(), shown) == before.end()) {
                        alert = shown;
                        return true;
                    }
                }
                return false;
            },
            30s);
    }

    /// How many pixels of `area` have nearly the colour (each channel within 24).
    static int pixelsNear(const QImage& picture, const QRect& area, const QColor& colour) {
        int count = 0;
        const QRect inside = area.intersected(picture.rect());
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                count += std::abs(pixel.red() - colour.red()) <= 24 &&
                         std::abs(pixel.green() - colour.green()) <= 24 &&
                         std::abs(pixel.blue() - colour.blue()) <= 24;
            }
        }
        return count;
    }
    /// The colour of the application whose history the sidebar's row shows.
    static QColor applicationColour(int row) {
        switch (row) {
            case wordHistoryRow:
                return {24, 90, 189};
            case excelHistoryRow:
                return {16, 124, 65};
            default:
                return {210, 71, 38};
        }
    }
    /// Whether the sidebar is on screen (the loading screen is not): the icons of its rows in the
    /// applications' colours.
    static bool showsSidebar(const QImage& window) {
        return pixelsNear(window, sidebarIcons, applicationColour(excelHistoryRow)) >= 20 &&
               pixelsNear(window, sidebarIcons, applicationColour(powerPointHistoryRow)) >= 20;
    }
    /// A row of the history list as the picture shows it: where it lies (in the window's
    /// coordinates) and whether it is the chosen one (filled with the accent's tint; the others
    /// are grey).
    struct ShownRow {
        int top = 0;
        int bottom = 0;
        bool chosen = false;
    };
    /// The rows of the history list, top to bottom: the runs of a column inside the rows, left of
    /// their texts, that differ from the list's ground beside them. (A banner above the screens
    /// moves them down.)
    static std::vector<ShownRow> shownRows(const QImage& window) {
        std::vector<ShownRow> rows;
        constexpr int outsideRow = -1;
        int top = outsideRow;
        for (int y = listScanTop; y <= std::min(listBottom, window.height() - 1); ++y) {
            const bool inRow = window.pixelColor(rowFillX, y) != window.pixelColor(listGroundX, y);
            if (inRow && top == outsideRow) {
                top = y;
            } else if (!inRow && top != outsideRow) {
                // Shorter runs are letters of the list's title.
                if (y - top >= 30) {
                    const QColor fill = window.pixelColor(rowFillX, (top + y) / 2);
                    rows.push_back({top, y - 1, fill.blue() - fill.red() >= 12});
                }
                top = outsideRow;
            }
        }
        return rows;
    }
    /// Whether the history list shows exactly `count` rows of one-line titles (64 pixels apart; a
    /// pixel either way, as the rows' smoothed edges show) and, when `selected` is given, that row
    /// as the chosen one.
    static bool listShows(const QImage& window, int count, std::optional<int> selected = std::nullopt) {
        const auto rows = shownRows(window);
        if (static_cast<int>(rows.size()) != count) {
            return false;
        }
        const auto middle = [&](int row) { return (rows[row].top + rows[row].bottom) / 2; };
        for (int row = 0; row < count; ++row) {
            if ((row > 0 && std::abs(middle(row) - middle(row - 1) - historyRowHeight) > 1) ||
                (selected && rows[row].chosen != (row == *selected))) {
                return false;
            }
        }
        return true;
    }
    /// Whether each row of the history list lies where the pointer goes to click its trash button.
    static bool rowsLieWhereThePointerAims(const QImage& window) {
        const auto rows = shownRows(window);
        for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
            const int aim = firstRowTrashY + row * historyRowHeight;
            if (aim < rows[row].top || aim > rows[row].bottom) {
                return false;
            }
        }
        return !rows.empty();
    }
    /// Whether the selected snapshot's recovery actions are on screen (their buttons' texts), below
    /// a one-line title and one snapshot.
    static bool showsRecoveryActions(const QImage& window) {
        int dark = 0;
        const QRect buttons = recoveryActions.intersected(window.rect());
        for (int y = buttons.top(); y <= buttons.bottom(); ++y) {
            for (int x = buttons.left(); x <= buttons.right(); ++x) {
                dark += window.pixelColor(x, y).lightness() < 100;
            }
        }
        return dark >= 50;
    }

    // The window's geometry at its default size under the desktop's font: rows of one-line titles
    // are 64 pixels apart.
    static constexpr int trashX = 562;
    static constexpr int firstRowTrashY = 160;
    static constexpr int historyRowHeight = 64;
    static constexpr int listScanTop = 100;  // above the list's rows, with or without a banner
    static constexpr int rowFillX = 307;     // inside a row, left of its texts
    static constexpr int listGroundX = 296;  // inside the list, left of its rows
    static constexpr int splitterX = 605;
    static constexpr int listLeft = 286;
    static constexpr int listTop = 141;
    static constexpr int listBottom = 700;
    static constexpr QRect sidebarIcons{0, 40, 40, 90};
    static constexpr QRect headerIcon{270, 20, 70, 80};
    static constexpr QRect recoveryActions{640, 400, 580, 20};

    static constexpr int wordHistoryRow = 2;
    static constexpr int excelHistoryRow = 3;
    static constexpr int powerPointHistoryRow = 4;

    std::unique_ptr<MetadataStore> store;
    std::unique_ptr<testing::StoreSeeder> seed;
    pid_t application = -1;
    std::string window;
    std::string alert;
    int captures = 0;
    int unexpectedPictures = 0;
};

TEST_F(DesktopHistoryExecutableTest, ADeletionConfirmedWhileTheListReordersDeletesTheHistoryItNamed) {
    history("Alpha Notes", 100);
    history("Beta Notes", 200);
    history("Gamma Notes", 300);
    const auto delta = history("Delta Notes", 400);
    ASSERT_NO_FATAL_FAILURE(startWindow());
    ASSERT_NO_FATAL_FAILURE(showSection(wordHistoryRow));
    // The newest history is selected and current: two rows down is Gamma.
    ASSERT_TRUE(windowShows([](const QImage& shown) { return listShows(shown, 4, 0); }))
        << "Alpha is not selected";
    focusHistoryList();
    keys({"Down", "Down"});
    ASSERT_TRUE(windowShows([](const QImage& shown) { return listShows(shown, 4, 2); }))
        << "Gamma is not selected";
    ASSERT_TRUE(deleteAlertOpens());
    // Delta is captured again while the alert is open: a refresh moves it to the top of the list,
    // and Gamma, still selected, to the bottom.
    capture(delta, 0);
    ASSERT_TRUE(windowShows([](const QImage& shown) { return listShows(shown, 4, 3); }))
        << "the list did not reorder under the alert";
    picture("alert-over-reordered-list");
    ASSERT_NO_FATAL_FAILURE(confirmDeletion());
    ASSERT_TRUE(waitUntil([&] { return storedTitles().size() == 3; }, 60s)) << "nothing was deleted";
    EXPECT_EQ(storedTitles(), (std::vector<std::string>{"Alpha Notes", "Beta Notes", "Delta Notes"}));
    EXPECT_TRUE(windowShows([](const QImage& shown) { return listShows(shown, 3); }))
        << "the list kept the deleted history";
    picture("after-deletion");
    EXPECT_FALSE(hasEnded(application)) << "the window (and broker) lives on";
    ::kill(application, SIGTERM);
    EXPECT_EQ(exitStatus(application, 60s), 0);
}

TEST_F(DesktopHistoryExecutableTest, EachHistoryScreenKeepsTheSelectionOnItsOwnApplication) {
    history("Budget", 300, "excelRecoveryFile");
    history("Letter", 100);
    ASSERT_NO_FATAL_FAILURE(startWindow());
    // Word, Excel, PowerPoint (no history: nothing selected), Excel again.
    for (const int row : {wordHistoryRow, excelHistoryRow, powerPointHistoryRow, excelHistoryRow}) {
        ASSERT_NO_FATAL_FAILURE(showSection(row));
    }
    ASSERT_TRUE(windowShows([](const QImage& shown) { return listShows(shown, 1, 0); }))
        << "Budget is not selected";
    // A Word history captured while Excel's screen is on screen: the refreshes that list it leave
    // Budget selected.
    history("Minutes", 0);
    waitForRefreshes();
    EXPECT_TRUE(listShows(windowPicture(), 1, 0)) << "Budget lost the selection";
    picture("excel-after-word-capture");
    // The Excel list's current row is the selected history: Delete asks about it, and it goes.
    focusHistoryList();
    ASSERT_TRUE(deleteAlertOpens()) << "no Excel history selected";
    ASSERT_NO_FATAL_FAILURE(confirmDeletion());
    ASSERT_TRUE(waitUntil([&] { return storedTitles().size() == 2; }, 60s)) << "nothing was deleted";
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
    ASSERT_NO_FATAL_FAILURE(startWindow());
    ASSERT_NO_FATAL_FAILURE(showSection(wordHistoryRow));
    ASSERT_TRUE(windowShows([](const QImage& shown) { return listShows(shown, 5, 0); }))
        << "Alpha is not selected";
    // Delta selected with the keyboard; then the mouse on Epsilon's trash button once the rows lie
    // where it aims, and Epsilon is captured while the alert is open: it moves to the top of the
    // list, under the pointer lies another row by then.
    focusHistoryList();
    keys({"Down", "Down", "Down"});
    ASSERT_TRUE(windowShows([](const QImage& shown) {
        return listShows(shown, 5, 3) && rowsLieWhereThePointerAims(shown);
    })) << "Delta is not selected, or the rows do not lie where the pointer aims";
    ASSERT_TRUE(alertOpensAfter([&] { clickTrashOfRow(4); })) << "the trash button asks";
    capture(epsilon, 0);
    ASSERT_TRUE(windowShows([](const QImage& shown) { return listShows(shown, 5, 4); }))
        << "the list did not reorder under the alert";
    picture("alert-over-reordered-list");
    ASSERT_NO_FATAL_FAILURE(confirmDeletion());
    ASSERT_TRUE(waitUntil([&] { return storedTitles().size() == 4; }, 60s)) << "nothing was deleted";
    EXPECT_EQ(storedTitles(),
              (std::vector<std::string>{"Alpha Notes", "Beta Notes", "Delta Notes", "Gamma Notes"}));
    // Delta is still selected, now the last row: the Delete key asks about it, and it goes.
    ASSERT_TRUE(windowShows([](const QImage& shown) { return listShows(shown, 4, 3); }))
        << "Delta lost the selection";
    picture("after-deleting-another-history");
    ASSERT_TRUE(deleteAlertOpens());
    ASSERT_NO_FATAL_FAILURE(confirmDeletion());
    ASSERT_TRUE(waitUntil([&] { return storedTitles().size() == 3; }, 60s));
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
    ASSERT_NO_FATAL_FAILURE(startWindow());
    ASSERT_NO_FATAL_FAILURE(showSection(wordHistoryRow));
    // The newest history selected (its row is at least as tall as a one-line one).
    ASSERT_TRUE(windowShows([](const QImage& shown) {
        const auto rows = shownRows(shown);
        return rows.size() == 4 && rows.front().chosen;
    })) << "the newest history is not selected";
    const QRect list(listLeft, listTop, 280, listBottom - listTop);
    const QImage wide = windowArea(list);
    // The splitter dragged to the list's narrowest width with the mouse, at a hand's pace.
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
    QImage dragged;
    ASSERT_TRUE(waitUntil([&] { return (dragged = windowArea(list)) != wide; }, 120s))
        << "the splitter did not move";
    picture("list-narrowed");
    // The same width, the screen built again (another section and back): the rows look the same.
    ASSERT_NO_FATAL_FAILURE(showSection(excelHistoryRow));
    ASSERT_NO_FATAL_FAILURE(showSection(wordHistoryRow));
    QImage rebuilt;
    EXPECT_TRUE(waitUntil([&] { return (rebuilt = windowArea(list)) == dragged; }, 60s))
        << "the rows kept the heights of the wider list";
    dragged.save(
        QString::fromStdString((testing::desktopScreenshotFolder() / "list-narrowed-dragged.png").string()));
    rebuilt.save(
        QString::fromStdString((testing::desktopScreenshotFolder() / "list-narrowed-rebuilt.png").string()));
    ::kill(application, SIGTERM);
    EXPECT_EQ(exitStatus(application, 60s), 0);
}

TEST_F(DesktopHistoryExecutableTest, TheKeyboardSeesTheFocusedListAndTabsInTheScreensOrder) {
    history("Quarterly Report", 100);
    ASSERT_NO_FATAL_FAILURE(startWindow());
    ASSERT_NO_FATAL_FAILURE(showSection(wordHistoryRow));
    ASSERT_TRUE(windowShows([](const QImage& shown) {
        return listShows(shown, 1, 0) && showsRecoveryActions(shown);
    })) << "the history is not selected with its snapshot's recovery actions";
    const QRect listEdge(listLeft + 2, listTop, 8, listBottom - listTop);
    const QImage unfocused = windowArea(listEdge);
    focusHistoryList();
    EXPECT_TRUE(windowShows([&](const QImage& shown) { return shown.copy(listEdge) != unfocused; }))
        << "the focused list looks as it did without the focus";
    picture("focused-list");
    // Tab: the detail column beside the list, the grouping label's information button, the
    // snapshots, "Recover Through Word", its information button, then "Restore as Copy…", which
    // Space presses: its folder panel opens.
    keys({"Tab"});
    EXPECT_TRUE(windowShows([&](const QImage& shown) { return shown.copy(listEdge) == unfocused; }))
        << "the list lost the focus and its frame";
    keys({"Tab", "Tab", "Tab", "Tab", "Tab", "space"});
    EXPECT_TRUE(waitUntil([&] { return desktop.visibleWindows("Restore Here").size() == 1; }, 30s))
        << "Tab did not reach \"Restore as Copy…\" after the snapshots and the recover button";
    picture("restore-panel-by-keyboard");
    keys({"Escape"});
    EXPECT_TRUE(waitUntil([&] { return desktop.visibleWindows("Restore Here").empty(); }, 30s));
    ::kill(application, SIGTERM);
    EXPECT_EQ(exitStatus(application, 60s), 0);
}

}  // namespace
}  // namespace inkvault
