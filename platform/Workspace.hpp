#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkvault {

/// How `Workspace::openApplication` starts an application.
struct WorkspaceOpenConfiguration {
    /// Bring the application to the front.
    bool activates = true;
    /// List it among the recently used items.
    bool addsToRecentItems = true;
    /// Start another instance even when one runs.
    bool createsNewApplicationInstance = false;

    bool operator==(const WorkspaceOpenConfiguration&) const = default;
};

/// The desktop's applications: which are installed and running, named by bundle identifier (on
/// Linux a desktop-entry ID), and starting one. Applications are started with an argument vector,
/// never through a shell. Any thread may call it.
class Workspace {
  public:
    virtual ~Workspace() = default;

    /// The installed application with this bundle identifier; none when there is none.
    virtual std::optional<std::filesystem::path> urlForApplication(
        std::string_view bundleIdentifier) const = 0;
    /// Whether an application with this bundle identifier runs and has not terminated. Answers
    /// without waiting on the disk, since the window asks it while drawing.
    virtual bool isApplicationRunning(std::string_view bundleIdentifier) const = 0;
    /// Starts the application at `url` and waits until the desktop has answered; the failure's
    /// description, or none when it started.
    virtual std::optional<std::string> openApplication(
        const std::filesystem::path& url, const WorkspaceOpenConfiguration& configuration) const = 0;
    /// Opens the files with the application at `applicationURL` and waits until the desktop has
    /// answered; the failure's description, or none when they were handed over.
    virtual std::optional<std::string> openFiles(const std::vector<std::filesystem::path>& files,
                                                 const std::filesystem::path& applicationURL,
                                                 const WorkspaceOpenConfiguration& configuration) const = 0;
    /// Opens a file or folder with its default application (a folder in the file manager); whether
    /// the desktop accepted the request.
    virtual bool openURL(const std::filesystem::path& url) const = 0;
    /// Shows the file selected in a file-manager window; whether the desktop accepted the request.
    virtual bool selectFile(const std::filesystem::path& file) const = 0;
};

}  // namespace inkvault
