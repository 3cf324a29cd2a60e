// A module with thread-local storage, opened at run time by the leak-check test program
// (`LeakCheckProcess.cpp`) as the program opens the window module and with it Qt.
#include <cstdlib>

namespace {

// No destructor: only the thread-local block holds what `holdOnThisThread` allocates.
thread_local void* held[9];

}  // namespace

extern "C" __attribute__((visibility("default"))) void holdOnThisThread() {
    if (held[0] == nullptr) {
        held[0] = std::malloc(1234);
    }
}
