// A process that only waits to be ended: the stand-in helper executable of the tests that start
// and end login items. Its environment changes how SIGTERM ends it:
//   INKVAULT_IDLE_PROCESS_IGNORES_TERM=1      SIGTERM is ignored; only SIGKILL ends it.
//   INKVAULT_IDLE_PROCESS_EXIT_DELAY_MS=<n>   it exits <n> milliseconds after SIGTERM, like a
//                                             helper that finishes its work first.
//   INKVAULT_IDLE_PROCESS_HOLDS_OPEN=<path>   it keeps the file <path> open.
//   INKVAULT_IDLE_PROCESS_MAIN_THREAD_EXITS=1 its main thread ends and another thread waits on, as
//                                             in a process whose main thread was killed while
//                                             another one is held in the kernel.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t terminationRequested = 0;

void requestTermination(int) {
    terminationRequested = 1;
}

}  // namespace

int main() {
    if (const char* held = std::getenv("INKVAULT_IDLE_PROCESS_HOLDS_OPEN"); held != nullptr) {
        (void)::open(held, O_RDONLY | O_CLOEXEC);
    }
    if (const char* exits = std::getenv("INKVAULT_IDLE_PROCESS_MAIN_THREAD_EXITS");
        exits != nullptr && std::strcmp(exits, "1") == 0) {
        std::thread([] {
            for (;;) {
                ::pause();
            }
        }).detach();
        ::pthread_exit(nullptr);
    }
    const char* ignoresTerm = std::getenv("INKVAULT_IDLE_PROCESS_IGNORES_TERM");
    const char* exitDelay = std::getenv("INKVAULT_IDLE_PROCESS_EXIT_DELAY_MS");
    if (ignoresTerm != nullptr && std::strcmp(ignoresTerm, "1") == 0) {
        std::signal(SIGTERM, SIG_IGN);
    } else if (exitDelay != nullptr) {
        std::signal(SIGTERM, requestTermination);
    }
    for (;;) {
        ::pause();
        if (terminationRequested != 0) {
            const long milliseconds = std::strtol(exitDelay, nullptr, 10);
            const timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
            ::nanosleep(&delay, nullptr);
            return 0;
        }
    }
}
