/*
 * Builds the windowed application around one bootstrap: the constructor makes the model or records
 * why it could not, then builds the main window, the menus and the tray item. Both menus feed one
 * command dispatcher, and each change the model reports refreshes the enabled state of their
 * actions. Window events travel the other way: an application-wide event filter, the application
 * state signal and the visibility handler tell the model whether it is in the foreground. The
 * model can be missing for the whole lifetime, so nearly every path has a branch for that.
 * Launching must be reported finished before window events are observed, and termination undoes
 * that step.
 */
#include "InkvaultApp/window/WindowApplication.hpp"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QMenuBar>
#include <QVBoxLayout>

#include "InkvaultApp/views/SettingsRules.hpp"
#include "InkvaultApp/window/ApplicationIcons.hpp"
#include "InkvaultApp/window/RootWidget.hpp"
#include "InkvaultApp/window/StartupFailureWidget.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"
#include "platform/MainTaskFailure.hpp"

namespace inkvault {

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

/// "Disable Monitoring and Quit": the switch runs to its end, then the application terminates,
/// whatever the switch's outcome (it reports its own failure).
MainTask<> switchMonitoringOffThenTerminate(AppModel& model, std::function<void()> terminate) {
    // Both parameters outlive the suspension in different ways: `terminate` is taken by value, so
    // the coroutine frame owns its copy, while `model` is only a reference and must still exist
    // until the switch has finished.
    co_await failureDescription(model.setMonitoringEnabled(false));
    terminate();
}

// A minimized window can still report isVisible(), so both conditions are needed. Anything that is
// not a widget counts as off the screen.
bool isOnScreen(QObject* window) {
    const auto* widget = qobject_cast<QWidget*>(window);
    return widget && widget->isVisible() && !widget->isMinimized();
}

// Menus and tooltips are top-level widgets too. Without the type check, closing a menu or
// activating a popup would make the model reconsider its foreground state. Dialogs such as the
// About panel pass.
bool isObservedWindow(QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || !widget->isWindow()) {
        return false;
    }
    const auto type = widget->windowType();
    return type != Qt::Popup && type != Qt::ToolTip && type != Qt::Desktop;
}

}  // namespace

// The steps depend on each other: the guard comes before the seams and the update controller that
// share it, `bootstrap_` before the first model() call, and the main window before the menus that
// go into its menu bar.
InkvaultWindowApplication::InkvaultWindowApplication(WindowApplicationSetup setup)
    : setup_(std::move(setup)) {
    // Closing the last window leaves the process running: the tray item (or reopening) brings the
    // window back, and a broker must keep going while monitoring is on.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(applicationIcon());
    applyStatusItemDefaults(setup_.userDefaults);
    const AppLaunchMode launchMode = launchModeFromArguments(setup_.arguments);
    // Without a tray item no icon can bring a hidden window back, so the window handling is told
    // before any window is added.
    windows_.setKeepsWindowsReachable(!setup_.trayAvailable);
    guard_ = SoftwareUpdatePresentationGuard::create(setup_.mainExecutor, [this] {
        activationPolicy_.set(ActivationPolicy::regular);
        windows_.activateApplication();
    });
    // The seams refer to members of this object. Those members are declared before `bootstrap_`
    // and are therefore destroyed after it, so they outlast the model it holds; keep that order in
    // the class. The guard is captured as a shared pointer and stays alive with the closure.
    const WindowModelSeams seams{
        windows_,
        folderPicker_,
        pasteboard_,
        setup_.terminate,
        [guard = guard_] { return guard->isActive(); },
        [this](ActivationPolicy policy) { return activationPolicy_.set(policy); },
    };
    // `bootstrap_` stays null until this constructor call has returned, and model() dereferences
    // it. Code called back in the meantime must not use model(), which is why the policy callback
    // touches only `activationPolicy_`.
    bootstrap_ = std::make_unique<InkvaultBootstrap>(
        launchMode == AppLaunchMode::hiddenBroker, setup_.makeContainer,
        [&](std::shared_ptr<InkvaultContainer> container, AppLaunchMode mode) {
            return setup_.makeModel(std::move(container), mode, seams);
        },
        [this](ActivationPolicy policy) { activationPolicy_.set(policy); }, setup_.environment);
    softwareUpdates_ = std::make_unique<SoftwareUpdateController>(setup_.bundleInfo, setup_.builtInFeedURL,
                                                                  guard_, setup_.alerts);
    support_ = SupportSettings::fromBundleInfo(setup_.bundleInfo);
    windows_.setApplicationVisibilityHandler([this](bool visible) { presentationChanged(visible); });

    buildMainWindow();
    buildMenus();
    buildTray();
    // Observing starts only after both menus exist, because the callback looks their actions up
    // with at(), which throws for a missing entry.
    if (auto* appModel = model()) {
        observation_ = appModel->observe([this](AppModelField) { updateMenuStates(); });
    }
    updateMenuStates();
}

