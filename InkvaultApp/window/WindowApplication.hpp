#pragma once

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "InkvaultApp/app/AppModel.hpp"
#include "InkvaultApp/views/AboutAndSupport.hpp"
#include "InkvaultApp/views/ShellRules.hpp"
#include "InkvaultApp/views/SoftwareUpdate.hpp"
#include "InkvaultApp/window/QtDesktopSeams.hpp"
#include "InkvaultApp/window/WindowContext.hpp"

namespace inkvault {

class RootWidget;

/// The Qt seams the window gives the model it makes.
struct WindowModelSeams {
    ApplicationWindows& windows;
    FolderPicker& folderPicker;
    Pasteboard& pasteboard;
    std::function<void()> terminateApplication;
    std::function<bool()> shouldKeepActivationPolicyRegular;
    std::function<bool(ActivationPolicy)> setActivationPolicy;
};

/// Makes the application model over a built container, in the launch mode, with the window's seams.
using WindowModelFactory = std::function<std::shared_ptr<AppModel>(
    std::shared_ptr<InkvaultContainer> container, AppLaunchMode mode, const WindowModelSeams& seams)>;

/// What the windowed application is started with.
struct WindowApplicationSetup {
    /// The process arguments, the program path included.
    std::vector<std::string> arguments;
    Environment environment;
    /// The main bundle's information and where its resources lie (`Contents/Resources`).
    BundleInfo bundleInfo;
    std::optional<std::filesystem::path> resourcesDirectory;
    /// The update feed address built in; empty for a build without updates.
    std::string builtInFeedURL;
    std::string operatingSystemVersion;
    /// Whether the desktop has a tray for the tray item.
    bool trayAvailable = true;

    MainExecutor& mainExecutor;
    InkvaultBootstrap::ContainerFactory makeContainer;
    WindowModelFactory makeModel;
    /// Shows a file selected in the file manager (the logs folder of a failed start).
    std::function<bool(const std::filesystem::path&)> revealFile;
    /// Opens a URL with the desktop (the support mail); whether it was handed over.
    std::function<bool(const std::string&)> openURL;
    /// Ends the event loop: the application terminates.
    std::function<void()> terminate;
    Alerts& alerts;
    UserDefaults& userDefaults;
};

/// The windowed application (and a hidden broker with a display): the bootstrap, the main window
/// with its root view or its start-up failure, the main menu, the tray item and its menu, the About
/// panel, the support mail, the software updates, and the delegate that tells the model how the
/// application presents itself. Everything runs on the main thread.
///
/// Closing the window never ends the process. Quit, "Disable Monitoring and Quit" (after the switch,
/// whatever its outcome), SIGTERM and SIGINT end the event loop; leaving it shuts the broker down. A
/// window counts as in front when it becomes active only while it is on screen: the desktop may hand
/// the focus back to a window just taken off the screen (once the menu that ran "Quit Quillstash"
/// has closed), which would report the broker as foreground again.
class InkvaultWindowApplication final : public QObject {
  public:
    explicit InkvaultWindowApplication(WindowApplicationSetup setup);
    ~InkvaultWindowApplication() override;

    /// Launching has finished: the window observers are installed, and a hidden broker with a model
    /// orders its windows out and hides on the next turn; a foreground launch shows its window.
    void applicationDidFinishLaunching();
    /// The application terminates: the broker is shut down and the observers removed.
    void applicationWillTerminate();
    /// The application was reopened (its tray item activated).
    void applicationShouldHandleReopen();
    /// Another start of the application asked for the window: it comes forward as "Open Quillstash"
    /// brings it (after a failed start, the failure window does).
    void bringWindowForward();

    /// What each menu item does.
    void perform(MenuCommand command);
    /// The tray menu's action for the command, or the main menu's (none when that menu has none).
    QAction* trayAction(MenuCommand command) const;
    QAction* menuAction(MenuCommand command) const;

    AppModel* model() const { return bootstrap_->model().get(); }
    std::optional<AppStartupFailure> startupFailure() const;
    QMainWindow& mainWindow() const { return *mainWindow_; }
    RootWidget* rootView() const { return rootView_; }
    QtApplicationWindows& windows() { return windows_; }
    QtActivationPolicy& activationPolicy() { return activationPolicy_; }
    SoftwareUpdateController& softwareUpdates() { return *softwareUpdates_; }
    const SoftwareUpdatePresentationGuard& presentationGuard() const { return *guard_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QWidget* aboutPanel() const { return aboutPanel_; }

    void showAboutPanel();
    void openSupportMail();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildMainWindow();
    void buildMenus();
    void buildTray();
    void updateMenuStates();
    std::optional<bool> activeMonitoringRuntime() const;
    void windowWillClose();
    void presentationChanged(bool visible);
    bool isApplicationWindow(QObject* object) const;

    WindowApplicationSetup setup_;
    QtActivationPolicy activationPolicy_;
    QtApplicationWindows windows_;
    QtFolderPicker folderPicker_;
    QtPasteboard pasteboard_;
    std::shared_ptr<SoftwareUpdatePresentationGuard> guard_;
    std::unique_ptr<SoftwareUpdateController> softwareUpdates_;
    SupportSettings support_;
    std::unique_ptr<InkvaultBootstrap> bootstrap_;
    AppModel::Observation observation_;
    bool observersInstalled_ = false;

    QMainWindow* mainWindow_ = nullptr;
    RootWidget* rootView_ = nullptr;
    QWidget* aboutPanel_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<QMenu> trayMenu_;
    std::map<MenuCommand, QAction*> trayActions_;
    std::map<MenuCommand, QAction*> menuActions_;
};

}  // namespace inkvault
