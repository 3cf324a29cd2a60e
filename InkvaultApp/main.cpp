// The process entry of the application: the command line, the hidden broker and the window share
// this executable; the mode is chosen from the arguments before anything else runs. The window and
// Qt are in a module that only the window's process loads (see WindowModule.hpp).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <dlfcn.h>

#include "InkvaultApp/WindowModule.hpp"
#include "InkvaultApp/broker/HiddenBroker.hpp"
#include "InkvaultApp/cli/CLIProcessEntry.hpp"
#include "InkvaultApp/views/ShellRules.hpp"
#include "platform/ApplicationBundle.hpp"

namespace {

/// Loads the window's module from the bundle's Frameworks folder beside this program's folder and
/// runs the window; when the module cannot be loaded, says why on standard error and fails.
int runWindowModule(int argc, char** argv) {
    const auto bundle = inkvault::ApplicationBundle::main();
    const auto executable = bundle ? bundle->executableURL() : std::nullopt;
    if (!executable) {
        std::fputs("The window module cannot be found: the program's own path is unknown.\n", stderr);
        return EXIT_FAILURE;
    }
    const auto module =
        executable->parent_path().parent_path() / "Frameworks" / inkvault::windowModuleFileName;
    // The module stays loaded until the process ends.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = handle != nullptr ? ::dlsym(handle, inkvault::windowModuleEntryName) : nullptr;
    if (entry == nullptr) {
        const char* reason = ::dlerror();
        std::fprintf(stderr, "The window module cannot be loaded: %s\n",
                     reason != nullptr ? reason : module.c_str());
        return EXIT_FAILURE;
    }
    return reinterpret_cast<inkvault::WindowModuleEntry>(entry)(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    // Without a display the hidden broker runs headless and the window cannot open; with one, the
    // hidden broker is the window's process launched hidden (tray item, a window on request).
    const bool display = inkvault::hasDisplay(inkvault::processEnvironment());
    const auto window = [argc, argv] { return runWindowModule(argc, argv); };
    const auto hiddenBroker = [&] { return display ? window() : inkvault::runHiddenBroker(); };
    return inkvault::runProcessEntry(argc, argv, hiddenBroker,
                                     display ? std::function<int()>(window) : nullptr);
}
