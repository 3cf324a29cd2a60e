// The window as a loadable module: the program opens it with dlopen when it shows the window.
#include "InkvaultApp/WindowModule.hpp"

#include <type_traits>

#include "InkvaultApp/window/WindowEntry.hpp"

extern "C" __attribute__((visibility("default"))) int inkvaultRunWindowedApplication(int argc, char** argv) {
    return inkvault::runWindowedApplication(argc, argv);
}

// The loader names the entry by this text; both must stay the same function type.
static_assert(std::is_same_v<decltype(&inkvaultRunWindowedApplication), inkvault::WindowModuleEntry>);
