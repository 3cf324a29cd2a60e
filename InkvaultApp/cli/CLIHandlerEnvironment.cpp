/*
 * Connects command handlers to the terminal, to other processes and to the process environment,
 * and decides whether one folder lies within another. The launch and variable functions have the
 * signatures of the matching CLIHandlerEnvironment members, so they can fill those seams. An empty
 * result differs in meaning: it is success from the launcher, but a cancelled choice or an unset
 * variable elsewhere.
 */
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "InkvaultApp/cli/CLIError.hpp"
#include "platform/Errors.hpp"
#include "platform/ProcessLaunch.hpp"

namespace inkvault {

std::optional<std::filesystem::path> CLITerminalFolderChooser::chooseFolder(const CLIFolderRequest& request) {
    // Standard output carries the command's one JSON document, so the question goes to standard error.
    std::cerr << request.message << '\n';
    if (request.startDirectory) {
        std::cerr << "(relative to " << request.startDirectory->native() << ")\n";
    }
    std::cerr << request.prompt << ": " << std::flush;
    std::string answer;
    // A last line without a line feed is still accepted, since getline fails only when it reads
    // nothing at all. The text is taken literally: "~" is not expanded and surrounding spaces
    // stay.
    if (!std::getline(std::cin, answer) || answer.empty()) {
        return std::nullopt;
    }
    std::filesystem::path folder(answer);
    // With /home/a as the start directory, "notes" becomes /home/a/notes; without one it is
    // returned relative, for the caller to resolve. Whether the folder exists is not checked here.
    if (folder.is_relative() && request.startDirectory) {
        folder = *request.startDirectory / folder;
    }
    return folder;
}

void requireBundleAndForeground(std::string_view command, const CLIHandlerEnvironment& environment,
                                bool bundledAppLaunch) {
    // The bundle check goes first, so a run outside the bundle never reaches the foreground guard.
    if (!bundledAppLaunch) {
        throw CLIError::bundledAppRequired(command);
    }
    environment.ensureNoForegroundApp(command);
}

std::optional<std::string> launchDetachedProgram(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& arguments) {
    // Whatever is thrown becomes text, so callers must test the result. Nothing returned means the
    // start did not throw; it does not tell how the program fared afterwards.
    try {
        (void)startDetachedProcess(executable, arguments);
        return std::nullopt;
    } catch (...) {
        return localizedDescription(std::current_exception());
    }
}

std::optional<std::string> processEnvironmentVariable(std::string_view name) {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string. A variable set to an empty value yields an empty string, not nothing.
    if (const char* value = std::getenv(std::string(name).c_str())) {
        return std::string(value);
    }
    return std::nullopt;
}

namespace {

/// The path's components without empty ones (a trailing slash).
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> result;
    for (const auto& component : path.lexically_normal()) {
        if (!component.empty()) {
            result.push_back(component);
        }
    }
    return result;
}

// Comparing whole components keeps /data/store2 from counting as inside /data/store. The size test
// must come first, or std::equal would read past the end of a shorter path.
bool startsWithComponents(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    const auto pathComponents = components(path);
    const auto prefixComponents = components(prefix);
    return pathComponents.size() >= prefixComponents.size() &&
           std::equal(prefixComponents.begin(), prefixComponents.end(), pathComponents.begin());
}

/// `path` with its links resolved as far as it exists; the path itself when that fails.
std::filesystem::path resolvedAsFarAsItExists(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved;
}

}  // namespace

// Two comparisons are needed. If /tmp/link leads to /data/store, then /tmp/link/x matches that
// root only once links are resolved. A link placed inside the root but leading elsewhere matches
// only as written.
bool isSameFolderOrInside(const std::filesystem::path& folder, const std::filesystem::path& root) {
    std::error_code error;
    auto absoluteFolder = std::filesystem::absolute(folder, error);
    if (error) {
        absoluteFolder = folder;
    }
    return startsWithComponents(absoluteFolder, root) ||
           startsWithComponents(resolvedAsFarAsItExists(absoluteFolder), resolvedAsFarAsItExists(root));
}

}  // namespace inkvault
