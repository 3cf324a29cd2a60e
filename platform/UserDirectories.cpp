/*
 * Finds the user's home and data folders, asking the environment first and the user database last.
 * dataHomeDirectory builds on homeDirectory, which calls homeFromUserDatabase only when HOME is
 * unset or empty.
 */
#include "platform/UserDirectories.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace inkvault {
namespace {

std::optional<std::filesystem::path> homeFromUserDatabase() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int status = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means that the entry did not fit. The buffer doubles until it holds 1 MiB, which
        // is eight doublings from 4096; a further ERANGE then ends below as no value.
        if (status == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        // pw_dir points into the local buffer, so the path must take its own copy before the
        // return.
        return std::filesystem::path(result->pw_dir);
    }
}

}  // namespace

std::optional<std::filesystem::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home);
    }
    return homeFromUserDatabase();
}

std::optional<std::filesystem::path> dataHomeDirectory() {
    // The base-directory rules say a relative value is invalid and must be ignored.
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr && dataHome[0] == '/') {
        return std::filesystem::path(dataHome);
    }
    const auto home = homeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share";
}

}  // namespace inkvault