// The observation goes first, so that no model change reaches menus that are being torn down. The
// tray icon does not own its context menu; it is deleted here, before the `trayMenu_` member goes.
// The windows have no parent and are deleted by hand while the model and the update controller,
// which the root view was given, still exist.
InkvaultWindowApplication::~InkvaultWindowApplication() {
    if (observersInstalled_) {
        qApp->removeEventFilter(this);
    }
    observation_.reset();
    delete tray_;
    delete aboutPanel_;
    delete mainWindow_;
}

// Empty exactly when there is a model. If the bootstrap has neither a model nor a failure to show,
// the fallback fills in, so a caller that has seen no model may dereference the result.
std::optional<AppStartupFailure> InkvaultWindowApplication::startupFailure() const {
    if (bootstrap_->model()) {
        return std::nullopt;
    }
    return bootstrap_->startupFailure().value_or(unfinishedBootstrapFailure());
}

void InkvaultWindowApplication::buildMainWindow() {
    mainWindow_ = new QMainWindow();
    mainWindow_->setObjectName("quillstash-main-window");
    mainWindow_->setWindowTitle(QStringLiteral("Quillstash"));
    mainWindow_->resize(1280, 820);
    // Exactly one of two central widgets is installed. After a failed start `rootView_` stays
    // null, and the window shows the failure with its two actions, revealing the logs and
    // quitting.
    if (auto* appModel = model()) {
        WindowContext context{*appModel, *softwareUpdates_, setup_.mainExecutor};
        context.pasteboard = &pasteboard_;
        context.showAboutPanel = [this] { showAboutPanel(); };
        context.openSupportMail = [this] { openSupportMail(); };
        context.openURL = setup_.openURL;
        context.bundleVersion = bundleVersion(setup_.bundleInfo);
        rootView_ = new RootWidget(context, mainWindow_);
        rootView_->setMinimumSize(1100, 760);
        mainWindow_->setCentralWidget(rootView_);
    } else {
        // Dereferencing is valid because this branch runs only without a model. The logs path is
        // copied into the closure, since `failure` ends with this block while the button can be
        // used later.
        const auto failure = *startupFailure();
        auto showLogs = [this, logs = failure.logsDirectoryURL] {
            if (logs) {
                setup_.revealFile(*logs);
            }
        };
        mainWindow_->setCentralWidget(new StartupFailureWidget(
            failure, std::move(showLogs), [this] { setup_.terminate(); }, mainWindow_));
    }
    windows_.add(mainWindow_);
}

// The actions are built once, from the state at construction, and stored by command; later
// refreshes change only whether they are enabled. A command listed twice would keep only its last
// action in the map.
void InkvaultWindowApplication::buildMenus() {
    for (const auto& group : applicationCommandGroups(activeMonitoringRuntime())) {
        QMenu* menu = mainWindow_->menuBar()->addMenu(qt(group.menu));
        for (const auto& item : group.items) {
            if (item.dividerBefore) {
                menu->addSeparator();
            }
            QAction* action = menu->addAction(qt(item.title));
            if (!item.shortcut.empty()) {
                action->setShortcut(QKeySequence(qt(item.shortcut)));
            }
            connect(action, &QAction::triggered, this, [this, command = item.command] { perform(command); });
            menuActions_[item.command] = action;
        }
        // The state is read again just before the menu opens, so it is current even if no observed
        // change announced it.
        connect(menu, &QMenu::aboutToShow, this, [this] { updateMenuStates(); });
    }
}

void InkvaultWindowApplication::buildTray() {
    trayMenu_ = std::make_unique<QMenu>();
    for (const auto& item : trayMenuItems(activeMonitoringRuntime())) {
        if (item.dividerBefore) {
            trayMenu_->addSeparator();
        }
        QAction* action = trayMenu_->addAction(qt(item.title));
        if (!item.shortcut.empty()) {
            action->setShortcut(QKeySequence(qt(item.shortcut)));
        }
        connect(action, &QAction::triggered, this, [this, command = item.command] { perform(command); });
        trayActions_[item.command] = action;
    }
    connect(trayMenu_.get(), &QMenu::aboutToShow, this, [this] { updateMenuStates(); });
    // The menu and its actions are complete before this exit, so updateMenuStates() and
    // trayAction() work without a tray; only `tray_` stays null.
    if (!setup_.trayAvailable) {
        return;  // the window stays the way back
    }
    tray_ = new QSystemTrayIcon(applicationIcon());
    tray_->setToolTip(QStringLiteral("Quillstash"));
    tray_->setContextMenu(trayMenu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain or double click reopens the window. The context click is left to the menu
        // set above.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            applicationShouldHandleReopen();
        }
    });
    tray_->show();
}

