#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/FileManager.hpp"

namespace inkvault {

/// The folders in which an application bundle may hold the helper application, in the order they
/// are searched, each standardized and listed once:
/// 1. `<bundle>/Contents/Library/LoginItems`;
/// 2. `<bundle>/Library/LoginItems` when the bundle folder given is itself a "Contents" folder;
/// 3. from the executable (`<bundle>/Contents/MacOS/<name>`): `<contents>/Library/LoginItems` and
///    `<bundle>/Contents/Library/LoginItems`.
/// Text only; the disk is not consulted.
std::vector<std::filesystem::path> bundledHelperCandidateFolders(
    const std::filesystem::path& bundleURL, const std::optional<std::filesystem::path>& executableURL);

/// The first candidate folder's helper bundle (`InkvaultMonitor.app`, standardized) at which an
/// item exists; nothing when none does.
std::optional<std::filesystem::path> locateBundledHelperApplication(
    const std::vector<std::filesystem::path>& candidateFolders, const FileManager& fileManager);

}  // namespace inkvault
