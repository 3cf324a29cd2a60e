/*
 * Puts the holder of a database lock into words and decides whether it is one of the storage
 * root's own processes. `ownProcess` is the common gate: it goes from the holder's pid to the
 * process table, then to the scope and the program's name, and the two yes-or-no questions just
 * read its answer. The text for a person uses the same answer and falls back to the program and
 * user of a foreign process. `confirmedLockHolder` stands apart and polls a look-up of the
 * caller's to tell a lasting hold from a passing one.
 */
#include "InkvaultApp/cli/CLIDatabaseLockHolder.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "InkvaultCore/service/BundleConfiguration.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/UserHome.hpp"

namespace inkvault {

namespace {

/// What one of the storage root's own processes runs.
enum class OwnRole { helper, commandLine, hiddenBroker, window };

struct OwnProcess {
    RunningProcess process;
    OwnRole role;
};

/// The process of `holder` when it is one of the storage root's own (of `scope` in `table`) and runs
/// the application or the helper (as the bundle names their programs after the bundles), with what
/// it runs; nothing for any other process, and for a holder without a pid.
std::optional<OwnProcess> ownProcess(const std::optional<DatabaseLockHolder>& holder,
                                     const ProcessTable& table, const ProcessScope& scope) {
    // The range is checked before the cast to `pid_t`: a larger number could otherwise be cut down
    // to the pid of an unrelated process.
    if (!holder || !holder->pid || *holder->pid < 1 || *holder->pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    const auto pid = static_cast<pid_t>(*holder->pid);
    auto process = table.process(pid);
    if (!process || !scope.includes(pid)) {
        return std::nullopt;
    }
    std::string name = std::filesystem::path(process->executablePath).filename().string();
    // Linux adds " (deleted)" to the path of a running program whose file was removed or replaced.
    // Cutting it from this copy of the name lets such a process still match, while
    // `executablePath` keeps the mark for the text.
    if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) {
        name.resize(deleted);
    }
    if (name == deletingPathExtension(InkvaultBundleConfiguration::helperAppName)) {
        return OwnProcess{std::move(*process), OwnRole::helper};
    }
    if (name != deletingPathExtension(InkvaultBundleConfiguration::appBundleName)) {
        return std::nullopt;
    }
    const auto& arguments = process->arguments;
    const auto has = [&](std::string_view argument) {
        return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
    };
    // The command-line argument is tested first, so it wins if both are present; a process with
    // neither counts as a window.
    const OwnRole role = has(ApplicationLaunchArgument::commandLine)    ? OwnRole::commandLine
                         : has(ApplicationLaunchArgument::hiddenBroker) ? OwnRole::hiddenBroker
                                                                        : OwnRole::window;
    // `arguments` refers into `process`, so the role has to be settled before this move.
    return OwnProcess{std::move(*process), role};
}

/// The role of one of the storage root's own processes in words.
std::string roleText(const OwnProcess& own) {
    switch (own.role) {
        case OwnRole::helper:
            return "the helper";
        case OwnRole::commandLine: {
            // The command as it was typed.
            const auto& arguments = own.process.arguments;
            std::string words;
            // The role is `commandLine` only when this argument was found, so `launch` is not the
            // end and `std::next` is valid. The words after it are joined by blanks: "status" and
            // "get" become "status get".
            const auto launch =
                std::find(arguments.begin(), arguments.end(), ApplicationLaunchArgument::commandLine);
            for (auto word = std::next(launch); word != arguments.end(); ++word) {
                words += (words.empty() ? "" : " ") + *word;
            }
            return "the command-line run \"" + words + "\"";
        }
        case OwnRole::hiddenBroker:
            return "the hidden broker";
        case OwnRole::window:
            return "the window";
    }
    return "a process";
}

/// "root (uid 0)".
std::string userText(uid_t uid) {
    const auto name = userDatabaseName(uid);
    return (name ? *name + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
}

}  // namespace

std::string databaseLockHolderText(const std::optional<DatabaseLockHolder>& holder, const ProcessTable& table,
                                   const ProcessScope& scope, const FileManager& files) {
    if (!holder || !holder->pid || *holder->pid < 1 || *holder->pid > std::numeric_limits<pid_t>::max()) {
        return "another process";
    }
    const auto pid = static_cast<pid_t>(*holder->pid);
    if (const auto own = ownProcess(holder, table, scope)) {
        return "a Quillstash process (" + roleText(*own) + ", pid " + std::to_string(pid) + ", " +
               own->process.executablePath + ")";
    }
    // Another user's process shows neither its executable nor its environment, but its arguments
    // and its name.
    std::string text = "another process (pid " + std::to_string(pid);
    const auto program = holderProgram(holder, table, files);
    if (program) {
        text += ", " + *program;
    }
    // The user is added only when the table knows it and it differs from the user of this run.
    if (const auto user = table.userID(pid); user && *user != ::getuid()) {
        text += ", run by " + userText(*user);
    }
    return text + ")";
}

std::optional<std::string> holderProgram(const std::optional<DatabaseLockHolder>& holder,
                                         const ProcessTable& table, const FileManager& files) {
    if (!holder || !holder->pid || *holder->pid < 1 || *holder->pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    const auto process = table.process(static_cast<pid_t>(*holder->pid));
    // The file manager is asked only when the table has no entry for the pid. An entry with an
    // empty path is not looked up a second time and gives nothing below.
    auto program = process ? std::optional(process->executablePath) : files.processProgram(*holder->pid);
    if (!program || program->empty()) {
        return std::nullopt;
    }
    return program;
}

bool isStorageRootProcess(const std::optional<DatabaseLockHolder>& holder, const ProcessTable& table,
                          const ProcessScope& scope) {
    return ownProcess(holder, table, scope).has_value();
}

bool isStorageRootRuntime(const std::optional<DatabaseLockHolder>& holder, const ProcessTable& table,
                          const ProcessScope& scope) {
    const auto own = ownProcess(holder, table, scope);
    return own && own->role != OwnRole::commandLine;
}

std::optional<DatabaseLockHolder> confirmedLockHolder(
    const std::function<std::optional<DatabaseLockHolder>()>& lookUp,
    std::chrono::milliseconds confirmation) {
    const auto holder = lookUp();
    const auto deadline = std::chrono::steady_clock::now() + confirmation;
    // With a confirmation of 120 ms the look-up runs at about 0, 50, 100 and 150 ms, so the last
    // look falls at or after the deadline. A different holder ends the wait with nothing, just as
    // a released lock does. With a confirmation of zero the first answer stands unconfirmed.
    while (holder && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (lookUp() != holder) {
            return std::nullopt;
        }
    }
    return holder;
}

}  // namespace inkvault
