#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Workspace.hpp"

namespace inkvault::testing {

/// A desktop whose applications are installed and running as the test says, and which records
/// every request in order. Any thread may call it.
class FakeWorkspace final : public Workspace {
  public:
    std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) const override;
    bool isApplicationRunning(std::string_view bundleIdentifier) const override;
    std::optional<std::string> openApplication(
        const std::filesystem::path& url, const WorkspaceOpenConfiguration& configuration) const override;
    std::optional<std::string> openFiles(const std::vector<std::filesystem::path>& files,
                                         const std::filesystem::path& applicationURL,
                                         const WorkspaceOpenConfiguration& configuration) const override;
    bool openURL(const std::filesystem::path& url) const override;
    bool selectFile(const std::filesystem::path& file) const override;

    void install(const std::string& bundleIdentifier, const std::filesystem::path& url);
    void setRunning(const std::string& bundleIdentifier, bool running);
    /// The failure every application start and file hand-over reports; none: they succeed.
    void setOpenFailure(std::optional<std::string> message);
    /// The answer of every open or select request.
    void setAccepts(bool accepts);

    /// Every request, in order: "launch <application>", "open-with <application> <file>…",
    /// "open <path>", "select <path>".
    std::vector<std::string> requests() const;
    /// Only the "open <path>" and "select <path>" requests, in order.
    std::vector<std::string> revealed() const;
    /// The applications started (`openApplication`) or handed files (`openFiles`), with how.
    std::vector<std::pair<std::filesystem::path, WorkspaceOpenConfiguration>> opened() const;
    /// The configurations of the application starts (`openApplication`) alone.
    std::vector<WorkspaceOpenConfiguration> launchConfigurations() const;
    /// Files handed to an application: the files, then the application.
    std::vector<std::pair<std::vector<std::filesystem::path>, std::filesystem::path>> openedFiles() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::filesystem::path> installed_;
    std::set<std::string> running_;
    std::optional<std::string> openFailure_;
    bool accepts_ = true;
    mutable std::vector<std::string> requests_;
    mutable std::vector<std::pair<std::filesystem::path, WorkspaceOpenConfiguration>> opened_;
    mutable std::vector<WorkspaceOpenConfiguration> launchConfigurations_;
    mutable std::vector<std::pair<std::vector<std::filesystem::path>, std::filesystem::path>> openedFiles_;
};

}  // namespace inkvault::testing
