#include "platform/ProcessInfo.hpp"

#include <cerrno>
#include <fstream>

extern char** environ;

namespace inkvault {

std::string processName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) {
        return name;
    }
    return program_invocation_short_name;
}

Environment processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto separator = text.find('=');
        if (separator != std::string::npos) {
            environment.emplace(text.substr(0, separator), text.substr(separator + 1));
        }
    }
    return environment;
}

}  // namespace inkvault
