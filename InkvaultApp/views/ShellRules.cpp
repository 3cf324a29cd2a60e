/*
 * Settles how a start of the application proceeds: the mode its arguments ask for, where a running
 * instance is reached, whether container and model get built, and what the menus offer. The free
 * functions share no state and work on the environment, window facts or defaults store handed to
 * them. InkvaultBootstrap holds the one lasting result: its constructor runs the container factory
 * first and passes the container on to the model factory, or records a failure with the folder
 * from logsDirectoryURL. Both menus read the same optional flag, in which an absent value stands
 * for "no model" and differs from false.
 */
#include "InkvaultApp/views/ShellRules.hpp"

#include <algorithm>
#include <exception>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "platform/Errors.hpp"
#include "platform/SHA256.hpp"

namespace inkvault {

AppLaunchMode launchModeFromArguments(const std::vector<std::string>& arguments) {
    const bool hidden = std::find(arguments.begin(), arguments.end(),
                                  InkvaultLaunchArgument::brokerHiddenMode) != arguments.end();
    return hidden ? AppLaunchMode::hiddenBroker : AppLaunchMode::foregroundUI;
}

bool hasDisplay(const Environment& environment) {
    // One non-empty variable is enough, and a variable set to an empty string counts as unset.
    // Nothing is connected to, so true means a display is named, not that it answers.
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM"}) {
        const auto found = environment.find(name);
        if (found != environment.end() && !found->second.empty()) {
            return true;
        }
    }
    return false;
}

WindowInstanceAddress windowInstanceAddress(const std::filesystem::path& canonicalStorageRoot,
                                            const Environment& environment) {
    const auto runtime = environment.find("XDG_RUNTIME_DIR");
    // An empty value fails the slash test too, so unset, empty and relative values all fall back
    // to the storage root.
    if (runtime == environment.end() || !runtime->second.starts_with('/')) {
        return {canonicalStorageRoot / "window.socket", canonicalStorageRoot / "window.lock"};
    }
    // The digest covers the path's exact bytes, so two spellings of one folder would give two
    // addresses and two instances would not find each other. That is why the caller must pass the
    // canonical path.
    const std::string& root = canonicalStorageRoot.native();
    const auto digest = SHA256::hash({reinterpret_cast<const std::uint8_t*>(root.data()), root.size()});
    // Sixteen digits keep the socket's file name at 17 + 16 + 7 = 40 characters however long the
    // storage root is; local socket paths have a small fixed length limit.
    const std::string name = "dev.inkvault.app-" + hexDigest(digest).substr(0, 16);
    const std::filesystem::path folder = runtime->second;
    return {folder / (name + ".socket"), folder / (name + ".lock")};
}

SecondStartAction secondStartAction(AppLaunchMode launchMode) {
    return launchMode == AppLaunchMode::hiddenBroker ? SecondStartAction::endQuietly
                                                     : SecondStartAction::bringRunningWindowForward;
}

std::optional<std::filesystem::path> logsDirectoryURL(const Environment& environment,
                                                      const FileManager& fileManager) {
    if (const auto root = environment.find("INKVAULT_STORAGE_ROOT");
        root != environment.end() && !root->second.empty()) {
        return std::filesystem::path(root->second) / "Logs";
    }
    if (const auto container = fileManager.containerURL(InkvaultBundleConfiguration::appGroupIdentifier)) {
        return *container / "Inkvault" / "Logs";
    }
    return std::nullopt;
}

AppStartupFailure unfinishedBootstrapFailure() {
    return {"Quillstash could not finish bootstrapping.", std::nullopt};
}

InkvaultBootstrap::InkvaultBootstrap(bool brokerHidden, const ContainerFactory& makeContainer,
                                     const ModelFactory& makeModel,
                                     const std::function<void(ActivationPolicy)>& setActivationPolicy,
                                     const Environment& environment, const FileManager& fileManager) {
    if (brokerHidden) {
        setActivationPolicy(ActivationPolicy::accessory);
    }
    std::shared_ptr<InkvaultContainer> container;
    try {
        container = makeContainer();
    } catch (...) {
        if (brokerHidden) {
            setActivationPolicy(ActivationPolicy::regular);
        }
        // The message has to be taken inside the handler, because std::current_exception returns
        // null once the handler has ended.
        startupFailure_ = AppStartupFailure{localizedDescription(std::current_exception()),
                                            logsDirectoryURL(environment, fileManager)};
        // Leaves model_ null and keeps the model factory from being called with an empty
        // container.
        return;
    }
    // The container is moved into the factory call, so the bootstrap keeps no reference of its own
    // to it.
    model_ = makeModel(std::move(container),
                       brokerHidden ? AppLaunchMode::hiddenBroker : AppLaunchMode::foregroundUI);
}

void applyStatusItemDefaults(UserDefaults& defaults) {
    // The stored position doubles as the mark of an earlier launch, so a position or visibility
    // saved since then survives later starts.
    if (defaults.contains(UserDefaults::statusItemPositionKey)) {
        return;
    }
    defaults.setDouble(UserDefaults::statusItemPositionKey, 5300.0);
    defaults.setBool(UserDefaults::statusItemVisibleKey, true);
    defaults.synchronize();
}

bool hasVisibleMainWindow(const std::vector<WindowFacts>& windows) {
    return std::any_of(windows.begin(), windows.end(), [](const WindowFacts& window) {
        return !window.isPanel && window.canBecomeMainWindow && window.level == 0 && window.isVisible &&
               !window.isMinimized;
    });
}

namespace {

constexpr std::string_view quitShortcut = "Ctrl+Q";

}  // namespace

std::vector<MenuItem> trayMenuItems(std::optional<bool> hasActiveMonitoringRuntime) {
    const bool hasModel = hasActiveMonitoringRuntime.has_value();
    // Without a model only Quit is enabled; with false, Open is enabled as well; with true, all
    // three items are.
    return {
        {MenuCommand::openQuillstash, "Open Quillstash", hasModel, "", false},
        {MenuCommand::disableMonitoringAndQuit, "Disable Monitoring and Quit",
         hasActiveMonitoringRuntime.value_or(false), "", false},
        {MenuCommand::quitQuillstash, "Quit Quillstash", true, std::string(quitShortcut), true},
    };
}

std::vector<CommandGroup> applicationCommandGroups(std::optional<bool> hasActiveMonitoringRuntime) {
    // Only the stop item depends on the flag, and an absent model disables it just as false does.
    // Quit stays enabled, so the application can be left even after a failed start.
    return {
        {"Quillstash",
         {
             {MenuCommand::about, "About Quillstash", true, "", false},
             {MenuCommand::quitQuillstash, "Quit Quillstash", true, std::string(quitShortcut), true},
             {MenuCommand::stopMonitoringAndQuit, "Stop Monitoring and Quit",
              hasActiveMonitoringRuntime.value_or(false), "", false},
         }},
        {"Help",
         {
             {MenuCommand::contactSupport, "Contact Support...", true, "", false},
             {MenuCommand::checkForUpdates, "Check for Updates...", true, "", false},
         }},
    };
}

}  // namespace inkvault
