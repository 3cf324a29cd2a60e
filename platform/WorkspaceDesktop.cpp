/*
 * Finds, starts and detects desktop applications, and hands files and addresses to xdg-open.
 * openApplication and openFiles both go through start, which picks the launcher by the kind of
 * path: a desktop entry or an application bundle. Failures there come back as text, with no value
 * meaning success, while the xdg-open calls answer with a bool. Programs are looked up with
 * resolveProgram before a process is launched.
 */
#include "platform/WorkspaceDesktop.hpp"

#include <cstdlib>
#include <exception>

#include "platform/ApplicationBundle.hpp"
#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"
#include "platform/ProcessLaunch.hpp"
#include "platform/WorkspaceDesktopEntry.hpp"

namespace inkvault {
namespace {

std::string searchPath() {
    // getenv gives null when PATH is unset, and a std::string must not be built from null.
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "";
}

std::filesystem::path absolutePath(const std::filesystem::path& path) {
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    // With an error code, std::filesystem::absolute reports failure by an empty path. The path as
    // given is then kept, so a later error can still name it.
    return absolute.empty() ? path : absolute;
}

std::vector<std::filesystem::path> absolutePaths(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> absolute;
    absolute.reserve(paths.size());
    for (const auto& path : paths) {
        absolute.push_back(absolutePath(path));
    }
    return absolute;
}

/// Whether the entry can start its application: an application with a command line, not deleted
/// (`Hidden`), and with its `TryExec` program present.
bool isLaunchable(const DesktopEntry& entry) {
    if (entry.value("Type") != "Application" || entry.flag("Hidden") || !entry.value("Exec")) {
        return false;
    }
    // TryExec is optional: an entry without it passes, and one that names a program passes only
    // when that program resolves.
    const auto tryExec = entry.value("TryExec");
    return !tryExec || resolveProgram(*tryExec, searchPath()).has_value();
}

// Returns the failure's description, or no value once each command line has been started. An
// exception from reading or launching is not handled here; start turns it into text.
std::optional<std::string> startDesktopEntry(const std::filesystem::path& url,
                                             const std::vector<std::filesystem::path>& files) {
    const auto entry = DesktopEntry::read(url);
    if (!entry) {
        return "The desktop entry " + url.string() + " cannot be read.";
    }
    const auto path = searchPath();
    // One request can expand to several command lines. They are started in order, so when the
    // program of a later one is missing, the earlier ones are already running although a failure
    // is returned.
    for (const auto& commandLine : desktopEntryCommandLines(*entry, files)) {
        const auto program = resolveProgram(commandLine.program, path);
        if (!program) {
            return "The program " + commandLine.program + " of " + url.string() + " was not found.";
        }
        (void)startDetachedProcess(*program, commandLine.arguments);
    }
    return std::nullopt;
}

std::optional<std::string> startBundle(const std::filesystem::path& url, const ProcessTable& processTable,
                                       const ProcessScope& processScope,
                                       const std::vector<std::filesystem::path>& files,
                                       const WorkspaceOpenConfiguration& configuration) {
    const auto information = ApplicationBundle::readInformationFile(url / "Contents" / "Info.json");
    const auto named = information.find("CFBundleExecutable");
    // Without the key, the bundle's own name is used: /opt/Ink.app gives Ink, and the program is
    // then expected at Contents/MacOS/Ink.
    const std::string executableName = named != information.end() ? named->second : url.stem().string();
    const auto executable = url / "Contents" / "MacOS" / executableName;
    // The name must be a single path component. An empty one would name the MacOS folder itself,
    // and one with a slash, such as ../tool, could lead out of it.
    if (executableName.empty() || executableName.find('/') != std::string::npos ||
        !resolveProgram(executable.string(), "")) {
        return "The application " + url.string() + " has no executable.";
    }
    // A bundle that states no identifier cannot be looked up among the running processes, so it is
    // started on each request.
    const auto identifier = information.find(std::string(ApplicationBundle::identifierKey));
    if (!configuration.createsNewApplicationInstance && identifier != information.end() &&
        !runningApplications(processTable, identifier->second, processScope).empty()) {
        return std::nullopt;  // It runs already: that instance is the answer.
    }
    std::vector<std::string> arguments;
    for (const auto& file : files) {
        arguments.push_back(file.string());
    }
    (void)startDetachedProcess(executable, arguments);
    return std::nullopt;
}

}  // namespace

DesktopWorkspace::DesktopWorkspace(const ProcessTable& processTable, const UserHome& userHome,
                                   std::chrono::milliseconds openerTimeout, const ProcessScope& processScope)
    : processTable_(processTable),
      processScope_(processScope),
      userHome_(userHome),
      openerTimeout_(openerTimeout) {}

std::vector<std::filesystem::path> DesktopWorkspace::applicationDirectories() const {
    const char* dataDirectories = std::getenv("XDG_DATA_DIRS");
    // The qualification is needed: inside the class the plain name finds this member function and
    // hides the free one. An unset XDG_DATA_DIRS is passed as no value, which keeps it distinct
    // from one that is set but empty.
    return inkvault::applicationDirectories(
        dataHomeDirectory(userHome_),
        dataDirectories != nullptr ? std::optional<std::string>(dataDirectories) : std::nullopt);
}

std::optional<std::filesystem::path> DesktopWorkspace::urlForApplication(
    std::string_view bundleIdentifier) const {
    // An empty identifier would otherwise search for a file named just ".desktop".
    if (bundleIdentifier.empty()) {
        return std::nullopt;
    }
    // The identifier is the entry's file name without its suffix: org.example.Ink is looked up as
    // org.example.Ink.desktop.
    const auto file = findDesktopEntry(applicationDirectories(), std::string(bundleIdentifier) + ".desktop");
    if (!file) {
        return std::nullopt;
    }
    const auto entry = DesktopEntry::read(*file);
    if (!entry || !isLaunchable(*entry)) {
        return std::nullopt;  // The first entry of the ID decides, even when it hides the others.
    }
    return file;
}

bool DesktopWorkspace::isApplicationRunning(std::string_view bundleIdentifier) const {
    return !runningApplications(processTable_, bundleIdentifier, processScope_).empty();
}

std::optional<std::string> DesktopWorkspace::openApplication(
    const std::filesystem::path& url, const WorkspaceOpenConfiguration& configuration) const {
    return start(url, {}, configuration);
}

std::optional<std::string> DesktopWorkspace::openFiles(
    const std::vector<std::filesystem::path>& files, const std::filesystem::path& applicationURL,
    const WorkspaceOpenConfiguration& configuration) const {
    return start(applicationURL, absolutePaths(files), configuration);
}

// The common path of openApplication, which passes no files, and openFiles. The extension alone
// selects the launcher, and a path of neither kind is answered with a message.
std::optional<std::string> DesktopWorkspace::start(const std::filesystem::path& url,
                                                   const std::vector<std::filesystem::path>& files,
                                                   const WorkspaceOpenConfiguration& configuration) const {
    try {
        const auto location = absolutePath(url);
        if (location.extension() == ".desktop") {
            return startDesktopEntry(location, files);
        }
        // A trailing slash leaves an empty file name: /opt/Ink.app/ would show no extension, so
        // its parent path, /opt/Ink.app, is taken as the bundle.
        if (const auto bundle = location.filename().empty() ? location.parent_path() : location;
            pathExtension(bundle.native()) == "app") {
            return startBundle(bundle, processTable_, processScope_, files, configuration);
        }
        return "No application is at " + url.string() + ".";
    } catch (...) {
        // Whatever was thrown while reading or launching becomes the returned description, so
        // callers handle one form of failure.
        return localizedDescription(std::current_exception());
    }
}

bool DesktopWorkspace::runOpener(const std::filesystem::path& target) const {
    const auto opener = resolveProgram("xdg-open", searchPath());
    if (!opener) {
        return false;
    }
    try {
        // An absolute path starts with "/", so the opener never reads it as an option.
        const auto status = runDetachedProcess(*opener, {absolutePath(target).string()}, openerTimeout_);
        // A missing status counts as accepted, since the opener has then reported no failure; a
        // status other than 0 is a refusal.
        return !status || *status == 0;
    } catch (const std::system_error&) {
        return false;
    }
}

// Starts the opener and does not wait for it, so true means that it was launched, not that the
// address was opened. The address is passed on unchanged, because absolutePath would turn it into
// a file path below the current folder.
bool DesktopWorkspace::openExternalURL(const std::string& url) const {
    const char* path = std::getenv("PATH");
    // With PATH unset, the usual program folders are searched here, unlike in runOpener, which
    // passes on an empty search path.
    const auto opener = resolveProgram("xdg-open", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    if (!opener) {
        return false;
    }
    try {
        (void)startDetachedProcess(*opener, {url});
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool DesktopWorkspace::openURL(const std::filesystem::path& url) const {
    return runOpener(url);
}

// The path is made absolute before its parent is taken, because a bare name has an empty parent:
// in /tmp, a.txt becomes /tmp/a.txt, and /tmp is opened.
bool DesktopWorkspace::selectFile(const std::filesystem::path& file) const {
    // The opener cannot select an item, so the folder that holds it is opened.
    return runOpener(absolutePath(file).parent_path());
}

}  // namespace inkvault
