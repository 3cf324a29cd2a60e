#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/window/WindowContext.hpp"

namespace inkvault {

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
