#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class QImage;

namespace inkvault::testing {

/// A desktop of the test's own: an X server (Xvfb) on a display number it chose free itself, a
/// window manager (openbox) and a tray (trayer), started by the constructor and ended by the
/// destructor, so parallel runs never meet. The tools that look at it and drive it (xdotool, xprop,
/// xwd) run against it.
class DesktopSession {
  public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    /// ":<number>".
    const std::string& display() const { return display_; }

    /// Runs an X tool (its name on PATH) against this display; its standard output, or nothing
    /// when it failed.
    std::optional<std::string> tool(const std::string& name, const std::vector<std::string>& arguments) const;

    /// The visible top-level windows whose title is exactly `title`.
    std::vector<std::string> visibleWindows(const std::string& title) const;
    /// The visible windows whose resource name (the first part of their class) is `className`.
    std::vector<std::string> visibleWindowsOfClass(const std::string& className) const;
    /// The windows the tray holds (the icons docked in it).
    std::vector<std::string> trayIcons() const;

    /// The window that has the keyboard's focus, or nothing when none has or it cannot be asked.
    std::optional<std::string> focusedWindow() const;

    /// A picture of the whole screen as it is now; throws when none could be taken.
    QImage picture() const;
    /// Writes a PNG picture of the whole screen.
    void screenshot(const std::filesystem::path& file) const;

  private:
    void stop(pid_t& pid) const;

    std::string display_;
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    pid_t tray_ = -1;
};

/// The program of that name on PATH; throws when none is installed.
std::filesystem::path resolveOnPath(const std::string& program);

/// Where the pictures of the desktop tests go: `INKVAULT_DESKTOP_SCREENSHOTS` when set, else the
/// build's `desktop-screenshots` folder.
std::filesystem::path desktopScreenshotFolder();

/// Converts an X window dump (`xwd` of a TrueColor or DirectColor screen of 24 or 32 bits a pixel)
/// into a PNG file; false for a dump of another kind.
bool writeWindowDumpAsPNG(const std::string& dump, const std::filesystem::path& file);

/// The picture an X window dump holds (as `writeWindowDumpAsPNG` reads it); a null image for a dump
/// of another kind.
QImage windowDumpImage(const std::string& dump);

}  // namespace inkvault::testing
