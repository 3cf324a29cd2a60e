#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/ProcessInfo.hpp"

namespace inkvault {

/// Where the account's home folder comes from. Linux has no sandbox, so the process's home is the
/// account's real home; tests point `HOME` at a temporary folder.
class UserHome {
  public:
    virtual ~UserHome() = default;

    /// `$HOME` when it is set and not empty; otherwise the user database's home folder of the real
    /// user ID; nothing when neither has one.
    virtual std::optional<std::filesystem::path> realHomeDirectory() const;

    /// `realHomeDirectory()`, or "/" when there is none, so that callers always get a folder.
    std::filesystem::path homeDirectory() const;

    /// The home of the process's environment and user database.
    static const UserHome& system();
};

/// The folder for the user's data files (XDG base directories): `$XDG_DATA_HOME` when it is an
/// absolute path, else `<home>/.local/share`. No value when the home folder is unknown.
std::optional<std::filesystem::path> dataHomeDirectory(const UserHome& userHome = UserHome::system());

/// The folder for the user's configuration files (XDG base directories): `$XDG_CONFIG_HOME` when it
/// is an absolute path, else `<home>/.config`. No value when the home folder is unknown.
std::optional<std::filesystem::path> configHomeDirectory(const UserHome& userHome = UserHome::system());

/// The folder that an XDG user-dirs configuration (the text of `user-dirs.dirs`) names under `key`
/// (such as "XDG_DOWNLOAD_DIR"), read without a shell: the last line `KEY="$HOME/…"` or `KEY="/…"`,
/// with a backslash taking the next character as it is and trailing slashes dropped; lines of
/// another form are passed over. No value when no line names it.
std::optional<std::filesystem::path> userDirectoryFromConfiguration(std::string_view configuration,
                                                                    std::string_view key,
                                                                    const std::filesystem::path& home);

/// The data home of a process with `environment` that runs as `userID`, by the same rules:
/// `XDG_DATA_HOME` when it is an absolute path, else `$HOME/.local/share` when `HOME` is set and not
/// empty, else the user database's home folder of `userID` followed by `.local/share`. Reads no
/// variable of this process.
std::optional<std::filesystem::path> dataHomeDirectory(const Environment& environment, uid_t userID);

/// The home folder of the user database's entry for `uid` (`getpwuid_r`); nothing when the entry
/// is missing or has no home folder.
std::optional<std::filesystem::path> userDatabaseHomeDirectory(uid_t uid);

/// The login name of the user database's entry for `uid`; nothing when there is none.
std::optional<std::string> userDatabaseName(uid_t uid);

}  // namespace inkvault