// Three answers: true or false from the model, and empty when there is no model to ask. The menu
// rules receive the empty case as such.
std::optional<bool> InkvaultWindowApplication::activeMonitoringRuntime() const {
    if (const auto* appModel = model()) {
        return appModel->hasActiveMonitoringRuntime();
    }
    return std::nullopt;
}

// The rules must list the same commands whatever the state. A command that appears only in some
// states would be missing from the maps, and at() would throw.
void InkvaultWindowApplication::updateMenuStates() {
    const auto active = activeMonitoringRuntime();
    for (const auto& item : trayMenuItems(active)) {
        trayActions_.at(item.command)->setEnabled(item.enabled);
    }
    for (const auto& group : applicationCommandGroups(active)) {
        for (const auto& item : group.items) {
            menuActions_.at(item.command)->setEnabled(item.enabled);
        }
    }
}

QAction* InkvaultWindowApplication::trayAction(MenuCommand command) const {
    const auto found = trayActions_.find(command);
    return found == trayActions_.end() ? nullptr : found->second;
}

QAction* InkvaultWindowApplication::menuAction(MenuCommand command) const {
    const auto found = menuActions_.find(command);
    return found == menuActions_.end() ? nullptr : found->second;
}

// MARK: The delegate.

void InkvaultWindowApplication::applicationDidFinishLaunching() {
    // The flag makes a repeated call harmless: a second connection would report each activation
    // twice.
    if (!observersInstalled_) {
        // A filter on the application object sees the events of every object on the main thread,
        // hence the early rejection in eventFilter().
        qApp->installEventFilter(this);
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && model() && hasVisibleMainWindow(windows_.windowFacts())) {
                model()->applyForegroundPresentation(true);
            }
        });
        observersInstalled_ = true;
    }
    AppModel* appModel = model();
    // A hidden start whose bootstrap failed has no model and falls through to show(), so the
    // failure becomes visible.
    if (appModel && appModel->initialLaunchMode() == AppLaunchMode::hiddenBroker) {
        // A hidden broker keeps its window off the screen until the user asks for it.
        activationPolicy_.set(ActivationPolicy::accessory);
        setup_.mainExecutor.post([this] {
            for (const auto& window : windows_.windows()) {
                windows_.orderOut(window);
            }
            windows_.hideApplication();
        });
        return;
    }
    mainWindow_->show();
}

// The broker is shut down before the observers go. Clearing the flag keeps the destructor from
// removing the filter a second time.
void InkvaultWindowApplication::applicationWillTerminate() {
    if (auto* appModel = model()) {
        appModel->shutdownBrokerForTermination();
    }
    if (observersInstalled_) {
        qApp->removeEventFilter(this);
        disconnect(qApp, &QGuiApplication::applicationStateChanged, this, nullptr);
        observersInstalled_ = false;
    }
}

void InkvaultWindowApplication::applicationShouldHandleReopen() {
    if (auto* appModel = model()) {
        appModel->showMainWindow();
    }
}

void InkvaultWindowApplication::bringWindowForward() {
    if (model()) {
        perform(MenuCommand::openQuillstash);
        return;
    }
    // Without a model perform() would ignore the open command, so the failure window is raised
    // directly.
    windows_.makeKeyAndOrderFront(QtApplicationWindows::describe(*mainWindow_));
}

bool InkvaultWindowApplication::eventFilter(QObject* watched, QEvent* event) {
    if (!isObservedWindow(watched)) {
        return false;
    }
    switch (event->type()) {
        // The close event arrives while the window is still visible, so counting windows now would
        // include it. The weak pointer covers this object being destroyed before the posted call
        // runs.
        case QEvent::Close:
            // On the next turn the closing window is gone.
            setup_.mainExecutor.post([weak = QPointer<InkvaultWindowApplication>(this)] {
                if (weak) {
                    weak->windowWillClose();
                }
            });
            break;
        case QEvent::WindowActivate:
            // Only a window on screen becomes key. A window that was just taken off the screen can
            // still be told it is active (the desktop hands the focus back to it once the menu that
            // ran "Quit Quillstash" has closed): that is no way back to the front.
            if (auto* appModel = model(); appModel && isOnScreen(watched)) {
                appModel->applyForegroundPresentation(true);
            }
            break;
        default:
            break;
    }
    // Returning false on every path lets the event continue to its window; this filter only
    // watches.
    return false;
}

