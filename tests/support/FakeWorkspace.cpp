/*
 * Plays the desktop for tests: queries answer from tables the test fills, and requests are only
 * written down, never carried out. One mutex guards the tables, the preset answers and the
 * records, so a test may change or read them while other threads make requests. A request is
 * recorded whether or not it is set to fail. The getters return copies, which later requests do
 * not alter.
 */
#include "tests/support/FakeWorkspace.hpp"

namespace inkvault::testing {

std::optional<std::filesystem::path> FakeWorkspace::urlForApplication(
    std::string_view bundleIdentifier) const {
    std::lock_guard lock(mutex_);
    const auto found = installed_.find(std::string(bundleIdentifier));
    // The path is copied out while the lock is held; an unknown identifier gives none.
    return found == installed_.end() ? std::nullopt : std::optional(found->second);
}

bool FakeWorkspace::isApplicationRunning(std::string_view bundleIdentifier) const {
    std::lock_guard lock(mutex_);
    return running_.contains(std::string(bundleIdentifier));
}

std::optional<std::string> FakeWorkspace::openApplication(
    const std::filesystem::path& url, const WorkspaceOpenConfiguration& configuration) const {
    std::lock_guard lock(mutex_);
    // One lock spans all three records, so their entries keep the same order even when threads
    // launch at once.
    requests_.push_back("launch " + url.native());
    opened_.emplace_back(url, configuration);
    launchConfigurations_.push_back(configuration);
    return openFailure_;
}

std::optional<std::string> FakeWorkspace::openFiles(const std::vector<std::filesystem::path>& files,
                                                    const std::filesystem::path& applicationURL,
                                                    const WorkspaceOpenConfiguration& configuration) const {
    std::lock_guard lock(mutex_);
    std::string request = "open-with " + applicationURL.native();
    for (const auto& file : files) {
        request += " " + file.native();
    }
    // A hand-over of two files is a single request, such as "open-with /A /f1 /f2", and adds
    // nothing to the launch configurations.
    requests_.push_back(std::move(request));
    opened_.emplace_back(applicationURL, configuration);
    openedFiles_.emplace_back(files, applicationURL);
    return openFailure_;
}

bool FakeWorkspace::openURL(const std::filesystem::path& url) const {
    std::lock_guard lock(mutex_);
    requests_.push_back("open " + url.native());
    return accepts_;
}

bool FakeWorkspace::selectFile(const std::filesystem::path& file) const {
    std::lock_guard lock(mutex_);
    requests_.push_back("select " + file.native());
    return accepts_;
}

void FakeWorkspace::install(const std::string& bundleIdentifier, const std::filesystem::path& url) {
    std::lock_guard lock(mutex_);
    // Installing the same identifier again replaces its path.
    installed_[bundleIdentifier] = url;
}

// Running is independent of installed: an identifier may be marked running without a path, and
// clearing one that was not running does nothing.
void FakeWorkspace::setRunning(const std::string& bundleIdentifier, bool running) {
    std::lock_guard lock(mutex_);
    if (running) {
        running_.insert(bundleIdentifier);
    } else {
        running_.erase(bundleIdentifier);
    }
}

void FakeWorkspace::setOpenFailure(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    openFailure_ = std::move(message);
}

void FakeWorkspace::setAccepts(bool accepts) {
    std::lock_guard lock(mutex_);
    accepts_ = accepts;
}

std::vector<std::string> FakeWorkspace::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeWorkspace::revealed() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> revealed;
    for (const auto& request : requests_) {
        // The space after "open" matters: without it "open-with" requests would match too.
        if (request.starts_with("open ") || request.starts_with("select ")) {
            revealed.push_back(request);
        }
    }
    return revealed;
}

std::vector<std::pair<std::filesystem::path, WorkspaceOpenConfiguration>> FakeWorkspace::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<WorkspaceOpenConfiguration> FakeWorkspace::launchConfigurations() const {
    std::lock_guard lock(mutex_);
    return launchConfigurations_;
}

std::vector<std::pair<std::vector<std::filesystem::path>, std::filesystem::path>> FakeWorkspace::openedFiles()
    const {
    std::lock_guard lock(mutex_);
    return openedFiles_;
}

}  // namespace inkvault::testing
