/*
 * Works out home, data and configuration folders, and reads folder names from user-dirs text.
 * Environment variables are tried first, then the user database, and an unknown home is passed on
 * as no value except by UserHome::homeDirectory. One group of functions reads this process's
 * environment and asks a UserHome for the fallback; the overload that takes an Environment uses
 * only that map and the given user ID. The user-dirs parser touches neither: it works on the text
 * and the home folder it is handed.
 */
#include "platform/UserHome.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace inkvault {

namespace {

/// A field of the user database's entry for `uid`, or nothing when the entry is missing or the field
/// is empty.
std::optional<std::string> userDatabaseField(uid_t uid, char* passwd::*field) {
    // sysconf gives -1 when the system states no size, so the buffer starts at 1024 bytes at least
    // and the loop below finds the real need.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 1024 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int status = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        // Ten doublings take 1024 bytes to the 1 MiB bound. An ERANGE at that size is no longer
        // retried and falls into the failure check below.
        if (status == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0 || result == nullptr || result->*field == nullptr || (result->*field)[0] == '\0') {
            return std::nullopt;
        }
        // The field points into the local buffer, so it is copied into a string before the buffer
        // goes away.
        return std::string(result->*field);
    }
}

}  // namespace

std::optional<std::filesystem::path> userDatabaseHomeDirectory(uid_t uid) {
    if (auto home = userDatabaseField(uid, &passwd::pw_dir)) {
        return std::filesystem::path(std::move(*home));
    }
    return std::nullopt;
}

std::optional<std::string> userDatabaseName(uid_t uid) {
    return userDatabaseField(uid, &passwd::pw_name);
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

// Only the fallback goes through userHome. An absolute XDG_DATA_HOME of this process wins
// whichever object is passed, so a test that substitutes a home must also mind that variable.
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

std::optional<std::filesystem::path> configHomeDirectory(const UserHome& userHome) {
    // The base-directory rules say a relative value is invalid and must be ignored.
    if (const char* configHome = std::getenv("XDG_CONFIG_HOME");
        configHome != nullptr && configHome[0] == '/') {
        return std::filesystem::path(configHome);
    }
    const auto home = userHome.realHomeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".config";
}

namespace {

/// The value of one `KEY="…"` line, unquoted: a path from the home folder ("$HOME…") or an
/// absolute one. No value for a line of another form.
std::optional<std::filesystem::path> userDirectoryLine(std::string_view line, std::string_view key,
                                                       const std::filesystem::path& home) {
    // The lambda holds the view by reference, so each call moves the parsing position of the whole
    // function forward.
    const auto skipBlanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
    };
    skipBlanks();
    if (!line.starts_with(key)) {
        return std::nullopt;
    }
    line.remove_prefix(key.size());
    skipBlanks();
    // This also rejects a key that is merely the start of a longer one: with the key XDG_DOWNLOAD,
    // the line XDG_DOWNLOAD_DIR="/d" leaves _DIR here instead of an equals sign.
    if (!line.starts_with('=')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    skipBlanks();
    if (!line.starts_with('"')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    const bool fromHome = line.starts_with("$HOME");
    if (fromHome) {
        line.remove_prefix(5);
    }
    std::string value;
    bool closed = false;
    for (std::size_t index = 0; index < line.size(); ++index) {
        // An escaped quote is added to the value and does not close it. A backslash that is the
        // last character has nothing to escape and is kept, but such a line has no closing quote
        // and is rejected below.
        if (line[index] == '\\' && index + 1 < line.size()) {
            value += line[++index];
        } else if (line[index] == '"') {
            closed = true;
            break;
        } else {
            value += line[index];
        }
    }
    // After $HOME the value must be empty or go on with a slash, so "$HOMEWORK/x" is not taken for
    // a folder in the home. Without $HOME it must be absolute, which also rejects an empty value.
    if (!closed || (fromHome ? !value.empty() && value.front() != '/' : !value.starts_with('/'))) {
        return std::nullopt;
    }
    // The size check keeps a lone "/", so that the root folder does not become an empty path.
    while (value.size() > 1 && value.back() == '/') {
        value.pop_back();
    }
    if (!fromHome) {
        return std::filesystem::path(value);
    }
    // The leading slash has to go, because joining a path with an absolute one discards the left
    // side: home / "/Music" would be "/Music". For "$HOME/" nothing remains, and the home itself
    // is the answer.
    const auto relative = std::string_view(value).substr(value.starts_with('/') ? 1 : 0);
    return relative.empty() ? home : home / relative;
}

}  // namespace

std::optional<std::filesystem::path> userDirectoryFromConfiguration(std::string_view configuration,
                                                                    std::string_view key,
                                                                    const std::filesystem::path& home) {
    std::optional<std::filesystem::path> named;
    while (!configuration.empty()) {
        const auto end = configuration.find('\n');
        // A later matching line replaces an earlier one, while a line that does not parse leaves
        // the value found so far in place.
        if (auto value = userDirectoryLine(configuration.substr(0, end), key, home)) {
            named = std::move(value);
        }
        // A last line without a newline gives npos; the whole rest is then removed, which ends the
        // loop.
        configuration.remove_prefix(end == std::string_view::npos ? configuration.size() : end + 1);
    }
    return named;
}

std::optional<std::filesystem::path> dataHomeDirectory(const Environment& environment, uid_t userID) {
    if (const auto dataHome = environment.find("XDG_DATA_HOME");
        dataHome != environment.end() && dataHome->second.starts_with('/')) {
        return std::filesystem::path(dataHome->second);
    }
    std::optional<std::filesystem::path> home;
    // An empty HOME counts as unset and leads to the user database, as it does in
    // realHomeDirectory.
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
