#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessLiveness.hpp"
#include "platform/Sleeper.hpp"
#include "platform/Workspace.hpp"

namespace inkvault {

/// What an interactive command shows while it asks for a folder (the prompt is the name of the
/// button that accepts, the message the sentence above the question).
struct CLIFolderRequest {
    std::string prompt;
    std::string message;
    /// Where the choice starts; none for the chooser's own default.
    std::optional<std::filesystem::path> startDirectory;
};

/// Asks the person at the terminal for one folder. Nothing means the choice was cancelled.
class CLIFolderChooser {
  public:
    virtual ~CLIFolderChooser() = default;
    virtual std::optional<std::filesystem::path> chooseFolder(const CLIFolderRequest& request) = 0;
};

/// Asks on the terminal: the message and the prompt go to standard error, one line is read from
/// standard input; an empty line or the end of input cancels. A relative answer is taken from the
/// start directory when there is one, else from the current folder.
class CLITerminalFolderChooser final : public CLIFolderChooser {
  public:
    std::optional<std::filesystem::path> chooseFolder(const CLIFolderRequest& request) override;
};

/// Starts a program of the application bundle detached from this process, with an argument vector.
/// The failure's description, or nothing when it started.
using CLIProgramLauncher = std::function<std::optional<std::string>(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments)>;

/// What the command handlers reach outside the store: the desktop, the file system, time, the
/// environment and the terminal. Every member is a seam a test replaces; all of them must outlive
/// the run that uses them.
struct CLIHandlerEnvironment {
    const Workspace& workspace;
    const FileManager& fileManager;
    const Clock& clock;
    /// The bounded waits for a started helper or broker.
    Sleeper& sleeper;
    const ProcessLivenessProbe& processes;
    CLIFolderChooser& folderChooser;
    CLIProgramLauncher launchProgram;
    /// The foreground-application guard: throws "busy_foreground_app" for the command (its dotted
    /// identifier) while a windowed instance of the application runs.
    std::function<void(std::string_view command)> ensureNoForegroundApp;
    /// A variable of the process environment; nothing when it is not set.
    std::function<std::optional<std::string>(std::string_view name)> environmentVariable;
};

/// The checks a state-changing handler makes before it reads anything: throws
/// "bundled_app_required" for `command` (its dotted identifier) unless the process runs from the
/// application bundle, then runs the foreground-application guard.
void requireBundleAndForeground(std::string_view command, const CLIHandlerEnvironment& environment,
                                bool bundledAppLaunch);

/// Starts `executable` with `arguments` through `startDetachedProcess` (new session, no shell).
std::optional<std::string> launchDetachedProgram(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& arguments);

/// The variable of this process's environment.
std::optional<std::string> processEnvironmentVariable(std::string_view name);

/// Whether `folder` is `root` or lies below it, as written (made absolute, "." and ".." removed) or
/// with links resolved as far as the folders exist. A folder there would be fed to the staging loop
/// or emptied by compaction.
bool isSameFolderOrInside(const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace inkvault
