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

/// The role of one of the storage root's own processes that runs `process`, whose program's name is
/// `name`; nothing for a program that is neither the application's nor the helper's.
std::optional<std::string> ownProcessRole(const RunningProcess& process, std::string_view name) {
    if (name == deletingPathExtension(InkvaultBundleConfiguration::helperAppName)) {
        return "the helper";
    }
    if (name != deletingPathExtension(InkvaultBundleConfiguration::appBundleName)) {
        return std::nullopt;
    }
    const auto& arguments = process.arguments;
    const auto launch = std::find(arguments.begin(), arguments.end(), ApplicationLaunchArgument::commandLine);
    if (launch != arguments.end()) {
        // The command as it was typed.
        std::string words;
        for (auto word = std::next(launch); word != arguments.end(); ++word) {
            words += (words.empty() ? "" : " ") + *word;
        }
        return "the command-line run \"" + words + "\"";
    }
    if (std::find(arguments.begin(), arguments.end(), ApplicationLaunchArgument::hiddenBroker) !=
        arguments.end()) {
        return "the hidden broker";
    }
    return "the window";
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
    const auto process = table.process(pid);
    if (process && scope.includes(pid)) {
        // Ours: a process of the storage root that runs the application or the helper (as the
        // bundle names their programs after the bundles).
        std::string name = std::filesystem::path(process->executablePath).filename().string();
        if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) {
            name.resize(deleted);
        }
        if (const auto role = ownProcessRole(*process, name)) {
            return "a Quillstash process (" + *role + ", pid " + std::to_string(pid) + ", " +
                   process->executablePath + ")";
        }
    }
    // Another user's process shows neither its executable nor its environment, but its arguments
    // and its name.
    std::string text = "another process (pid " + std::to_string(pid);
    const auto program = process ? std::optional(process->executablePath) : files.processProgram(pid);
    if (program && !program->empty()) {
        text += ", " + *program;
    }
    if (const auto user = table.userID(pid); user && *user != ::getuid()) {
        text += ", run by " + userText(*user);
    }
    return text + ")";
}

std::optional<DatabaseLockHolder> confirmedLockHolder(
    const std::function<std::optional<DatabaseLockHolder>()>& lookUp,
    std::chrono::milliseconds confirmation) {
    const auto holder = lookUp();
    const auto deadline = std::chrono::steady_clock::now() + confirmation;
    while (holder && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (lookUp() != holder) {
            return std::nullopt;
        }
    }
    return holder;
}

}  // namespace inkvault
