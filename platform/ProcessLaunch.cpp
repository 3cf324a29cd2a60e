/*
 * Starts programs with posix_spawn, separated from this process's session, descriptors and signal
 * state, and collects their exit status. Both public functions go through spawnDetached, which
 * builds the settings and the argument vector and throws on failure. startDetachedProcess hands
 * the pid to a reaping thread at once, while runDetachedProcess waits itself and hands it over
 * only when the time is up. So at any moment just one place waits for a given child.
 */
#include "platform/ProcessLaunch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Errors.hpp"
#include "platform/FileManager.hpp"

extern char** environ;

namespace inkvault {
namespace {

/// Frees the spawn attributes and file actions on every way out.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Each flag is set only after its init call succeeded, so the destructor never destroys an
    // object that was not initialised.
    bool hasActions = false;
    bool hasAttributes = false;

    ~SpawnSettings() {
        if (hasAttributes) {
            ::posix_spawnattr_destroy(&attributes);
        }
        if (hasActions) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
    }
};

/// The settings of a detached start; 0 or the error of the call that failed.
int prepareDetachedStart(SpawnSettings& settings) {
    // The posix_spawn functions return the error number itself and do not report through errno.
    if (const int error = ::posix_spawn_file_actions_init(&settings.actions); error != 0) {
        return error;
    }
    settings.hasActions = true;
    if (const int error = ::posix_spawnattr_init(&settings.attributes); error != 0) {
        return error;
    }
    settings.hasAttributes = true;
    sigset_t noSignals;
    sigset_t allSignals;
    ::sigemptyset(&noSignals);
    ::sigfillset(&allSignals);
    // From here each step runs only while error is still 0, so the first failure is the one
    // returned.
    int error = ::posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0) {
        error =
            ::posix_spawn_file_actions_addopen(&settings.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) {
        error =
            ::posix_spawn_file_actions_addopen(&settings.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) {
        // The child carries out the file actions in the order they were added: 0, 1 and 2 are
        // opened first, then everything from 3 up is closed.
        error = ::posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
    }
    if (error == 0) {
        // The mask and the default set below take effect only with their flags set here.
        error = ::posix_spawnattr_setflags(
            &settings.attributes,
            static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    if (error == 0) {
        // A signal mask survives exec, so without this a signal blocked in the calling thread
        // would stay blocked in the new program.
        error = ::posix_spawnattr_setsigmask(&settings.attributes, &noSignals);
    }
    if (error == 0) {
        // Exec resets handlers by itself but leaves ignored signals ignored; this resets those as
        // well.
        error = ::posix_spawnattr_setsigdefault(&settings.attributes, &allSignals);
    }
    return error;
}

/// Starts the program as `startDetachedProcess` describes, leaving it unreaped.
pid_t spawnDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    SpawnSettings settings;
    int error = prepareDetachedStart(settings);
    pid_t pid = -1;
    if (error == 0) {
        std::vector<std::string> texts;
        texts.reserve(arguments.size() + 1);
        texts.push_back(executable.string());
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        argv.reserve(texts.size() + 1);
        // The pointers lead into the strings of texts, so texts must be complete before this loop
        // and outlive the spawn call.
        for (std::string& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        // The path is used as given, with no search through PATH, and is also the program's
        // argv[0].
        error = ::posix_spawn(&pid, texts.front().c_str(), &settings.actions, &settings.attributes,
                              argv.data(), environ);
    }
    if (error != 0) {
        throw posixError(error, executable.string());
    }
    return pid;
}

/// Reaps the process on a thread of its own once it ends.
void reapWhenEnded(pid_t pid) {
    try {
        // The pid is captured by value because the detached thread outlives this call. The loop
        // repeats only when a signal interrupted waitpid; the status is discarded.
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The process runs; without a thread it only stays a zombie after it ends.
    }
}

/// The exit status of an ended child (128 + the signal's number when a signal ended it); none while
/// it runs.
std::optional<int> reapIfEnded(pid_t pid) {
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // waitpid gives 0 while the child runs and -1 on an error; both count as no status. Once it
    // gives the pid, the child is reaped and the pid must not be waited for again.
    if (result != pid) {
        return std::nullopt;
    }
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

pid_t startDetachedProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments) {
    // A child that ends before the reaping thread starts stays a zombie until then, so its pid
    // cannot pass to another process in between.
    const pid_t pid = spawnDetached(executable, arguments);
    reapWhenEnded(pid);
    return pid;
}

std::optional<int> runDetachedProcess(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds timeout) {
    const pid_t pid = spawnDetached(executable, arguments);
    // A process descriptor becomes readable when the process ends, so the wait needs no polling.
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the deadline is checked, so even a timeout of zero sees a child that has
        // already ended.
        if (auto status = reapIfEnded(pid)) {
            return status;
        }
        // Rounded up, so a remaining 0.4 ms counts as 1 ms and the wait does not stop early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (process.isOpen()) {
            // The wait goes in slices of at most 1000 ms, which also keeps the value within int.
            // The result of poll is not needed, since the next round asks waitpid.
            pollfd ready{.fd = process.get(), .events = POLLIN, .revents = 0};
            (void)::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    // The child is still unreaped on this path, so the thread takes over the duty to wait for it.
    reapWhenEnded(pid);
    return std::nullopt;
}

}  // namespace inkvault