void InkvaultWindowApplication::windowWillClose() {
    if (auto* appModel = model()) {
        // The value is computed from the windows that remain. Closing the About panel while the
        // main window is still shown therefore does not report the background.
        appModel->applyForegroundPresentation(hasVisibleMainWindow(windows_.windowFacts()));
    }
}

void InkvaultWindowApplication::presentationChanged(bool visible) {
    AppModel* appModel = model();
    if (!appModel) {
        return;
    }
    // The two directions differ on purpose in strength: hiding always means background, but
    // becoming visible counts as foreground only with a visible main window. Otherwise the model
    // is left as it was.
    if (!visible) {
        appModel->applyForegroundPresentation(false);
    } else if (hasVisibleMainWindow(windows_.windowFacts())) {
        appModel->applyForegroundPresentation(true);
    }
}

// MARK: Menu commands.

void InkvaultWindowApplication::perform(MenuCommand command) {
    AppModel* appModel = model();
    switch (command) {
        case MenuCommand::openQuillstash:
            if (!appModel) {
                return;
            }
            appModel->showMainWindow();
            windows_.makeKeyAndOrderFront(QtApplicationWindows::describe(*mainWindow_));
            // The request is repeated on the next turn, after the events already under way. The
            // weak pointer keeps the posted task from prolonging the model's life.
            setup_.mainExecutor.post([weak = std::weak_ptr<AppModel>(appModel->shared_from_this())] {
                if (const auto strong = weak.lock()) {
                    strong->showMainWindow();
                }
            });
            return;
        case MenuCommand::disableMonitoringAndQuit:
        case MenuCommand::stopMonitoringAndQuit:
            // Both commands do the same, and do nothing unless monitoring is active; they are not
            // a substitute for the plain quit command.
            if (appModel && appModel->hasActiveMonitoringRuntime()) {
                appModel->startTask(switchMonitoringOffThenTerminate(*appModel, setup_.terminate));
            }
            return;
        case MenuCommand::quitQuillstash:
            // With a model, the model decides what quitting means; without one there is nothing to
            // ask, and the event loop ends directly.
            if (appModel) {
                appModel->handleQuitCommand();
            } else {
                setup_.terminate();
            }
            return;
        case MenuCommand::about:
            showAboutPanel();
            return;
        case MenuCommand::contactSupport:
            openSupportMail();
            return;
        case MenuCommand::checkForUpdates:
            softwareUpdates_->checkForUpdates();
            return;
    }
}

// MARK: About and support.

void InkvaultWindowApplication::showAboutPanel() {
    // The panel is built on first use and then kept, so it is registered with `windows_` once. It
    // has no parent; the destructor deletes it.
    if (!aboutPanel_) {
        auto* panel = new QDialog();
        panel->setObjectName("AboutQuillstash");
        panel->setWindowTitle(QStringLiteral("About Quillstash"));
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(8);
        auto* icon = new QLabel(panel);
        QPixmap logo;
        // A missing resources directory and an image that cannot be loaded both end in the
        // application icon.
        if (setup_.resourcesDirectory &&
            logo.load(QString::fromStdString((*setup_.resourcesDirectory / "MakerLogo.png").string()))) {
            icon->setPixmap(logo.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        } else {
            icon->setPixmap(applicationIcon().pixmap(96, 96));
        }
        layout->addWidget(icon, 0, Qt::AlignHCenter);
        QLabel* name = makeLabel(QStringLiteral("Quillstash"), TextStyle::title3, panel, false, true);
        name->setAlignment(Qt::AlignHCenter);
        layout->addWidget(name);
        QLabel* version = makeLabel(qt(aboutPanelVersionText(support_)), TextStyle::caption, panel);
        version->setAlignment(Qt::AlignHCenter);
        layout->addWidget(version);
        QLabel* credits =
            makeLabel(qt(aboutPanelCredits(support_)), TextStyle::caption, panel, /*secondary=*/true);
        credits->setObjectName("AboutCredits");
        credits->setAlignment(Qt::AlignHCenter);
        layout->addWidget(credits);
        aboutPanel_ = panel;
        windows_.add(panel);
    }
    // show() alone does nothing for a panel that is already open behind another window, so it is
    // also raised and activated.
    aboutPanel_->show();
    aboutPanel_->raise();
    aboutPanel_->activateWindow();
    windows_.activateApplication();
}

void InkvaultWindowApplication::openSupportMail() {
    const auto url = supportMailURL(support_, setup_.operatingSystemVersion);
    if (!url) {
        QApplication::beep();
        return;
    }
    setup_.openURL(*url);  // whether a mail application took it is not reported
}

}  // namespace inkvault
