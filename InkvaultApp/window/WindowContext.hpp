#pragma once

#include <functional>
#include <optional>
#include <string>

#include "InkvaultApp/app/AppBundleAccess.hpp"

namespace inkvault {

class AppModel;
class Clock;
class MainExecutor;
class Pasteboard;
class SoftwareUpdateController;

/// What every screen of the window is built with: the model, the software updates (the settings
/// screen offers a check) and the main executor (to defer a step by one turn).
struct WindowContext {
    AppModel& model;
    SoftwareUpdateController& softwareUpdates;
    MainExecutor& mainExecutor;
    /// The desktop's clipboard (the preview's copy); none keeps nothing.
    Pasteboard* pasteboard = nullptr;
    /// The wall clock the model reads (the recovery card's times); the system's when none.
    const Clock* clock = nullptr;
    /// The shell's About panel and support mail, and opening an address with the desktop (the
    /// settings screen).
    std::function<void()> showAboutPanel = {};
    std::function<void()> openSupportMail = {};
    std::function<bool(const std::string&)> openURL = {};
    /// The running program's bundle versions (the settings screen's version line).
    std::optional<BundleVersion> bundleVersion = {};
};

}  // namespace inkvault
