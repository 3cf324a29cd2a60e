/*
 * Drives the whole windowed application, from launch to quit, and checks the window, the tray, the
 * menus and the model against each other. A typical test launches through the fixture, calls
 * applicationDidFinishLaunching, lets queued work run with refresh or settleAll, then triggers an
 * action and reads the result. Several expectations sit on purpose before the settling call, to
 * prove that a step is deferred. Termination only raises a counter, so a test can go on examining
 * an application that has quit. Icon tests compare rendered pixels.
 */
#include <QApplication>
#include <QListWidget>
#include <QMainWindow>
#include <QTimer>
#include <map>

#include <gtest/gtest.h>

#include "InkvaultApp/views/RootRules.hpp"
#include "InkvaultApp/window/ApplicationIcons.hpp"
#include "InkvaultApp/window/RootWidget.hpp"
#include "InkvaultApp/window/StartupFailureWidget.hpp"
#include "InkvaultApp/window/ViewStyle.hpp"
#include "InkvaultApp/window/WindowApplication.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"
#include "tests/window/ScreenTestSupport.hpp"
#include "tests/window/WindowApplicationFixture.hpp"

namespace inkvault {
namespace {

using testing::WindowApplicationFixture;

// GoogleTest builds a new object per test, so the store, the counters and the recorded lists start
// fresh in each one, but not in each pass of a loop inside a test. The leading colons are needed
// because inkvault::testing would otherwise hide GoogleTest's namespace.
class WindowApplicationTest : public ::testing::Test, public WindowApplicationFixture {
  protected:
    /// Runs the model's queued work and the window's deferred steps.
    void settleAll() {
        // Model work can post Qt events, and handling those can queue model work again, hence the
        // second settle. An expectation placed before this call sees the state of the current
        // turn.
        settle();
        QCoreApplication::processEvents();
        settle();
    }
};

// Runs the same failure with a foreground and a hidden launch, since the hidden one must give up
// its hiding to show the message.
TEST_F(WindowApplicationTest, AContainerThatFailsShowsTheFailureWindowWithOnlyQuitLeft) {
    for (const bool hidden : {false, true}) {
        LaunchOptions options;
        options.containerFailure = "The database is corrupt.";
        options.environment = {{"INKVAULT_STORAGE_ROOT", "/srv/vault"}};
        if (hidden) {
            options.arguments.push_back("--inkvault-broker-hidden");
        }
        // The fixture outlives both passes, and the counts expected below are absolute.
        terminations = 0;
        revealedFiles.clear();
        const auto application = launch(options);
        application->applicationDidFinishLaunching();
        settleAll();

        EXPECT_EQ(application->model(), nullptr);
        // The logs folder comes from the storage root in the launch environment: "/srv/vault"
        // gives "/srv/vault/Logs".
        EXPECT_EQ(application->startupFailure(),
                  (AppStartupFailure{"The database is corrupt.", std::filesystem::path("/srv/vault/Logs")}));
        // A hidden launch turned regular again and does not hide the failure.
        EXPECT_TRUE(application->mainWindow().isVisible()) << hidden;
        EXPECT_EQ(application->activationPolicy().current(), ActivationPolicy::regular);
        // The cast gives null if any other widget fills the window, and the assertion then stops
        // the test before the pointer is used.
        auto* view = dynamic_cast<StartupFailureWidget*>(application->mainWindow().centralWidget());
        ASSERT_NE(view, nullptr);
        ASSERT_NE(view->showLogsButton(), nullptr);
        view->showLogsButton()->click();
        EXPECT_EQ(revealedFiles, std::vector<std::filesystem::path>{"/srv/vault/Logs"});

        // Without a model only Quit does anything.
        EXPECT_FALSE(application->trayAction(MenuCommand::openQuillstash)->isEnabled());
        EXPECT_FALSE(application->trayAction(MenuCommand::disableMonitoringAndQuit)->isEnabled());
        EXPECT_FALSE(application->menuAction(MenuCommand::stopMonitoringAndQuit)->isEnabled());
        // The tray item and the view's button reach the same terminate callback. It merely counts,
        // so both can be tried on one application: 1, then 2.
        application->trayAction(MenuCommand::quitQuillstash)->trigger();
        EXPECT_EQ(terminations, 1);
        view->quitButton()->click();
        EXPECT_EQ(terminations, 2);
    }
}

TEST_F(WindowApplicationTest, TheFailureWindowOffersShowLogsOnlyWithAFolder) {
    int quits = 0;
    // The widget is built on its own here. The empty callback belongs to the logs button, which
    // does not exist without a folder, so callers must expect a null pointer from showLogsButton.
    StartupFailureWidget withoutLogs(
        AppStartupFailure{"Quillstash could not finish bootstrapping.", std::nullopt}, [] {},
        [&] { ++quits; });
    EXPECT_EQ(withoutLogs.showLogsButton(), nullptr);
    withoutLogs.quitButton()->click();
    EXPECT_EQ(quits, 1);
}

TEST_F(WindowApplicationTest, AForegroundLaunchShowsTheLoadingScreenThenSetupThenTheSplitView) {
    const auto application = launch();
    application->applicationDidFinishLaunching();
    ASSERT_NE(application->rootView(), nullptr);
    EXPECT_TRUE(application->mainWindow().isVisible());
    EXPECT_EQ(application->mainWindow().objectName(), "quillstash-main-window");
    EXPECT_EQ(application->mainWindow().windowTitle(), "Quillstash");
    EXPECT_GE(application->rootView()->minimumWidth(), 1100);
    // Nothing has refreshed the model yet, so the root view cannot tell whether setup is needed
    // and stays on the loading screen.
    EXPECT_EQ(application->rootView()->content(), RootContent::loading);

    AppModel& model = *application->model();
    refresh(model.shared_from_this());
    EXPECT_EQ(application->rootView()->content(), RootContent::onboarding);
    // The new source reaches the screen with the next refresh. The first refresh found none and
    // led to onboarding, the second finds this one and opens the split view.
    addSource(RecoverySourceType::wordAutoRecoverySuggested, home / "Documents/WordAutorecovery");
    refresh(model.shared_from_this());
    EXPECT_EQ(application->rootView()->content(), RootContent::splitView);
    // Coming on screen told the model the window is in front.
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(), BrokerMode::foreground);
}

TEST_F(WindowApplicationTest, BannersFollowPrecedenceDismissClosesTheErrorAndReviewCleanupSelectsSettings) {
    const auto application = launch();
    application->applicationDidFinishLaunching();
    AppModel& model = *application->model();
    addSource(RecoverySourceType::wordAutoRecoverySuggested, home / "Documents/WordAutorecovery");
    refresh(model.shared_from_this());
    // One reference serves the whole test, because the root view changes the content of this
    // banner as the model changes.
    const BannerWidget& banner = application->rootView()->banner();

    // Starts from the current summary so that only the advisory state differs.
    RecoveryArtifactCleanupSummary cleanup = model.recoveryArtifactCleanupSummary();
    cleanup.advisoryState = RecoveryArtifactCleanupAdvisoryState::cleanupFailed;
    model.recoveryArtifactCleanupSummary.set(cleanup);
    // All three reasons for a banner now hold at once. The error wins, then the cleanup advice,
    // then the plain message, and each step below takes away the top one to uncover the next.
    model.bannerMessage.set("Added recovery folder.");
    model.lastErrorMessage.set("The store is locked.");
    EXPECT_EQ(banner.text(), "The store is locked.");
    ASSERT_TRUE(banner.showsButton());
    EXPECT_EQ(banner.button()->text(), "Dismiss");
    banner.button()->click();  // the user closes the error: the next banner down shows
    EXPECT_FALSE(model.lastErrorMessage().has_value());
    EXPECT_EQ(model.selectedSection(), AppSection::status) << "dismissing selects no section";
    EXPECT_EQ(banner.text(),
              "Quillstash could not finish cleaning up some tracked recovery artifacts. Review cleanup in "
              "Settings.");
    ASSERT_TRUE(banner.showsButton());
    EXPECT_EQ(banner.button()->text(), "Review Cleanup");

    banner.button()->click();
    EXPECT_EQ(model.selectedSection(), AppSection::settings);
    // Row 5 is the settings row. The click has to move the model, the sidebar and the detail view
    // together.
    EXPECT_EQ(application->rootView()->sidebar().currentRow(), 5);
    EXPECT_EQ(application->rootView()->detailSection(), AppSection::settings);

    // A default summary carries no failed cleanup, so the advice goes and the message set at the
    // beginning shows at last.
    model.recoveryArtifactCleanupSummary.set(RecoveryArtifactCleanupSummary{});
    EXPECT_EQ(banner.text(), "Added recovery folder.");
    model.bannerMessage.set(std::nullopt);
    EXPECT_TRUE(banner.isHidden());
}

// Guards against needless restyling: the banner must compare what it would show with what it
// shows, not redraw on every publication.
TEST_F(WindowApplicationTest, ABannerPublishedAgainUnchangedIsNotDrawnAgain) {
    const auto application = launch();
    application->applicationDidFinishLaunching();
    AppModel& model = *application->model();
    addSource(RecoverySourceType::wordAutoRecoverySuggested, home / "Documents/WordAutorecovery");
    refresh(model.shared_from_this());
    model.lastErrorMessage.set("The store is locked.");
    const BannerWidget& banner = application->rootView()->banner();

    // Created after the first error is on screen, so that drawing is not counted. The two writes
    // that follow leave the visible banner as it is: one repeats the error, the other sets a
    // message that ranks below it.
    const test::RestyleCounter restyles(application->rootView()->findChild<BannerWidget*>());
    model.lastErrorMessage.set("The store is locked.");
    model.bannerMessage.set("Added recovery folder.");
    EXPECT_EQ(restyles.count(), 0);
    EXPECT_EQ(banner.text(), "The store is locked.");

    model.lastErrorMessage.set(std::nullopt);
    EXPECT_GT(restyles.count(), 0) << "the next banner is drawn in its own tint";
    EXPECT_EQ(banner.text(), "Added recovery folder.");
}

// The selection travels both ways between sidebar and model, which could loop. Counting the
// model's writes shows that each change is written once and not sent back.
TEST_F(WindowApplicationTest, SidebarAndModelSelectionStayInStepWithOneWriteEach) {
    const auto application = launch();
    application->applicationDidFinishLaunching();
    AppModel& model = *application->model();
    addSource(RecoverySourceType::wordAutoRecoverySuggested, home / "Documents/WordAutorecovery");
    refresh(model.shared_from_this());
    int sectionWrites = 0;
    // Other fields may change during the test, so only notifications for the selected section add
    // to the count.
    const auto counting = model.observe(
        [&](AppModelField field) { sectionWrites += field == AppModelField::selectedSection ? 1 : 0; });
    QListWidget& sidebar = application->rootView()->sidebar();

    sidebar.setCurrentRow(2);  // the user picks Word History
    // The detail view follows the row at once, while the model is written on the next turn. The
    // two differ until settleAll runs.
    EXPECT_EQ(application->rootView()->detailSection(), AppSection::wordHistory);
    EXPECT_EQ(model.selectedSection(), AppSection::status);  // written on the next turn
    settleAll();
    EXPECT_EQ(model.selectedSection(), AppSection::wordHistory);
    EXPECT_EQ(sectionWrites, 1);

    // Qt sends no row change when the current row is set again, so the count stays at 1.
    sidebar.setCurrentRow(2);  // the same row again writes nothing
    settleAll();
    EXPECT_EQ(sectionWrites, 1);

    model.selectedSection.set(AppSection::excelHistory);  // another screen selects a section
    // Here the sidebar follows the model without waiting for a turn. The write by the test itself
    // takes the count from 1 to 2.
    EXPECT_EQ(sidebar.currentRow(), 3);
    EXPECT_EQ(application->rootView()->detailSection(), AppSection::excelHistory);
    // Gives a deferred write back from the sidebar its chance to run. An echo would make the count
    // 3.
    settleAll();
    EXPECT_EQ(sectionWrites, 2);  // no echo back into the model
}

TEST_F(WindowApplicationTest, ClosingTheWindowReportsItHiddenOnTheNextTurnAndKeepsTheProcess) {
    // With this setting Qt would normally end the event loop once the last window closes. Setting
    // it before the launch makes the check of the loop below meaningful.
    QApplication::setQuitOnLastWindowClosed(true);
    const auto application = launch();
    application->applicationDidFinishLaunching();
    AppModel& model = *application->model();
    settleAll();
    ASSERT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(), BrokerMode::foreground);

