#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/ProcessScope.hpp"
#include "platform/UserHome.hpp"

namespace inkvault {

/// The status of a login item as the platform reports it: an integer whose known values are the
/// four below. Other values can come from a platform that knows more states; callers decide what
/// those mean.
enum class LoginItemStatus : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

/// One login item, the platform's service object for one identifier. Failures are the platform's
/// own errors (`std::system_error` on Linux).
class LoginItem {
  public:
    virtual ~LoginItem() = default;

    /// The item's current status; never fails.
    virtual LoginItemStatus status() = 0;
    /// Registers the item so that it starts at login, and starts it now when it is not running.
    virtual void registerItem() = 0;
    /// Removes the registration and ends the item when it runs; returns once it has ended.
    virtual void unregisterItem() = 0;
};

/// A login item that could not be registered, and what is at fault: its program (missing, or not
/// an executable regular file: ENOENT, EACCES) or the folder that holds its entry (it cannot be made
/// or written to). `what()` is the path at fault and the POSIX text.
class LoginItemRegistrationError : public std::system_error {
  public:
    enum class Fault { program, entryFolder };

    LoginItemRegistrationError(std::error_code code, Fault fault, std::filesystem::path path)
        : std::system_error(code, path.string()), fault_(fault), path_(std::move(path)) {}

    Fault fault() const { return fault_; }
    /// The program, or the folder of the entry.
    const std::filesystem::path& path() const { return path_; }

  private:
    Fault fault_;
    std::filesystem::path path_;
};

/// Hands out login items by identifier and reaches the desktop's login-item settings.
class LoginItemProvider {
  public:
    virtual ~LoginItemProvider() = default;

    /// A new service object for the identifier; the object reads the system's state anew on every
    /// call, so callers may ask for one per operation.
    virtual std::unique_ptr<LoginItem> loginItem(const std::string& identifier) = 0;
    /// Shows the user where login items are switched on and off, where the desktop has such a
    /// place; never fails.
    virtual void openSystemSettingsLoginItems() = 0;
};

/// What an autostart entry runs: the helper's executable (an absolute path, no arguments), with
/// `environment` added to the session's for it: set on its command line through `/usr/bin/env`.
struct AutostartCommand {
    // Implicit: an executable alone is a command.
    AutostartCommand(std::filesystem::path helperExecutable = {},
                     std::vector<std::pair<std::string, std::string>> variables = {})
        : executable(std::move(helperExecutable)), environment(std::move(variables)) {}

    std::filesystem::path executable;
    /// Variables (name, value) in the order they are set.
    std::vector<std::pair<std::string, std::string>> environment;

    /// The argument vector: the executable alone, or "/usr/bin/env", "NAME=value" for each variable,
    /// then the executable.
    std::vector<std::string> arguments() const;
};

/// A login item as an XDG autostart entry: `<autostart folder>/<identifier>.desktop` whose `Exec`
/// runs the item's command (`AutostartCommand`).
///
/// - Status: `notFound` when the executable is not an executable regular file; `notRegistered`
///   when there is no entry; `requiresApproval` when the entry is switched off (`Hidden=true` or
///   `X-GNOME-Autostart-enabled=false` in its "Desktop Entry" group, as the desktop's session
///   settings write it); `enabled` otherwise.
/// - Registering fails with `LoginItemRegistrationError`: ENOENT (EACCES when it is not an
///   executable regular file) without the executable, the folder's error when the entry cannot be
///   written there (named by the folder, not by the temporary file it writes first). An entry the user
///   switched off stays as it is. Otherwise the entry is written durably (temporary file, sync, rename over
///   the old entry, sync of the folder) and the executable is started, as the entry starts it, when no
///   process of the item's scope runs it: with `posix_spawn` and the command's argument vector, in a new
///   session, standard input and output on /dev/null, no inherited descriptors beyond those three, default
///   signal dispositions and an empty signal mask.
/// - Unregistering removes the entry (a missing one is no error) and sends SIGTERM to every
///   process of the item's scope running the executable (also one whose executable file was
///   replaced since it started), then waits until they have ended; ETIMEDOUT when one still runs
///   after `terminationTimeout`. Processes outside the scope (another user's, or a helper that
///   serves another storage root) are neither counted nor ended.
class AutostartLoginItem final : public LoginItem {
  public:
    /// `autostartDirectory` empty means there is none (no home folder): the status is then
    /// `notRegistered` (or `notFound`) and registering fails with ENOENT.
    /// `processScope` none: the user's own processes (`ProcessScope::currentUser()`).
    AutostartLoginItem(std::string identifier, AutostartCommand command,
                       std::filesystem::path autostartDirectory,
                       std::chrono::milliseconds terminationTimeout = std::chrono::seconds(5),
                       std::shared_ptr<const ProcessScope> processScope = nullptr);

