#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "InkvaultApp/app/AppBundleAccess.hpp"
#include "InkvaultApp/app/AppModelTypes.hpp"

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

/// The screens the root view shows below its banner.
enum class WindowScreen { onboarding, monitoringStatus, watchedLocations, historyBrowser, settings };

/// Builds a screen's widget; `kind` is the application a history browser shows.
using WindowScreenFactory = std::function<QWidget*(const WindowContext& context,
                                                   std::optional<QuillstashKind> kind, QWidget* parent)>;

/// The screen's widget from the catalogue in WindowScreens.cpp (one entry per screen); a screen
/// that is not part of this build shows its name only.
QWidget* makeWindowScreen(WindowScreen screen, const WindowContext& context,
                          std::optional<QuillstashKind> kind, QWidget* parent);

}  // namespace inkvault
