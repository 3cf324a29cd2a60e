/*
 * Finds the running process's name and copies its environment. The name comes from the first of
 * three sources that gives one: the link to the executable, the C library's short invocation name,
 * then the kernel's own record. Nothing is cached, so each call reads its sources again.
 */
#include "platform/ProcessInfo.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

extern char** environ;

namespace inkvault {
namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

std::string kernelProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    if (comm && std::getline(comm, name)) {
        return name;
    }
    return {};
}

}  // namespace

std::optional<std::string> executableFileName(std::string_view exeLinkTarget) {
    if (exeLinkTarget.ends_with(deletedSuffix)) {
        // Takes "/opt/app/tool (deleted)" to "/opt/app/tool"; the last slash is then at index 8
        // and "tool" remains.
        exeLinkTarget.remove_suffix(deletedSuffix.size());
    }
    const auto slash = exeLinkTarget.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? exeLinkTarget : exeLinkTarget.substr(slash + 1);
    // A target that ends in a slash, or an empty one, leaves no name.
    if (name.empty()) {
        return std::nullopt;
    }
    return std::string(name);
}

std::string processName() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // A link that was read but holds no file name falls through to the next source too.
        if (auto name = executableFileName(executable.native())) {
            return std::move(*name);
        }
    }
    if (program_invocation_short_name != nullptr && *program_invocation_short_name != '\0') {
        return program_invocation_short_name;
    }
    return kernelProcessName();
}

Environment processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto separator = text.find('=');
        if (separator != std::string::npos) {
            // Splits at the first "=", so "A=b=c" gives "A" the value "b=c". Of two entries with
            // the same name the first stays, because emplace does not overwrite.
            environment.emplace(text.substr(0, separator), text.substr(separator + 1));
        }
    }
    return environment;
}

}  // namespace inkvault
