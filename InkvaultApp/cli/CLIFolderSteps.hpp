#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "platform/Bytes.hpp"

/// The steps on the folder a command names that several command groups take: which folder it is,
/// whether a source already names it, its bookmark, and the checks a folder must pass.
namespace inkvault {

// Folder identity. Two folders are the same folder when their standardized locations are equal:
// absolute (a relative path is taken from the current folder), "." and ".." components removed,
// no trailing "/", letter case and symbolic links as given.

/// The standardized location of a folder given as text (an argument or a stored display path).
std::filesystem::path standardizedFolderURL(std::string_view path);

/// The first source, oldest first, whose display path is the same folder as `folder`.
std::optional<RecoverySource> existingSource(const std::filesystem::path& folder,
                                             const CLIRunContext& context);

/// Bookmark data of the folder, or nothing when it cannot be made; a failure leaves one
/// "cli_bookmark_creation" warning in the runtime log and never fails the command.
std::optional<Bytes> makeBookmark(const std::filesystem::path& folder, const CLIRunContext& context);

/// Throws "directory_not_found" unless a folder exists at `folder` (a final link is followed).
void requireExistingDirectory(const std::filesystem::path& folder, const CLIHandlerEnvironment& environment);

/// Throws "source_inside_storage_root" when `folder` is the storage root or lies below it, spelled
/// directly or through symbolic links: the broker would stage what the system itself stores there.
void refuseFolderInsideStorageRoot(const std::filesystem::path& folder, const CLIRunContext& context);

/// "interactive_cancelled": the person cancelled the folder choice of `command`.
CLIError interactiveCancelled(std::string_view command);

}  // namespace inkvault
