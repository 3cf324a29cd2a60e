#include "InkvaultApp/cli/CLIRevealOpen.hpp"

#include <string>

#include "InkvaultApp/cli/CLIError.hpp"
#include "InkvaultApp/cli/CLISourceCommands.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"
#include "platform/Errors.hpp"
#include "platform/PathUtilities.hpp"

namespace inkvault::CLIPhaseTwoExecutor {

bool openNearestExistingFolder(const std::filesystem::path& url, const CLIHandlerEnvironment& environment) {
    std::string current = url.native();
    if (!environment.fileManager.fileExists(current)) {
        while (true) {
            std::string parent = deletingLastPathComponent(current);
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

bool revealInFinder(const std::filesystem::path& url, const CLIHandlerEnvironment& environment) {
    bool isDirectory = false;
    if (!environment.fileManager.fileExists(url, &isDirectory)) {
        return openNearestExistingFolder(url, environment);
    }
    return isDirectory ? environment.workspace.openURL(url) : environment.workspace.selectFile(url);
}

bool revealSourceFolder(const std::filesystem::path& target, const std::optional<RecoverySource>& source,
                        CLIAdminServices& services, const CLIHandlerEnvironment& environment) {
    if (!source) {
        return revealInFinder(target, environment);
    }
    auto access = services.acquireAccess(*source);
    if (!access) {
        return revealInFinder(target, environment);
    }
    const bool isSourceFolder =
        standardizedFolderURL(target.native()) == standardizedFolderURL(source->displayPath);
    const bool opened =
        isSourceFolder ? environment.workspace.openURL(access->url) : revealInFinder(target, environment);
    if (access->securityScopedAccess) {
        access->securityScopedAccess->stop();
    }
    return opened;
}

CLIPathActionResult runSourceReveal(const UUID& sourceID, bool noOpen, CLIAdminServices& services,
                                    const CLIHandlerEnvironment& environment) {
    const auto source = services.source(sourceID);
    if (!source) {
        throw CLIError::sourceNotFound(sourceID);
    }
    const auto folder = standardizedFolderURL(source->displayPath);
    return {"source.reveal", folder.native(),
            !noOpen && revealSourceFolder(folder, source, services, environment)};
}

CLIPathActionResult runSourceRevealRecommended(bool noOpen, CLIAdminServices& services,
                                               const CLIHandlerEnvironment& environment) {
    const auto folder = standardizedFolderURL(services.recommendedRecoveryFolder().native());
    const auto source = existingSource(folder, services);
    return {"source.revealRecommended", folder.native(),
            !noOpen && revealSourceFolder(folder, source, services, environment)};
}

CLIPathActionResult openWordApplication(bool noOpen, const CLIHandlerEnvironment& environment) {
    const auto word =
        environment.workspace.urlForApplication(bundleIdentifiers(OfficeRecoveryApplication::word).front());
    if (!word) {
        throw CLIError("word_not_found", "Microsoft Word is not installed or could not be located.",
                       CLIExitCode::notFound);
    }
    if (noOpen) {
        return {"word.open", word->native(), false};
    }
    if (const auto error = environment.workspace.openApplication(*word, WorkspaceOpenConfiguration{})) {
        throw DomainError("Inkvault.Workspace", 1, *error);
    }
    return {"word.open", word->native(), true};
}

CLIPathActionResult runSnapshotRevealLatestArtifact(const UUID& snapshotID, bool noOpen,
                                                    CLIAdminServices& services,
                                                    const CLIHandlerEnvironment& environment) {
    const auto operation = services.latestOperation(snapshotID);
    if (!operation) {
        throw CLIError::recoveryOperationNotFound(snapshotID);
    }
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
        source = services.source(operation->sourceID);
    } catch (...) {
        // The reveal goes on without the folder's access.
    }
    return {
        "snapshot.revealLatestArtifact", *operation->artifactPath,
        revealSourceFolder(std::filesystem::path(*operation->artifactPath), source, services, environment)};
}

CLIPathActionResult runSnapshotOpenRecoveryFolder(const UUID& snapshotID, bool noOpen,
                                                  CLIAdminServices& services,
                                                  const CLIHandlerEnvironment& environment) {
    const auto snapshot = services.snapshot(snapshotID);
    if (!snapshot) {
        throw CLIError::snapshotNotFound(snapshotID);
    }
    const auto source = RecoverySourceResolver::resolve(*snapshot, services.listSources());
    if (!source) {
        throw CLIError("recovery_source_unavailable",
                       "The original recovery folder for this snapshot is no longer available.",
                       CLIExitCode::notFound, {{"snapshotId", snapshotID.uuidString()}});
    }
    const auto folder = standardizedFolderURL(source->displayPath);
    return {"snapshot.openRecoveryFolder", folder.native(),
            !noOpen && revealSourceFolder(folder, source, services, environment)};
}

}  // namespace inkvault::CLIPhaseTwoExecutor
