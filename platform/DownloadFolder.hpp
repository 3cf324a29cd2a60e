#pragma once

#include <filesystem>
#include <optional>

#include "platform/FileManager.hpp"
#include "platform/UserHome.hpp"

namespace inkvault {

/// The user's download folder as `<config home>/user-dirs.dirs` names it (`XDG_DOWNLOAD_DIR`), or
/// `<home>/Downloads` when it names none (the user-dirs default). No value when that folder does
/// not exist, when the configuration points it at the home folder (which switches it off), or when
/// the home folder is unknown.
std::optional<std::filesystem::path> userDownloadDirectory(const UserHome& userHome,
                                                           const FileManager& fileManager);

}  // namespace inkvault