    LoginItemStatus status() override;
    void registerItem() override;
    void unregisterItem() override;

    /// The entry's location: `<autostart folder>/<identifier>.desktop`.
    std::filesystem::path desktopEntryURL() const;

  private:
    bool executableIsUsable() const;
    /// The processes of the scope that run the executable, ascending.
    std::vector<pid_t> runningHelperProcessIDs() const;

    std::string identifier_;
    AutostartCommand command_;
    std::filesystem::path autostartDirectory_;
    std::chrono::milliseconds terminationTimeout_;
    std::shared_ptr<const ProcessScope> processScope_;
};

/// Login items as XDG autostart entries, for the helpers it knows: each identifier maps to the
/// command the entry runs. An identifier without a command gets an item whose status is
/// `notFound`. The autostart folder is looked up again for every item.
class AutostartLoginItemProvider final : public LoginItemProvider {
  public:
    using ExecutableTable = std::map<std::string, AutostartCommand, std::less<>>;

    /// The items count and end the processes of `processScope` (none: the user's own).
    explicit AutostartLoginItemProvider(
        ExecutableTable helperExecutables,
        std::chrono::milliseconds terminationTimeout = std::chrono::seconds(5),
        std::shared_ptr<const ProcessScope> processScope = nullptr);

    std::unique_ptr<LoginItem> loginItem(const std::string& identifier) override;
    /// Desktops have no common place for autostart settings, so this only writes a diagnostic
    /// line ("[diag] login_items: …") to the system log.
    void openSystemSettingsLoginItems() override;

  private:
    ExecutableTable helperExecutables_;
    std::chrono::milliseconds terminationTimeout_;
    std::shared_ptr<const ProcessScope> processScope_;
};

/// The user's autostart folder: `$XDG_CONFIG_HOME/autostart` when `XDG_CONFIG_HOME` is an absolute
/// path, else `<home>/.config/autostart`; no value when the home folder is unknown.
std::optional<std::filesystem::path> autostartDirectory(const UserHome& userHome = UserHome::system());

/// The value of a desktop entry's `Exec` key that runs `arguments` (the program first): each one
/// quoted as one argument (`"`, `` ` ``, `$` and `\` escaped with a backslash), `%` doubled, the
/// arguments separated by a space, then the string escapes of the desktop entry format (`\\`,
/// `\n`, `\t`, `\r`).
std::string desktopEntryExecValue(const std::vector<std::string>& arguments);
/// The same for `executable` with no arguments.
std::string desktopEntryExecValue(const std::filesystem::path& executable);

/// The processes that run `executable`: those whose `/proc/<pid>/exe` names the file (after
/// resolving links in `executable`), or names it with " (deleted)" appended because the file was
/// replaced or removed after the process started. Processes whose link cannot be read (other
/// users', ended ones) are not listed; one whose main thread has ended while another thread still
/// runs is (`ProcessTable::processes`). In ascending order.
std::vector<pid_t> runningProcessIDs(const std::filesystem::path& executable);

}  // namespace inkvault
