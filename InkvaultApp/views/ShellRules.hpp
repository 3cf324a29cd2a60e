#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessInfo.hpp"

namespace inkvault {

class AppModel;
class InkvaultContainer;

/// The launch mode of the window's process: the hidden broker when some argument (the program path
/// included) is exactly "--inkvault-broker-hidden"; a prefix, a suffix, an attached value or
/// another letter case does not count.
AppLaunchMode launchModeFromArguments(const std::vector<std::string>& arguments);

/// Whether a desktop session is there to show a window: a Wayland or X11 display, or a Qt platform
/// chosen explicitly (such as the offscreen one).
bool hasDisplay(const Environment& environment);

/// Where the running windowed application of one user and one storage root answers a second start:
/// the local socket it listens on and the lock file it holds for as long as it runs.
struct WindowInstanceAddress {
    std::filesystem::path socket;
    std::filesystem::path lock;

    bool operator==(const WindowInstanceAddress&) const = default;
};

/// In the user's runtime folder (`XDG_RUNTIME_DIR`, when it is an absolute path) under a name made
/// from the storage root's canonical path, "dev.inkvault.app-<first 16 hexadecimal digits of its
/// SHA-256>.socket" and ".lock"; without one, "window.socket" and "window.lock" in the storage root.
/// Either folder belongs to the user alone, so another user's processes reach neither.
WindowInstanceAddress windowInstanceAddress(const std::filesystem::path& canonicalStorageRoot,
                                            const Environment& environment);

/// What a start does when the application already runs for the user and the storage root: a
/// windowed start brings the running window forward and ends; a hidden launch (the helper asking for
/// a broker) ends without showing anything, since the running instance already is one.
enum class SecondStartAction { bringRunningWindowForward, endQuietly };
SecondStartAction secondStartAction(AppLaunchMode launchMode);

/// Why the window could not start, and the logs folder it offers.
struct AppStartupFailure {
    std::string message;
    /// When present, the failure window offers "Show Logs" for it.
    std::optional<std::filesystem::path> logsDirectoryURL;

    bool operator==(const AppStartupFailure&) const = default;
};

/// The logs folder offered after a failed start: `INKVAULT_STORAGE_ROOT`/Logs when the variable is
/// set and not empty, else Inkvault/Logs in the App Group container, else none. Tests nothing on
/// disk and creates nothing.
std::optional<std::filesystem::path> logsDirectoryURL(
    const Environment& environment, const FileManager& fileManager = FileManager::defaultManager());

/// The failure shown when the bootstrap has neither a model nor a failure.
AppStartupFailure unfinishedBootstrapFailure();

/// Builds the framework container and the application model once per process, or records why it
/// could not. A hidden broker turns accessory before anything is built and regular again after a
/// failure, so the failure window can be seen.
class InkvaultBootstrap {
  public:
    using ContainerFactory = std::function<std::shared_ptr<InkvaultContainer>()>;
    using ModelFactory = std::function<std::shared_ptr<AppModel>(std::shared_ptr<InkvaultContainer> container,
                                                                 AppLaunchMode mode)>;

    InkvaultBootstrap(bool brokerHidden, const ContainerFactory& makeContainer, const ModelFactory& makeModel,
                      const std::function<void(ActivationPolicy)>& setActivationPolicy,
                      const Environment& environment,
                      const FileManager& fileManager = FileManager::defaultManager());

    /// Present when the container could be built.
    const std::shared_ptr<AppModel>& model() const { return model_; }
    /// Present exactly when the model is absent.
    const std::optional<AppStartupFailure>& startupFailure() const { return startupFailure_; }

  private:
    std::shared_ptr<AppModel> model_;
    std::optional<AppStartupFailure> startupFailure_;
};

/// The store of the first status item's defaults (the only user defaults the application writes).
class UserDefaults {
  public:
    static constexpr std::string_view statusItemPositionKey = "NSStatusItem Preferred Position Item-0";
    static constexpr std::string_view statusItemVisibleKey = "NSStatusItem Visible Item-0";

    virtual ~UserDefaults() = default;
    virtual bool contains(std::string_view key) const = 0;
    virtual void setDouble(std::string_view key, double value) = 0;
    virtual void setBool(std::string_view key, bool value) = 0;
    virtual void synchronize() = 0;
};

/// First launch (no position stored): the position 5300.0 and visibility true, then synchronized.
/// Only the position key is tested; when it exists, neither key is touched.
void applyStatusItemDefaults(UserDefaults& defaults);

/// What the presentation rules need to know of a window.
struct WindowFacts {
    bool isPanel = false;
    bool canBecomeMainWindow = true;
    int level = 0;
    bool isVisible = false;
    bool isMinimized = false;

    bool operator==(const WindowFacts&) const = default;
};

/// Some window is a normal document window on screen: not a panel, can become the main window,
/// at the normal level, visible and not minimized.
bool hasVisibleMainWindow(const std::vector<WindowFacts>& windows);

/// The commands of the tray menu and of the main menu.
enum class MenuCommand {
    openQuillstash,
    disableMonitoringAndQuit,
    quitQuillstash,
    about,
    stopMonitoringAndQuit,
    contactSupport,
    checkForUpdates,
};

struct MenuItem {
    MenuCommand command;
    std::string title;
    bool enabled = true;
    /// A portable key sequence ("Ctrl+Q"); empty for none.
    std::string shortcut;
    /// A divider is drawn before this item.
    bool dividerBefore = false;

    bool operator==(const MenuItem&) const = default;
};

/// The tray menu: with a model (`hasActiveMonitoringRuntime` given) or without one (none).
std::vector<MenuItem> trayMenuItems(std::optional<bool> hasActiveMonitoringRuntime);

/// A group of the main menu, replacing the desktop's standard one of that name.
struct CommandGroup {
    /// "Quillstash" (application information and termination) or "Help".
    std::string menu;
    std::vector<MenuItem> items;

    bool operator==(const CommandGroup&) const = default;
};

/// The main menu's commands: with a model (`hasActiveMonitoringRuntime` given) or without one.
std::vector<CommandGroup> applicationCommandGroups(std::optional<bool> hasActiveMonitoringRuntime);

}  // namespace inkvault