    // Closing leaves the presentation mode untouched for this turn. The switch to hidden, with the
    // accessory policy, comes with the deferred step.
    application->mainWindow().close();
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(),
              BrokerMode::foreground);  // not before the next turn
    settleAll();
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(), BrokerMode::hidden);
    EXPECT_EQ(application->activationPolicy().current(), ActivationPolicy::accessory);

    // The event loop goes on after the last window closed: only the timer ends it.
    QTimer::singleShot(200, [] { QCoreApplication::exit(42); });
    // Returns the code given to exit. A loop ended by the closed window would return 0, so 42 can
    // only come from the timer.
    EXPECT_EQ(QApplication::exec(), 42);

    // Opening it again from the tray brings it back in front.
    application->trayAction(MenuCommand::openQuillstash)->trigger();
    settleAll();
    EXPECT_TRUE(application->mainWindow().isVisible());
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(), BrokerMode::foreground);
    EXPECT_EQ(application->activationPolicy().current(), ActivationPolicy::regular);
}

// Covers how window activation and hiding change the mode the broker reports. Activation counts as
// coming in front for the foreground launch, but not for a process that was launched hidden.
TEST_F(WindowApplicationTest, PresentationFollowsWindowsAndTheLaunchMode) {
    // A hidden broker stays hidden when its window activates; a foreground one reports each change.
    const auto hiddenApplication = [&] {
        LaunchOptions options;
        options.arguments.push_back("--inkvault-broker-hidden");
        return launch(options);
    }();
    hiddenApplication->applicationDidFinishLaunching();
    settleAll();
    AppModel& hiddenModel = *hiddenApplication->model();
    EXPECT_FALSE(hiddenApplication->mainWindow().isVisible());
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(hiddenModel).brokerPresentationMode(), BrokerMode::hidden);
    EXPECT_EQ(hiddenApplication->activationPolicy().current(), ActivationPolicy::accessory);
    // Sent directly and handled before sendEvent returns, so the test does not depend on a window
    // system giving focus. The event lives on the stack and can be sent again, as Qt takes no
    // ownership here.
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&hiddenApplication->mainWindow(), &activate);
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(hiddenModel).brokerPresentationMode(), BrokerMode::hidden);
    EXPECT_EQ(hiddenApplication->activationPolicy().current(), ActivationPolicy::accessory);
    // Asked for from the tray, its window comes in front.
    hiddenApplication->perform(MenuCommand::openQuillstash);
    settleAll();
    EXPECT_TRUE(hiddenApplication->mainWindow().isVisible());
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(hiddenModel).brokerPresentationMode(), BrokerMode::foreground);

    // Hidden again, it stays hidden even when a window of it becomes key.
    hiddenApplication->windows().hideApplication();
    // Hiding reports at once, with no settling needed, unlike closing the window. The activation
    // after it must not undo that.
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(hiddenModel).brokerPresentationMode(), BrokerMode::hidden);
    QApplication::sendEvent(&hiddenApplication->mainWindow(), &activate);
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(hiddenModel).brokerPresentationMode(), BrokerMode::hidden);

    // A foreground launch hidden reports hidden; its About panel becoming key counts as in front.
    const auto application = launch();
    // The hidden application is still alive at this point and shares the fixture with this one, so
    // settleAll also runs work it has queued.
    application->applicationDidFinishLaunching();
    settleAll();
    AppModel& model = *application->model();
    application->windows().hideApplication();
    EXPECT_FALSE(application->mainWindow().isVisible());
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(), BrokerMode::hidden);
    EXPECT_EQ(application->activationPolicy().current(), ActivationPolicy::accessory);
    // The main window stays hidden in this step. The panel alone is enough to make the process
    // regular and foreground again.
    application->showAboutPanel();
    QApplication::sendEvent(application->aboutPanel(), &activate);
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(), BrokerMode::foreground);
    EXPECT_EQ(application->activationPolicy().current(), ActivationPolicy::regular);
}

