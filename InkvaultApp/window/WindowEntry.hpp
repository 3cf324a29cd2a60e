#pragma once

namespace inkvault {

/// The windowed application's process (and a hidden broker's where a display exists): Qt on the
/// process's display, the model over the default container, the tray item and the window, until
/// the application terminates (Quit with monitoring off, "Disable Monitoring and Quit", SIGTERM or
/// SIGINT). Needs a display. Returns the exit status.
int runWindowedApplication(int argc, char** argv);

}  // namespace inkvault
