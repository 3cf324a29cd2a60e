#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/app/ApplicationWindows.hpp"
#include "InkvaultApp/app/UserInteraction.hpp"
#include "InkvaultApp/views/ShellRules.hpp"
#include "InkvaultApp/views/SoftwareUpdate.hpp"
#include "platform/PowerEvents.hpp"
#include "platform/Workspace.hpp"

namespace inkvault {

/// The application's activation policy. Linux desktops have no Dock or per-application menu bar,
/// so the policy is only kept: the tray item and the windows are what the user sees either way.
class QtActivationPolicy {
  public:
    ActivationPolicy current() const { return current_; }
    bool set(ActivationPolicy policy) {
        current_ = policy;
        return true;
    }

  private:
    ActivationPolicy current_ = ActivationPolicy::regular;
};

/// The application's own top-level windows as the model shows and hides them, in the order they
/// were added. A window that is gone is left out. Hiding the application hides its visible windows
/// and showing it again brings back those. Where no tray item exists, the window stays the way back:
/// windows are minimized rather than taken off the screen. Main thread only.
class QtApplicationWindows final : public ApplicationWindows {
  public:
    /// Adds a window of the application (the main window, the About panel, the failure window).
    void add(QWidget* window);
    /// Windows are minimized instead of hidden (no tray item to bring them back).
    void setKeepsWindowsReachable(bool keeps) { keepsWindowsReachable_ = keeps; }
    /// Called after the application was hidden or shown again.
    void setApplicationVisibilityHandler(std::function<void(bool visible)> handler) {
        visibilityHandler_ = std::move(handler);
    }

    std::vector<ApplicationWindow> windows() const override;
    void orderOut(const ApplicationWindow& window) override;
    void makeKeyAndOrderFront(const ApplicationWindow& window) override;
    void hideApplication() override;
    void unhideApplication() override;
    void activateApplication() override;

    /// What the presentation rules need of each window.
    std::vector<WindowFacts> windowFacts() const;
    static ApplicationWindow describe(const QWidget& window);
    static WindowFacts facts(const QWidget& window);

  private:
    std::vector<QWidget*> liveWindows() const;
    QWidget* find(const ApplicationWindow& window) const;
    void takeOffScreen(QWidget& window) const;

    std::vector<QPointer<QWidget>> windows_;
    std::vector<QPointer<QWidget>> hiddenByApplication_;
    bool keepsWindowsReachable_ = false;
    std::function<void(bool)> visibilityHandler_;
};

/// The modal folder panel over `QFileDialog`.
class QtFolderPicker final : public FolderPicker {
  public:
    std::optional<std::filesystem::path> chooseFolder(const FolderPanel& panel) override;
};

/// The clipboard over `QClipboard`.
class QtPasteboard final : public Pasteboard {
  public:
    void setString(const std::string& text) override;
};

/// Application-wide modal alerts over `QMessageBox`.
class QtAlerts final : public Alerts {
  public:
    std::size_t show(const AlertContent& alert) override;
};

/// A workspace that shows a file selected in the desktop's file manager (the session bus's
/// `org.freedesktop.FileManager1.ShowItems`), and where no file manager answers there, asks the
/// wrapped workspace (which opens the folder that holds it). Everything else goes to the wrapped
/// workspace. Any thread may call it.
class FileManagerRevealWorkspace final : public Workspace {
  public:
    explicit FileManagerRevealWorkspace(const Workspace& desktop) : desktop_(desktop) {}

    std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) const override {
        return desktop_.urlForApplication(bundleIdentifier);
    }
    bool isApplicationRunning(std::string_view bundleIdentifier) const override {
        return desktop_.isApplicationRunning(bundleIdentifier);
    }
    std::optional<std::string> openApplication(
        const std::filesystem::path& url, const WorkspaceOpenConfiguration& configuration) const override {
        return desktop_.openApplication(url, configuration);
    }
    std::optional<std::string> openFiles(const std::vector<std::filesystem::path>& files,
                                         const std::filesystem::path& applicationURL,
                                         const WorkspaceOpenConfiguration& configuration) const override {
        return desktop_.openFiles(files, applicationURL, configuration);
    }
    bool openURL(const std::filesystem::path& url) const override { return desktop_.openURL(url); }
    bool selectFile(const std::filesystem::path& file) const override;

  private:
    const Workspace& desktop_;
};

/// Sleep and wake from logind's `PrepareForSleep` signal on the system bus: true is the coming
/// sleep, false the wake. Without a system bus no notification ever arrives. Handlers are called on
/// the main thread, under the source's lock, so none runs once its subscription is destroyed.
class LogindPowerEvents final : public QObject, public PowerEventSource {
    Q_OBJECT

  public:
    LogindPowerEvents();
    ~LogindPowerEvents() override;

    std::unique_ptr<Subscription> subscribe(PowerEvent event, std::function<void()> handler) override;
    /// Whether the system bus answered and the signal is followed.
    bool isConnected() const { return connected_; }

  public slots:
    void prepareForSleep(bool start);

  private:
    class LogindSubscription;
    void remove(std::uint64_t identifier);

    bool connected_ = false;
    std::mutex mutex_;
    std::uint64_t nextIdentifier_ = 0;
    std::map<std::uint64_t, std::pair<PowerEvent, std::function<void()>>> handlers_;
};

}  // namespace inkvault
