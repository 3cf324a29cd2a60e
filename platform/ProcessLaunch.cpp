#include "platform/ProcessLaunch.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Errors.hpp"

extern char** environ;

namespace inkvault {
namespace {

/// Frees the spawn attributes and file actions on every way out.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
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
        error = ::posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
    }
    if (error == 0) {
        error = ::posix_spawnattr_setflags(
            &settings.attributes,
            static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    if (error == 0) {
        error = ::posix_spawnattr_setsigmask(&settings.attributes, &noSignals);
    }
    if (error == 0) {
        error = ::posix_spawnattr_setsigdefault(&settings.attributes, &allSignals);
    }
    return error;
}

}  // namespace

pid_t startDetachedProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments) {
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
        for (std::string& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        error = ::posix_spawn(&pid, texts.front().c_str(), &settings.actions, &settings.attributes,
                              argv.data(), environ);
    }
    if (error != 0) {
        throw posixError(error, executable.string());
    }
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The process runs; without a thread it only stays a zombie after it ends.
    }
    return pid;
}

}  // namespace inkvault
