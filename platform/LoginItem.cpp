/*
 * Keeps a helper program registered to start at login by means of an autostart desktop entry, and
 * starts or ends the helper along with it. The provider turns an identifier into an item holding
 * the command, the autostart folder and the scope of processes it may touch. Registering checks
 * the program, respects an entry the user switched off, writes the file and only then starts the
 * helper; unregistering deletes the file first and then terminates the running helpers. Both find
 * helpers by the path of their executable, and no state is cached: status is read from disk at
 * each call.
 */
#include "platform/LoginItem.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.hpp"
#include "platform/ProcessLaunch.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/SafeFileIO.hpp"
#include "platform/SystemLog.hpp"
#include "platform/WorkspaceDesktopEntry.hpp"

namespace inkvault {
namespace {

constexpr std::string_view desktopEntryGroup = "[Desktop Entry]";
// Linux adds this to the executable path it shows for a process whose program file has been
// unlinked, for instance when an update renamed a new file over it.
constexpr std::string_view deletedSuffix = " (deleted)";
constexpr auto terminationPollInterval = std::chrono::milliseconds(10);

/// Whether the entry's "Desktop Entry" group switches it off, as desktops' session settings do.
bool desktopEntryIsSwitchedOff(const std::string& contents, const std::filesystem::path& location) {
    const auto entry = DesktopEntry::parse(contents, location);
    // Only the exact value "false" switches the entry off; an absent key or an entry that does not
    // parse leaves it on.
    return entry && (entry->flag("Hidden") || entry->value("X-GNOME-Autostart-enabled") == "false");
}

/// The string escapes of the desktop entry format, applied after any quoting of its own.
std::string escapedDesktopEntryString(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    // Readers of the format skip spaces after the equals sign, so a leading space would be lost.
    // Only the first needs the escape; spaces further in are kept as they are.
    if (!escaped.empty() && escaped.front() == ' ') {
        escaped.replace(0, 1, "\\s");
    }
    return escaped;
}

// An Exec line cannot set variables itself, so a command with an environment is run through env,
// which sets them and then becomes the program.
constexpr const char* environmentProgram = "/usr/bin/env";

std::string desktopEntryContents(const AutostartCommand& command) {
    std::string contents(desktopEntryGroup);
    contents += "\nType=Application\nName=";
    contents += escapedDesktopEntryString(command.executable.filename().string());
    contents += "\nExec=";
    // This value comes back with the string escapes already applied; escaping it again would
    // double its backslashes.
    contents += desktopEntryExecValue(command.arguments());
    contents += "\n";
    return contents;
}

// Writes everything or throws. One write may take only part: of 100 bytes it may accept 60, and
// the loop then goes on with the remaining 40. An interrupted call is repeated.
void writeAll(int descriptor, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw posixError(errno, path.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

/// Replaces `destination` with a file holding `contents`: written under a temporary name in the
/// same folder, synced, renamed over the destination, then the folder is synced. On failure the
/// temporary file is removed and the destination is left as it was.
void replaceFileDurably(const std::filesystem::path& destination, std::string_view contents) {
    const auto folder = destination.parent_path();
    // mkostemp replaces the six X characters in this string, so it holds the real name afterwards.
    // An entry a.desktop is first written as .a.desktop. plus six random characters, which does
    // not end in .desktop and so is not taken for an entry. The same folder means the same file
    // system, which rename needs.
    std::string temporary = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
    FileDescriptor output(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!output.isOpen()) {
        throw posixError(errno, temporary);
    }
    try {
        // mkostemp creates 0600; an autostart entry is an ordinary configuration file.
        if (::fchmod(output.get(), 0644) != 0) {
            throw posixError(errno, temporary);
        }
        writeAll(output.get(), contents, temporary);
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an empty or partial file.
        if (::fsync(output.get()) != 0) {
            throw posixError(errno, temporary);
        }
        output.close();
        if (::rename(temporary.c_str(), destination.c_str()) != 0) {
            throw posixError(errno, destination.string());
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the try block, because after the rename nothing is left under the temporary name to
    // unlink.
    syncDirectory(folder);
}

/// The scope given, or the user's own processes.
std::shared_ptr<const ProcessScope> scopeOrCurrentUser(std::shared_ptr<const ProcessScope> scope) {
    if (scope) {
        return scope;
    }
    // The shared scope lives for the whole program: nothing to own.
    return std::shared_ptr<const ProcessScope>(std::shared_ptr<const ProcessScope>(),
                                               &ProcessScope::currentUser());
}

}  // namespace

// The first element is the program to run, which registerItem relies on. Without an environment
// the list is just the executable; with A set to 1 it is /usr/bin/env, A=1, then the executable.
std::vector<std::string> AutostartCommand::arguments() const {
    if (environment.empty()) {
        return {executable.string()};
    }
    std::vector<std::string> arguments{environmentProgram};
    for (const auto& [name, value] : environment) {
        arguments.push_back(name + "=" + value);
    }
    arguments.push_back(executable.string());
    return arguments;
}

AutostartLoginItem::AutostartLoginItem(std::string identifier, AutostartCommand command,
                                       std::filesystem::path autostartDirectory,
                                       std::chrono::milliseconds terminationTimeout,
                                       std::shared_ptr<const ProcessScope> processScope)
    : identifier_(std::move(identifier)),
      command_(std::move(command)),
      autostartDirectory_(std::move(autostartDirectory)),
      terminationTimeout_(terminationTimeout),
      processScope_(scopeOrCurrentUser(std::move(processScope))) {}

std::vector<pid_t> AutostartLoginItem::runningHelperProcessIDs() const {
    auto running = runningProcessIDs(command_.executable);
    // The path match alone could include processes outside the item's scope, and unregisterItem
    // signals whatever is returned here.
    std::erase_if(running, [&](pid_t pid) { return !processScope_->includes(pid); });
    return running;
}

// With an empty autostart folder this would be a path relative to the working directory, so the
// callers check for that first.
std::filesystem::path AutostartLoginItem::desktopEntryURL() const {
    return autostartDirectory_ / (identifier_ + ".desktop");
}

bool AutostartLoginItem::executableIsUsable() const {
    struct stat info {};
    // A relative path would depend on the working directory at login. The regular-file check is
    // needed because access with X_OK also succeeds for a folder that may be searched.
    return command_.executable.is_absolute() && ::stat(command_.executable.c_str(), &info) == 0 &&
           S_ISREG(info.st_mode) && ::access(command_.executable.c_str(), X_OK) == 0;
}

// The program is checked before the entry, so an entry whose program is gone gives notFound rather
// than enabled. A failure to look up the entry, whatever its cause, counts as notRegistered.
LoginItemStatus AutostartLoginItem::status() {
    if (!executableIsUsable()) {
        return LoginItemStatus::notFound;
    }
    if (autostartDirectory_.empty()) {
        return LoginItemStatus::notRegistered;
    }
    const auto entry = desktopEntryURL();
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
        return LoginItemStatus::notRegistered;
    }
    std::ifstream stream(entry, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return desktopEntryIsSwitchedOff(contents.str(), entry) ? LoginItemStatus::requiresApproval
                                                            : LoginItemStatus::enabled;
}

void AutostartLoginItem::registerItem() {
    if (!executableIsUsable()) {
        // Tells a program that is there but cannot be run, such as a folder or a file without
        // execute permission (EACCES), from one that is missing or given by a relative path
        // (ENOENT).
        const bool exists = ::access(command_.executable.c_str(), F_OK) == 0;
        throw LoginItemRegistrationError(
            std::error_code(exists && command_.executable.is_absolute() ? EACCES : ENOENT,
                            std::generic_category()),
            LoginItemRegistrationError::Fault::program, command_.executable);
    }
    if (autostartDirectory_.empty()) {
        throw posixError(ENOENT, "autostart folder of " + identifier_);
    }
    // An entry that is merely enabled does not return here: it is written again, so a changed
    // command or environment takes effect.
    if (status() == LoginItemStatus::requiresApproval) {
        return;  // The user switched the entry off; that choice stands.
    }
    std::error_code creationError;
    std::filesystem::create_directories(autostartDirectory_, creationError);
    if (creationError) {
        throw LoginItemRegistrationError(creationError, LoginItemRegistrationError::Fault::entryFolder,
                                         autostartDirectory_);
    }
    try {
        replaceFileDurably(desktopEntryURL(), desktopEntryContents(command_));
    } catch (const std::system_error& error) {
        // The temporary file's random name would tell the user nothing.
        throw LoginItemRegistrationError(error.code(), LoginItemRegistrationError::Fault::entryFolder,
                                         autostartDirectory_);
    }
    // Reached only once the entry is in place. Registering again while a helper runs must not
    // start a second copy.
    if (runningHelperProcessIDs().empty()) {
        // Started as the entry starts it at login.
        auto arguments = command_.arguments();
        // Splits the list into program and arguments: with an environment, env is the program and
        // the helper's path is its last argument.
        const std::filesystem::path program = arguments.front();
        arguments.erase(arguments.begin());
        (void)startDetachedProcess(program, arguments);
    }
}

// The entry goes first, so a login during the wait below does not start the helper again. An entry
// that is already absent is no error, and running helpers are still ended. If the wait times out
// the entry stays deleted, and a further call signals the remaining processes again.
void AutostartLoginItem::unregisterItem() {
    if (!autostartDirectory_.empty()) {
        const auto entry = desktopEntryURL();
        if (::unlink(entry.c_str()) == 0) {
            syncDirectory(autostartDirectory_);
        } else if (errno != ENOENT) {
            throw posixError(errno, entry.string());
        }
    }
    const auto running = runningHelperProcessIDs();
    for (const pid_t pid : running) {
        ::kill(pid, SIGTERM);  // ESRCH: it has ended meanwhile.
    }
    // Only processes that got the signal are waited for; a helper started meanwhile by someone
    // else would otherwise hold this call until the deadline.
    const std::set<pid_t> signalled(running.begin(), running.end());
    const auto deadline = std::chrono::steady_clock::now() + terminationTimeout_;
    for (;;) {
        std::vector<pid_t> remaining;
        // Listing afresh, instead of probing the old IDs, means an ID the kernel has since given
        // to another program no longer counts.
        for (const pid_t pid : runningHelperProcessIDs()) {
            if (signalled.contains(pid)) {
                remaining.push_back(pid);
            }
        }
        // Looked at before the deadline, so even a timeout of zero succeeds when nothing is left
        // running.
        if (remaining.empty()) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw posixError(ETIMEDOUT, command_.executable.string() + " still runs as process " +
                                            std::to_string(remaining.front()));
        }
        std::this_thread::sleep_for(terminationPollInterval);
    }
}

AutostartLoginItemProvider::AutostartLoginItemProvider(ExecutableTable helperExecutables,
                                                       std::chrono::milliseconds terminationTimeout,
                                                       std::shared_ptr<const ProcessScope> processScope)
    : helperExecutables_(std::move(helperExecutables)),
      terminationTimeout_(terminationTimeout),
      processScope_(scopeOrCurrentUser(std::move(processScope))) {}

std::unique_ptr<LoginItem> AutostartLoginItemProvider::loginItem(const std::string& identifier) {
    const auto found = helperExecutables_.find(identifier);
    // An identifier that is not in the table gets a default command instead of an error here.
    // Likewise a missing autostart folder is passed on as an empty path, which status reports as
    // notRegistered and registerItem rejects.
    auto command = found == helperExecutables_.end() ? AutostartCommand() : found->second;
    return std::make_unique<AutostartLoginItem>(identifier, std::move(command),
                                                autostartDirectory().value_or(std::filesystem::path()),
                                                terminationTimeout_, processScope_);
}

void AutostartLoginItemProvider::openSystemSettingsLoginItems() {
    SystemLogger(std::string(diagnosticsLogSubsystem), "login_items")
        .standard(
            "[diag] login_items: this desktop has no common settings page for autostart entries; "
            "they are switched on and off in the desktop's session or startup settings.");
}

std::optional<std::filesystem::path> autostartDirectory(const UserHome& userHome) {
    const auto configHome = configHomeDirectory(userHome);
    if (!configHome) {
        return std::nullopt;
    }
    return *configHome / "autostart";
}

// Builds the Exec value in two layers: quoting for the command line first, then the string escapes
// over the result. A dollar sign becomes backslash-dollar and ends with two backslashes before it;
// one backslash in an argument ends as four. The order matters, since readers undo the string
// escapes first.
std::string desktopEntryExecValue(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) {
            line += ' ';
        }
        line += '"';
        for (const char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                line += '\\';
            }
            line += c;
            // A single percent sign starts a field code in Exec, so a literal one is doubled:
            // /opt/50% is written as /opt/50%%.
            if (c == '%') {
                line += '%';
            }
        }
        line += '"';
    }
    return escapedDesktopEntryString(line);
}

std::string desktopEntryExecValue(const std::filesystem::path& executable) {
    return desktopEntryExecValue(std::vector<std::string>{executable.string()});
}

std::vector<pid_t> runningProcessIDs(const std::filesystem::path& executable) {
    std::error_code ignored;
    // Running processes are listed by their resolved path, so symbolic links in the given one are
    // resolved too. The weak form accepts a file that no longer exists, which lets a helper be
    // found after its program was deleted.
    const std::string target = std::filesystem::weakly_canonical(executable, ignored).string();
    if (target.empty()) {
        return {};
    }
    const std::string replacedTarget = target + std::string(deletedSuffix);
    std::vector<pid_t> found;
    // The table's listing: a process whose main thread has ended while another thread runs is
    // one of them, a zombie is not.
    for (const auto& process : ProcessTable::system().processes(
             [&](std::string_view running) { return running == target || running == replacedTarget; })) {
        if (!process.isTerminated) {
            found.push_back(process.pid);
        }
    }
    return found;
}

}  // namespace inkvault