TEST_F(WindowApplicationTest, QuitTerminatesWithMonitoringOffAndHidesTheWindowWithMonitoringOn) {
    for (const bool monitoring : {false, true}) {
        // Has to come before the launch and the refresh, which bring the stored setting into the
        // model that Quit asks.
        setMonitoringEnabled(monitoring);
        terminations = 0;
        const auto application = launch();
        application->applicationDidFinishLaunching();
        AppModel& model = *application->model();
        refresh(model.shared_from_this());
        settleAll();

        application->menuAction(MenuCommand::quitQuillstash)->trigger();
        settleAll();
        // With monitoring off, Quit terminates (1) and the window stays visible, because the
        // callback only counts. With monitoring on, nothing terminates (0) and the window is
        // hidden so that the broker can go on.
        EXPECT_EQ(terminations, monitoring ? 0 : 1);
        EXPECT_EQ(application->mainWindow().isVisible(), !monitoring);
        if (monitoring) {
            EXPECT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(), BrokerMode::hidden);
        }
    }
}

TEST_F(WindowApplicationTest, EveryQuitRoadWithMonitoringOnLeavesAHiddenBroker) {
    // The tray's and the main menu's "Quit Quillstash" (the same item as Ctrl+Q), then the desktop
    // giving the focus back to the window that was taken off the screen, as it does once the menu
    // that ran the item has closed; and closing the window.
    setMonitoringEnabled(true);
    // Each road is a function of the application, so one loop can repeat the same checks on all of
    // them. A further way to quit belongs in this list.
    const auto quitRoads = std::vector<std::function<void(InkvaultWindowApplication&)>>{
        [](InkvaultWindowApplication& application) {
            application.trayAction(MenuCommand::quitQuillstash)->trigger();
        },
        [](InkvaultWindowApplication& application) {
            application.menuAction(MenuCommand::quitQuillstash)->trigger();
        },
        [](InkvaultWindowApplication& application) { application.mainWindow().close(); },
    };
    for (std::size_t road = 0; road < quitRoads.size(); ++road) {
        // Every road starts from a new application in front. The termination count is not reset,
        // since it must remain 0 across all of them.
        const auto application = launch();
        application->applicationDidFinishLaunching();
        AppModel& model = *application->model();
        refresh(model.shared_from_this());
        settleAll();
        ASSERT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(), BrokerMode::foreground)
            << road;

        quitRoads[road](*application);
        settleAll();
        // Plays the focus coming back after the window has gone. Treating this activation as
        // coming in front would turn the hidden broker into a foreground one with no window on
        // screen.
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(&application->mainWindow(), &activate);
        settleAll();
        EXPECT_EQ(terminations, 0) << road;
        EXPECT_FALSE(application->mainWindow().isVisible()) << road;
        EXPECT_EQ(AppModelTestPeer::brokerRuntime(model).brokerPresentationMode(), BrokerMode::hidden)
            << road;
        // The state the model publishes is checked next to the runtime's own mode, so the two
        // cannot drift apart unnoticed.
        EXPECT_EQ(model.serviceState().brokerMode, BrokerMode::hidden) << road;
    }
}

