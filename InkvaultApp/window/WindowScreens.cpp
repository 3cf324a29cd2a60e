/*
 * Turns a screen value into the widget that shows it: the value is looked up in a fixed table of
 * factories, and the match builds the widget from the context, kind and parent passed through
 * unchanged. A value without an entry gets a plain widget with its centred name instead, so
 * callers receive a widget either way.
 */
#include "InkvaultApp/window/WindowScreens.hpp"

#include <QLabel>
#include <QVBoxLayout>
#include <map>

#include "InkvaultApp/window/SettingsWidget.hpp"
#include "InkvaultApp/window/SetupAndHistoryScreens.hpp"
#include "InkvaultApp/window/WindowStyle.hpp"

namespace inkvault {

namespace {

/// The screens of the window, one entry each: the screen and the function that builds its widget.
const std::map<WindowScreen, WindowScreenFactory>& screenCatalog() {
    // Built on the first call and shared by later ones, so the reference returned stays valid.
    static const std::map<WindowScreen, WindowScreenFactory> catalog{
        {WindowScreen::onboarding, makeOnboardingScreen},
        {WindowScreen::monitoringStatus, makeMonitoringStatusScreen},
        {WindowScreen::watchedLocations, makeWatchedLocationsScreen},
        {WindowScreen::historyBrowser, makeHistoryBrowserScreen},
        {WindowScreen::settings, makeSettingsScreen},
    };
    return catalog;
}

// Without a default case, compilers can warn when a new enumerator has no name here.
QString screenName(WindowScreen screen, std::optional<QuillstashKind> kind) {
    switch (screen) {
        case WindowScreen::onboarding:
            return QStringLiteral("Setup");
        case WindowScreen::monitoringStatus:
            return QStringLiteral("Monitoring Status");
        case WindowScreen::watchedLocations:
            return QStringLiteral("Watched Locations");
        case WindowScreen::historyBrowser:
            return QString::fromStdString(std::string(rawValue(kind.value_or(QuillstashKind::word)))) +
                   QStringLiteral(" history");
        case WindowScreen::settings:
            return QStringLiteral("Settings");
    }
    // Reached only by a value outside the enumerators; the placeholder's label is then empty.
    return {};
}

}  // namespace

QWidget* makeWindowScreen(WindowScreen screen, const WindowContext& context,
                          std::optional<QuillstashKind> kind, QWidget* parent) {
    const auto& catalog = screenCatalog();
    if (const auto found = catalog.find(screen); found != catalog.end()) {
        return found->second(context, kind, parent);
    }
    // Qt's parent deletes this widget; with a null parent the caller must.
    auto* missing = new QWidget(parent);
    auto* layout = new QVBoxLayout(missing);
    layout->addWidget(makeLabel(screenName(screen, kind), TextStyle::title2, missing), 0, Qt::AlignCenter);
    return missing;
}

}  // namespace inkvault
