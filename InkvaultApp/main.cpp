// The process entry of the application: the command line, the hidden broker and the window share
// this executable; the mode is chosen from the arguments before anything else runs, and no Qt object
// exists before the window's own entry.
#include "InkvaultApp/broker/HiddenBroker.hpp"
#include "InkvaultApp/cli/CLIProcessEntry.hpp"
#include "InkvaultApp/views/ShellRules.hpp"
#include "InkvaultApp/window/WindowEntry.hpp"

int main(int argc, char** argv) {
    // Without a display the hidden broker runs headless and the window cannot open; with one, the
    // hidden broker is the window's process launched hidden (tray item, a window on request).
    const bool display = inkvault::hasDisplay(inkvault::processEnvironment());
    const auto window = [argc, argv] { return inkvault::runWindowedApplication(argc, argv); };
    const auto hiddenBroker = [&] { return display ? window() : inkvault::runHiddenBroker(); };
    return inkvault::runProcessEntry(argc, argv, hiddenBroker,
                                     display ? std::function<int()>(window) : nullptr);
}