TEST_F(WindowApplicationTest, AnotherStartBringsTheWindowForwardInEveryState) {
    // A hidden broker's window (the tray's process) comes forward as "Open Quillstash" brings it.
    LaunchOptions hidden;
    hidden.arguments.push_back("--inkvault-broker-hidden");
    const auto application = launch(hidden);
    application->applicationDidFinishLaunching();
    settleAll();
    ASSERT_FALSE(application->mainWindow().isVisible());
    // This is the call a second start leads to. It must leave hidden mode as well as show the
    // window, which the broker mode below confirms.
    application->bringWindowForward();
    settleAll();
    EXPECT_TRUE(application->mainWindow().isVisible());
    EXPECT_EQ(AppModelTestPeer::brokerRuntime(*application->model()).brokerPresentationMode(),
              BrokerMode::foreground);

    // After a failed start the failure window comes forward.
    LaunchOptions failing;
    failing.containerFailure = "No storage.";
    const auto failed = launch(failing);
    // Hidden explicitly first, so the visible window at the end can only be the work of
    // bringWindowForward. It has to cope with having no model here.
    failed->mainWindow().hide();
    failed->bringWindowForward();
    EXPECT_TRUE(failed->mainWindow().isVisible());
}

TEST_F(WindowApplicationTest, TheWindowTheTrayAndAboutShowTheApplicationsOwnIcon) {
    const auto application = launch();
    // Icons are compared as images of one size, because QImage equality looks at the pixels. Two
    // QIcon objects could not be compared that way.
    const QImage own = applicationIcon().pixmap(32, 32).toImage();
    ASSERT_FALSE(own.isNull());
    // The program's own drawing (no icon theme offscreen): a coloured picture, not an empty one.
    EXPECT_NE(own.pixelColor(16, 16).alpha(), 0);
    EXPECT_EQ(QApplication::windowIcon().pixmap(32, 32).toImage(), own);
    ASSERT_NE(application->trayIcon(), nullptr);
    EXPECT_EQ(application->trayIcon()->icon().pixmap(32, 32).toImage(), own);

    application->showAboutPanel();
    const auto labels = application->aboutPanel()->findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    // Takes the first label found in the panel as the icon, so a label added before it would break
    // this check.
    const QPixmap aboutIcon = labels.front()->pixmap();
    EXPECT_EQ(aboutIcon.size(), QSize(96, 96));
    EXPECT_EQ(aboutIcon.toImage(), applicationIcon().pixmap(96, 96).toImage());
}

