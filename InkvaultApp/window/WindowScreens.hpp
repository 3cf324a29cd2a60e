#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "InkvaultApp/app/AppModelTypes.hpp"

namespace inkvault {

class AppModel;
class MainExecutor;
class SoftwareUpdateController;

/// What every screen of the window is built with: the model, the software updates (the settings
/// screen offers a check) and the main executor (to defer a step by one turn).
struct WindowContext {
    AppModel& model;
    SoftwareUpdateController& softwareUpdates;
    MainExecutor& mainExecutor;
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
