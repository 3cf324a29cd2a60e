#pragma once

#include <filesystem>
#include <optional>

#include "InkvaultApp/cli/CLIAdminServices.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

/// Opens the deepest folder of `url` that exists (the item itself when it exists) in the file
/// manager; whether the desktop accepted the request.
bool openNearestExistingFolder(const std::filesystem::path& url, const CLIHandlerEnvironment& environment);

/// Shows a folder in the file manager, or a file selected in its folder; for a path where nothing
/// exists, its nearest existing folder. Whether the desktop accepted the request.
bool revealInFinder(const std::filesystem::path& url, const CLIHandlerEnvironment& environment);

/// Reveals `target` while the access to the source's folder is held. The source's own folder is
/// opened where its bookmark leads (which follows nothing on Linux, but may differ from the stored
/// path's spelling); without a source, or when its folder cannot be reached, `target` is revealed
/// without access.
bool revealSourceFolder(const std::filesystem::path& target, const std::optional<RecoverySource>& source,
                        CLIAdminServices& services, const CLIHandlerEnvironment& environment);

}  // namespace inkvault::CLIPhaseTwoExecutor