// Walks the known symbols and those of the sidebar rows, and asks that each has a name and a
// drawing with something in it.
TEST_F(WindowApplicationTest, EverySymbolTheScreensNameHasAFreedesktopIconTheProgramCarries) {
    std::vector<std::string_view> symbols = knownSymbols();
    // Taken from all sections rather than a fixed list, so the symbol of a new section is checked
    // without a change here.
    for (const AppSection section : allCases<AppSection>()) {
        symbols.push_back(sidebarRow(section).symbol);
    }
    for (const auto symbol : symbols) {
        const QString name = freedesktopIconName(symbol);
        ASSERT_FALSE(name.isEmpty()) << symbol;
        const QImage drawn = bundledIcon(name).pixmap(16, 16).toImage();
        ASSERT_FALSE(drawn.isNull()) << name.toStdString();
        // An image that is not null may still be fully transparent. One pixel with some opacity is
        // enough, and both loops stop at the first.
        bool painted = false;
        for (int y = 0; y < drawn.height() && !painted; ++y) {
            for (int x = 0; x < drawn.width() && !painted; ++x) {
                painted = drawn.pixelColor(x, y).alpha() > 0;
            }
        }
        EXPECT_TRUE(painted) << name.toStdString();
        // Tinted, the drawing keeps its shape in the tint.
        EXPECT_FALSE(symbolIcon(symbol, QColor(24, 90, 189), 16).isNull()) << symbol;
    }
}

