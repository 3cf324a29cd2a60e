#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "InkvaultApp/cli/CLIHandlerEnvironment.hpp"
#include "InkvaultApp/cli/CLIResultRecords.hpp"
#include "InkvaultApp/cli/CLIRunContext.hpp"
#include "InkvaultCore/model/RecoverySource.hpp"
#include "platform/UUID.hpp"

namespace inkvault {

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
                        const CLIRunContext& context, const CLIHandlerEnvironment& environment);

// The five reveal and open commands answer with the path they worked on and whether the desktop
// accepted the request: always false with `--no-open`, which leaves out only the request itself,
// never a check. They need neither the bundle nor a free foreground and write nothing.

/// `source reveal --source-id`: the source's folder.
CLIPathActionResult runSourceReveal(const UUID& sourceID, bool noOpen, const CLIRunContext& context,
                                    const CLIHandlerEnvironment& environment);
/// `source reveal-recommended`: the recommended Word AutoRecover folder (its nearest existing
/// folder while it does not exist), under the access of the source that names it, if any.
CLIPathActionResult runSourceRevealRecommended(bool noOpen, const CLIRunContext& context,
                                               const CLIHandlerEnvironment& environment);
/// `word open`: starts Word and brings it to the front; "word_not_found" when it is not installed,
/// also with `--no-open`.
CLIPathActionResult openWordApplication(bool noOpen, const CLIHandlerEnvironment& environment);
/// `snapshot reveal-latest-artifact --snapshot-id`: the file the snapshot's latest recovery
/// operation wrote, selected in its folder.
CLIPathActionResult runSnapshotRevealLatestArtifact(const UUID& snapshotID, bool noOpen,
                                                    const CLIRunContext& context,
                                                    const CLIHandlerEnvironment& environment);
/// `snapshot open-recovery-folder --snapshot-id`: the folder of the source the snapshot came from
/// (or the one that stands in for it).
CLIPathActionResult runSnapshotOpenRecoveryFolder(const UUID& snapshotID, bool noOpen,
                                                  const CLIRunContext& context,
                                                  const CLIHandlerEnvironment& environment);

}  // namespace inkvault
