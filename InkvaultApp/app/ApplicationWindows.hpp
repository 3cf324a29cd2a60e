#pragma once

#include <cstdint>
#include <vector>

namespace inkvault {

/// One window of the application as the model chooses among them.
struct ApplicationWindow {
    /// The shell's handle of the window; only passed back to the shell.
    std::uintptr_t id = 0;
    /// A panel (a dialog or an inspector) rather than a document window.
    bool isPanel = false;
    bool canBecomeMainWindow = true;
    /// The window level: 0 is the normal level, higher levels float above it.
    int level = 0;

    bool operator==(const ApplicationWindow&) const = default;
};

/// The application's windows and its place on the desktop, as the model shows and hides them. The
/// shell implements it over its toolkit; a hidden broker without a window uses `headless()`. Called
/// on the main thread only.
class ApplicationWindows {
  public:
    virtual ~ApplicationWindows() = default;

    /// Every window, in the application's order.
    virtual std::vector<ApplicationWindow> windows() const = 0;
    /// Takes the window off the screen without closing it.
    virtual void orderOut(const ApplicationWindow& window) = 0;
    /// Shows the window in front of the others and gives it the keyboard.
    virtual void makeKeyAndOrderFront(const ApplicationWindow& window) = 0;
    virtual void hideApplication() = 0;
    virtual void unhideApplication() = 0;
    /// Brings the application to the front, ignoring other applications.
    virtual void activateApplication() = 0;

    /// No windows, and nothing to show or hide.
    static ApplicationWindows& headless();
};

}  // namespace inkvault