TEST_F(WindowApplicationTest, SymbolsOfDifferentMeaningNeverShareADrawing) {
    // Offscreen there is no icon theme: every symbol shows the program's own drawing.
    std::map<QString, std::string> drawnBy;  // the drawing's bytes, and the icon name it belongs to
    for (const auto symbol : knownSymbols()) {
        const QString name = freedesktopIconName(symbol);
        const QImage drawn = bundledIcon(name).pixmap(16, 16).toImage();
        ASSERT_FALSE(drawn.isNull()) << symbol;
        // The snapshot screens' icons are the same drawing, in the palette's text colour.
        const QImage shown = systemIcon(symbol).pixmap(16, 16).toImage();
        // The loops below read both images at the same coordinates, so a difference in size has to
        // end the test first.
        ASSERT_EQ(shown.size(), drawn.size()) << symbol;
        bool sameShape = true;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                // Compares opacity alone, since the shown icon has the palette's text colour and
                // the bundled one its own.
                sameShape = sameShape && shown.pixelColor(x, y).alpha() == drawn.pixelColor(x, y).alpha();
            }
        }
        EXPECT_TRUE(sameShape) << symbol;
        // The pixel bytes become the map's key. Base64 turns them into plain ASCII, so zero bytes
        // and high values survive as text.
        const QString bytes = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(drawn.constBits()), drawn.sizeInBytes()).toBase64());
        // emplace keeps the first entry when a drawing turns up again, and found then points to
        // it. Two symbols that map to the same icon name pass, while the same drawing under
        // another name fails and both names are printed.
        const auto [found, added] = drawnBy.emplace(bytes, name.toStdString());
        EXPECT_TRUE(added || found->second == name.toStdString())
            << symbol << " (" << name.toStdString() << ") is drawn like " << found->second;
    }
    // The preview's capsules: the mode, the line count and the time each look different; and
    // "nothing chosen yet" looks different from the thing itself: the capture time and "No history
    // selected", the Word document and "No snapshot selected", Watched Locations and "no Word folder
    // yet".
    for (const auto& [first, second] :
         {std::pair{"plus.forwardslash.minus", "text.alignleft"},
          std::pair{"doc.plaintext", "text.alignleft"}, std::pair{"clock", "doc.plaintext"},
          std::pair{"hourglass", "text.alignleft"}, std::pair{"clock", "clock.badge.questionmark"},
          std::pair{"doc.text.fill", "doc.richtext"},
          std::pair{"folder.badge.gearshape", "folder.badge.questionmark"}}) {
        // systemIcon draws in one text colour, so these images can only differ by their shape.
        EXPECT_NE(systemIcon(first).pixmap(16, 16).toImage(), systemIcon(second).pixmap(16, 16).toImage())
            << first << " and " << second;
    }
}

