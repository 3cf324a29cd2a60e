#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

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
    if (!std::getline(std::cin, answer) || answer.empty()) {
        return std::nullopt;
    }
    std::filesystem::path folder(answer);
    if (folder.is_relative() && request.startDirectory) {
        folder = *request.startDirectory / folder;
    }
    return folder;
}

void requireBundleAndForeground(std::string_view command, const CLIHandlerEnvironment& environment,
                                bool bundledAppLaunch) {
    if (!bundledAppLaunch) {
        throw CLIError::bundledAppRequired(command);
    }
    environment.ensureNoForegroundApp(command);
}

std::optional<std::string> launchDetachedProgram(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& arguments) {
    try {
        (void)startDetachedProcess(executable, arguments);
        return std::nullopt;
    } catch (...) {
        return localizedDescription(std::current_exception());
    }
}

std::optional<std::string> processEnvironmentVariable(std::string_view name) {
    if (const char* value = std::getenv(std::string(name).c_str())) {
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace inkvault
