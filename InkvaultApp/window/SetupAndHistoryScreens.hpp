#pragma once

#include <QWidget>
#include <optional>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/window/WindowContext.hpp"

namespace inkvault {

// The factories of the setup, monitoring status, watched locations and history screens, as the
// window's screen catalogue calls them: each takes what the screen needs beyond the model from the
// desktop (the storage root's logs folder and the desktop's opener, the bundle's resources, the
// clipboard, alerts and the system clock).

QWidget* makeOnboardingScreen(const WindowContext& context, std::optional<QuillstashKind> kind,
                              QWidget* parent);
QWidget* makeMonitoringStatusScreen(const WindowContext& context, std::optional<QuillstashKind> kind,
                                    QWidget* parent);
QWidget* makeWatchedLocationsScreen(const WindowContext& context, std::optional<QuillstashKind> kind,
                                    QWidget* parent);
QWidget* makeHistoryBrowserScreen(const WindowContext& context, std::optional<QuillstashKind> kind,
                                  QWidget* parent);

}  // namespace inkvault