TEST_F(WindowApplicationTest, StopItemsFollowTheMonitoringRuntimeAndQuitEvenWhenTheSwitchFails) {
    const auto application = launch();
    application->applicationDidFinishLaunching();
    AppModel& model = *application->model();
    refresh(model.shared_from_this());
    EXPECT_FALSE(model.hasActiveMonitoringRuntime());
    // Without an active monitoring runtime there is nothing to stop, so both stop items are
    // disabled.
    EXPECT_FALSE(application->trayAction(MenuCommand::disableMonitoringAndQuit)->isEnabled());
    EXPECT_FALSE(application->menuAction(MenuCommand::stopMonitoringAndQuit)->isEnabled());
    // Qt ignores a trigger on a disabled action, so the count must still be 0 after the work has
    // settled.
    application->trayAction(MenuCommand::disableMonitoringAndQuit)->trigger();
    settleAll();
    EXPECT_EQ(terminations, 0);

    // Changes the stored setting. The items follow only once a refresh has carried it into the
    // model.
    setMonitoringEnabled(true);
    refresh(model.shared_from_this());
    EXPECT_TRUE(application->trayAction(MenuCommand::disableMonitoringAndQuit)->isEnabled());
    EXPECT_TRUE(application->menuAction(MenuCommand::stopMonitoringAndQuit)->isEnabled());

    // Makes the coming switch fail. The user asked to quit, so the application must still
    // terminate, once, and keep the error in the model.
    services->fail("setMonitoringEnabled", "Disk full.");
    application->menuAction(MenuCommand::stopMonitoringAndQuit)->trigger();
    EXPECT_EQ(terminations, 0);  // after the switch, not at once
    settleAll();
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(model.lastErrorMessage().has_value());
}

