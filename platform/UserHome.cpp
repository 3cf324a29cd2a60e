#include "platform/UserHome.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace inkvault {

std::optional<std::filesystem::path> userDatabaseHomeDirectory(uid_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 1024 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int status = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (status == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::filesystem::path(result->pw_dir);
    }
}

std::optional<std::filesystem::path> UserHome::realHomeDirectory() const {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home);
    }
    return userDatabaseHomeDirectory(::getuid());
}

std::filesystem::path UserHome::homeDirectory() const {
    return realHomeDirectory().value_or(std::filesystem::path("/"));
}

std::optional<std::filesystem::path> dataHomeDirectory(const UserHome& userHome) {
    // The base-directory rules say a relative value is invalid and must be ignored.
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr && dataHome[0] == '/') {
        return std::filesystem::path(dataHome);
    }
    const auto home = userHome.realHomeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share";
}

std::optional<std::filesystem::path> dataHomeDirectory(const Environment& environment, uid_t userID) {
    if (const auto dataHome = environment.find("XDG_DATA_HOME");
        dataHome != environment.end() && dataHome->second.starts_with('/')) {
        return std::filesystem::path(dataHome->second);
    }
    std::optional<std::filesystem::path> home;
    if (const auto variable = environment.find("HOME");
        variable != environment.end() && !variable->second.empty()) {
        home = std::filesystem::path(variable->second);
    } else {
        home = userDatabaseHomeDirectory(userID);
    }
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share";
}

const UserHome& UserHome::system() {
    static const UserHome home;
    return home;
}

}  // namespace inkvault
