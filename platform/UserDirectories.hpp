#pragma once

#include <filesystem>
#include <optional>

namespace inkvault {

/// The user's real home folder: `$HOME` when it is set and not empty, else the home folder of the
/// user database entry of the real user id. No value when neither gives one.
std::optional<std::filesystem::path> homeDirectory();

/// The folder for the user's data files (XDG base directories): `$XDG_DATA_HOME` when it is an
/// absolute path, else `~/.local/share`. No value when the home folder is unknown.
std::optional<std::filesystem::path> dataHomeDirectory();

}  // namespace inkvault