// Runs with a working container and with a failing one, as help and support must stay reachable
// after a failed start. The items are used right after launch, without
// applicationDidFinishLaunching.
TEST_F(WindowApplicationTest, AboutSupportAndUpdatesWorkWithAndWithoutAModel) {
    for (const bool withModel : {true, false}) {
        LaunchOptions options;
        if (!withModel) {
            options.containerFailure = "No storage.";
        }
        // Both passes share the fixture's records, and each expects exactly one entry.
        alerts.shown.clear();
        openedURLs.clear();
        const auto application = launch(options);
        application->menuAction(MenuCommand::about)->trigger();
        ASSERT_NE(application->aboutPanel(), nullptr);
        EXPECT_TRUE(application->aboutPanel()->isVisible());
        const auto* credits = application->aboutPanel()->findChild<QLabel*>("AboutCredits");
        ASSERT_NE(credits, nullptr);
        EXPECT_EQ(credits->text().toStdString(),
                  "Local Word AutoRecovery history for Linux.\n\nMade by: Inkvault Labs\nSupport: "
                  "support@inkvault.dev");

        application->menuAction(MenuCommand::contactSupport)->trigger();
        ASSERT_EQ(openedURLs.size(), 1u);
        // rfind with position 0 tests for a prefix: it gives 0 only when the URL starts with this
        // text. The part after the version is left open, and 1.4 comes from the fixture's bundle
        // information.
        EXPECT_EQ(openedURLs[0].rfind(
                      "mailto:support@inkvault.dev?subject=Quillstash%20Support%20-%20Version%201.4&", 0),
                  0u);

        application->menuAction(MenuCommand::checkForUpdates)->trigger();
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].messageText, "Quillstash updates are unavailable in this build.");
        // The recording alerts answer at once, so the guard must already be released when the
        // trigger returns.
        EXPECT_FALSE(application->presentationGuard().isActive());
    }
}

TEST_F(WindowApplicationTest, StatusItemDefaultsAreWrittenOnTheFirstLaunchOnly) {
    // The application is destroyed at the end of this statement, while the defaults live on in the
    // fixture. The values must therefore be written during launch itself.
    launch();
    // The in-memory store keeps doubles as std::to_string gives them, with six decimals: 5300
    // becomes "5300.000000".
    EXPECT_EQ(userDefaults.values.at("NSStatusItem Preferred Position Item-0"), "5300.000000");
    userDefaults.values["NSStatusItem Preferred Position Item-0"] = "10.000000";
    userDefaults.values.erase("NSStatusItem Visible Item-0");
    launch();
    // The position still exists, which marks this as a later launch. The erased key must not come
    // back, so the position is the only entry left.
    EXPECT_EQ(userDefaults.values.size(), 1u);
}

}  // namespace
}  // namespace inkvault
