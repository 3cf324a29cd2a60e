#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProcessScope.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/UserHome.hpp"
#include "platform/Workspace.hpp"

namespace inkvault {

/// The workspace of a Linux desktop, without a toolkit.
///
/// - An application's bundle identifier is its desktop-file ID: `<identifier>.desktop` in the
///   `applications` folder of the data home (`$XDG_DATA_HOME`, else `~/.local/share`) or of the
///   data folders (`$XDG_DATA_DIRS`, else `/usr/local/share:/usr/share`), the first folder that has
///   it deciding. Its URL is that file. An entry that is not of type "Application", is `Hidden`, has
///   no `Exec` or whose `TryExec` program is missing counts as not installed.
/// - Starting one runs its `Exec` command line as an argument vector (never through a shell),
///   detached (`startDetachedProcess`); opening files expands its file field codes. `Path` and
///   `Terminal` are not honoured. An application
///   bundle (`<name>.app`, such as the helper's) is started by its executable
///   `Contents/MacOS/<CFBundleExecutable>`, files as arguments; unless a new instance is asked for,
///   nothing is started while an application of that bundle runs in the workspace's scope.
/// - Running applications are those of the process table in the workspace's scope
///   (`runningApplications`): by default the user's own processes; the system's programs give the
///   processes that serve their storage root.
/// - Opening a file or folder, and showing a file (its folder is opened), goes through `xdg-open`
///   with the absolute path as its one argument; accepted when it exits with 0, or still runs after
///   `openerTimeout` (some desktops' openers wait for the application they started).
///
/// The process environment is read at every call, so it follows `PATH` and the `XDG_*` variables
/// of the moment. `activates` and `addsToRecentItems` have no counterpart here: the desktop decides which
/// window comes to the front. Any thread may call it.
class DesktopWorkspace final : public Workspace {
  public:
    explicit DesktopWorkspace(const ProcessTable& processTable = ProcessTable::system(),
                              const UserHome& userHome = UserHome::system(),
                              std::chrono::milliseconds openerTimeout = std::chrono::seconds(10),
                              const ProcessScope& processScope = ProcessScope::currentUser());

    std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) const override;
    bool isApplicationRunning(std::string_view bundleIdentifier) const override;
    std::optional<std::string> openApplication(
        const std::filesystem::path& url, const WorkspaceOpenConfiguration& configuration) const override;
    std::optional<std::string> openFiles(const std::vector<std::filesystem::path>& files,
                                         const std::filesystem::path& applicationURL,
                                         const WorkspaceOpenConfiguration& configuration) const override;
    bool openURL(const std::filesystem::path& url) const override;
    bool selectFile(const std::filesystem::path& file) const override;

    /// Opens a URL that names no file here (a `mailto:` link) with `xdg-open`, as it stands, found
    /// on `PATH` (or, when `PATH` is unset, in /usr/local/bin, /usr/bin and /bin) and started
    /// detached with the URL as its one argument; whether it could be started. Nothing waits for it.
    bool openExternalURL(const std::string& url) const;

    /// The folders searched for desktop entries, in order of precedence.
    std::vector<std::filesystem::path> applicationDirectories() const;

  private:
    std::optional<std::string> start(const std::filesystem::path& url,
                                     const std::vector<std::filesystem::path>& files,
                                     const WorkspaceOpenConfiguration& configuration) const;
    bool runOpener(const std::filesystem::path& target) const;

    const ProcessTable& processTable_;
    const ProcessScope& processScope_;
    const UserHome& userHome_;
    std::chrono::milliseconds openerTimeout_;
};

}  // namespace inkvault
