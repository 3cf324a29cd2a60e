/*
 * Shows sources, artifacts and recovery folders in the file manager, and opens Word. The commands
 * first work out a path and throw when there is none to report; with `noOpen` they return that
 * path without opening anything. Otherwise the folder commands go through `revealSourceFolder`,
 * which holds the source's access while it opens the target, and fall back to `revealInFinder` and
 * then to the nearest existing folder.
 */
#include "InkvaultApp/cli/CLIRevealOpen.hpp"

#include <string>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLIFolderSteps.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault {

// Climbs one path component at a time until something exists. For `/a/b/c/d.txt` with only `/a`
// present it tries `/a/b/c`, then `/a/b`, then opens `/a`. A path that exists already is opened as
// it is.
bool openNearestExistingFolder(const std::filesystem::path& url, const CLIHandlerEnvironment& environment) {
    std::string current = url.native();
    if (!environment.fileManager.fileExists(current)) {
        while (true) {
            std::string parent = deletingLastPathComponent(current);
            // The top is reached when the parent is empty or equal to the path itself, as with a
            // root. Without this test the loop would never end for a path of which no part exists.
            if (parent.empty() || parent == current) {
                break;
            }
            current = std::move(parent);
            if (environment.fileManager.fileExists(current)) {
                break;
            }
        }
    }
    return environment.workspace.openURL(current);
}

// A folder is opened to show its contents, a file is selected inside its parent, and a missing
// item leads to the closest folder above it.
bool revealInFinder(const std::filesystem::path& url, const CLIHandlerEnvironment& environment) {
    bool isDirectory = false;
    if (!environment.fileManager.fileExists(url, &isDirectory)) {
        return openNearestExistingFolder(url, environment);
    }
    return isDirectory ? environment.workspace.openURL(url) : environment.workspace.selectFile(url);
}

// The source is optional help: without one, or when its access cannot be acquired, the target is
// still revealed by its plain path.
bool revealSourceFolder(const std::filesystem::path& target, const std::optional<RecoverySource>& source,
                        const CLIRunContext& context, const CLIHandlerEnvironment& environment) {
    if (!source) {
        return revealInFinder(target, environment);
    }
    auto access = context.sources.acquireAccess(*source);
    if (!access) {
        return revealInFinder(target, environment);
    }
    // Both sides are standardized, so a different spelling of the same folder still matches. On a
    // match the URL that came with the access is opened; another target, such as an artifact, is
    // revealed by its own path while the access is held.
    const bool isSourceFolder =
        standardizedFolderURL(target.native()) == standardizedFolderURL(source->displayPath);
    const bool opened =
        isSourceFolder ? environment.workspace.openURL(access->url) : revealInFinder(target, environment);
    // Access is given back only after the open call has returned, because the reveal above relies
    // on it.
    if (access->securityScopedAccess) {
        access->securityScopedAccess->stop();
    }
    return opened;
}

CLIPathActionResult runSourceReveal(const UUID& sourceID, bool noOpen, const CLIRunContext& context,
                                    const CLIHandlerEnvironment& environment) {
    const auto source = context.sources.source(sourceID);
    if (!source) {
        throw CLIError::sourceNotFound(sourceID);
    }
    const auto folder = standardizedFolderURL(source->displayPath);
    // The short circuit keeps `noOpen` from acquiring access at all. `opened` is also false when
    // the workspace reports that it could not open the folder, which is not treated as an error.
    return {"source.reveal", folder.native(),
            !noOpen && revealSourceFolder(folder, source, context, environment)};
}

CLIPathActionResult runSourceRevealRecommended(bool noOpen, const CLIRunContext& context,
                                               const CLIHandlerEnvironment& environment) {
    const auto folder = standardizedFolderURL(context.sources.recommendedRecoveryFolder().native());
    // The recommended folder need not be a source yet. When no source is found for it, the reveal
    // goes ahead without access.
    const auto source = existingSource(folder, context);
    return {"source.revealRecommended", folder.native(),
            !noOpen && revealSourceFolder(folder, source, context, environment)};
}

CLIPathActionResult openWordApplication(bool noOpen, const CLIHandlerEnvironment& environment) {
    // The application is looked up by the first identifier in the list, which must therefore not
    // be empty. The lookup comes before the `noOpen` test, so a missing Word is an error in that
    // mode as well.
    const auto word =
        environment.workspace.urlForApplication(bundleIdentifiers(OfficeRecoveryApplication::word).front());
    if (!word) {
        throw CLIError("word_not_found", "Microsoft Word is not installed or could not be located.",
                       CLIExitCode::notFound);
    }
    if (noOpen) {
        return {"word.open", word->native(), false};
    }
    // A returned value is the error text, so an empty one means success. Unlike the reveal
    // commands, a failure here throws instead of giving `opened` as false.
    if (const auto error = environment.workspace.openApplication(*word, WorkspaceOpenConfiguration{})) {
        throw DomainError("Inkvault.Workspace", 1, *error);
    }
    return {"word.open", word->native(), true};
}

CLIPathActionResult runSnapshotRevealLatestArtifact(const UUID& snapshotID, bool noOpen,
                                                    const CLIRunContext& context,
                                                    const CLIHandlerEnvironment& environment) {
    const auto operation = context.recovery.latestSnapshotOperation(snapshotID);
    if (!operation) {
        throw CLIError::recoveryOperationNotFound(snapshotID);
    }
    // Only the latest operation counts, even if an earlier one has an artifact. This tests for a
    // recorded path, not for the file: if the file is gone, the reveal falls back to the nearest
    // existing folder.
    if (!operation->artifactPath) {
        throw CLIError("recovery_artifact_missing",
                       "Quillstash could not find the recovery artifact on disk.", CLIExitCode::notFound,
                       {{"snapshotId", snapshotID.uuidString()}});
    }
    if (noOpen) {
        return {"snapshot.revealLatestArtifact", *operation->artifactPath, false};
    }
    std::optional<RecoverySource> source;
    try {
        source = context.sources.source(operation->sourceID);
    } catch (...) {
        // The reveal goes on without the folder's access.
    }
    return {
        "snapshot.revealLatestArtifact", *operation->artifactPath,
        revealSourceFolder(std::filesystem::path(*operation->artifactPath), source, context, environment)};
}

CLIPathActionResult runSnapshotOpenRecoveryFolder(const UUID& snapshotID, bool noOpen,
                                                  const CLIRunContext& context,
                                                  const CLIHandlerEnvironment& environment) {
    const auto snapshot = context.histories.snapshot(snapshotID);
    if (!snapshot) {
        throw CLIError::snapshotNotFound(snapshotID);
    }
    const auto source = RecoverySourceResolver::resolve(*snapshot, context.sources.listSources());
    if (!source) {
        throw CLIError("recovery_source_unavailable",
                       "The original recovery folder for this snapshot is no longer available.",
                       CLIExitCode::notFound, {{"snapshotId", snapshotID.uuidString()}});
    }
    const auto folder = standardizedFolderURL(source->displayPath);
    // The target is the source's own folder, so `revealSourceFolder` opens the URL from the access
    // whenever it gets one.
    return {"snapshot.openRecoveryFolder", folder.native(),
            !noOpen && revealSourceFolder(folder, source, context, environment)};
}

}  // namespace inkvault
