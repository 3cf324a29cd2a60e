// A process that only waits to be ended: the stand-in helper executable of the tests that start
// and end login items. Its environment changes how SIGTERM ends it:
//   INKVAULT_IDLE_PROCESS_IGNORES_TERM=1      SIGTERM is ignored; only SIGKILL ends it.
//   INKVAULT_IDLE_PROCESS_EXIT_DELAY_MS=<n>   it exits <n> milliseconds after SIGTERM, like a
//                                             helper that finishes its work first.
//   INKVAULT_IDLE_PROCESS_HOLDS_OPEN=<path>   it keeps the file <path> open.
//   INKVAULT_IDLE_PROCESS_FLOCKS=<path>       it holds the exclusive `flock` of the file <path> (made
//                                             when missing); it exits with 4 when another holds it.
//   INKVAULT_IDLE_PROCESS_MAIN_THREAD_EXITS=1 its main thread ends and another thread waits on, as
//                                             in a process whose main thread was killed while
//                                             another one is held in the kernel.
//   INKVAULT_IDLE_PROCESS_HOLDS_DATABASE=<path> it holds the write lock of the SQLite database
//                                             <path> (a transaction it never ends), taken as soon
//                                             as no other writer holds it: a process frozen inside
//                                             a write, or another program holding the database;
//                                             it exits with 3 when it cannot take it within a minute.
//   INKVAULT_IDLE_PROCESS_HOLDS_DATABASE_ON_SIGUSR1=1  it takes that lock only once SIGUSR1 comes.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t terminationRequested = 0;
volatile std::sig_atomic_t lockRequested = 0;

void requestTermination(int) {
    terminationRequested = 1;
}

void requestLock(int) {
    lockRequested = 1;
}

/// Holds the write lock of the database at `path` until the process ends; false when it cannot.
bool holdDatabase(const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        return false;
    }
    // The other writers hold it for moments: the try waits up to a minute for them.
    sqlite3_busy_timeout(db, 60'000);
    // Held from here on; the connection stays open until the process ends.
    return sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

int main() {
    if (const char* held = std::getenv("INKVAULT_IDLE_PROCESS_HOLDS_OPEN"); held != nullptr) {
        (void)::open(held, O_RDONLY | O_CLOEXEC);
    }
    if (const char* locked = std::getenv("INKVAULT_IDLE_PROCESS_FLOCKS"); locked != nullptr) {
        const int file = ::open(locked, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (file < 0 || ::flock(file, LOCK_EX | LOCK_NB) != 0) {
            return 4;
        }
    }
    const char* database = std::getenv("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE");
    const char* onSignal = std::getenv("INKVAULT_IDLE_PROCESS_HOLDS_DATABASE_ON_SIGUSR1");
    const bool lockOnSignal = database != nullptr && onSignal != nullptr && std::strcmp(onSignal, "1") == 0;
    if (lockOnSignal) {
        std::signal(SIGUSR1, requestLock);
    } else if (database != nullptr && !holdDatabase(database)) {
        return 3;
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
        if (lockRequested != 0) {
            lockRequested = 0;
            if (!holdDatabase(database)) {
                return 3;
            }
        }
        if (terminationRequested != 0) {
            const long milliseconds = std::strtol(exitDelay, nullptr, 10);
            const timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
            ::nanosleep(&delay, nullptr);
            return 0;
        }
    }
}
