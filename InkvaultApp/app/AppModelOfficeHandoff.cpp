/*
 * Finds an installed Office application, hands it a recovery file or merely launches it, and logs
 * the outcome. The work sits in a free function that needs only the environment and the core, so
 * the member call and the closure from officeFileOpener share one path, and the closure can finish
 * after the model is gone. The application is looked up first through the workspace and then at a
 * standard path on disk.
 */
#include "InkvaultApp/app/AppModel.hpp"

namespace inkvault {

namespace {

// The result is true only if an application was located and the workspace returned no error; an
// empty optional from the workspace counts as success.
bool handOffOfficeFile(const AppModelEnvironment& environment, const AppModelCore& core,
                       const std::filesystem::path& artifactURL, OfficeRecoveryApplication application,
                       OfficeRecoveryHandoffMode handoffMode) {
    const auto applicationURL =
        locateOfficeApplication(environment.workspace, environment.fileManager, application);
    // When no application is found the function ends before the log call, so the caller's false is
    // the only trace of it.
    if (!applicationURL) {
        return false;
    }
    const WorkspaceOpenConfiguration configuration{.activates = true};
    // In launchApplicationOnly mode the artifact is not passed to the application; its path then
    // appears only in the log details.
    const auto error = handoffMode == OfficeRecoveryHandoffMode::launchApplicationOnly
                           ? environment.workspace.openApplication(*applicationURL, configuration)
                           : environment.workspace.openFiles({artifactURL}, *applicationURL, configuration);
    // Both outcomes share one event name, so the severity, the message and the error detail are
    // what tell a failure from a success.
    core.events->appendLog("snapshot_recovered_through_office_app",
                           error ? HealthSeverity::error : HealthSeverity::info,
                           AppModel::officeHandoffMessage(application, handoffMode, !error),
                           {{"application", std::string(rawValue(application))},
                            {"artifact_path", artifactURL.native()},
                            {"handoff_mode", std::string(rawValue(handoffMode))},
                            {"error", error.value_or("none")}});
    return !error;
}

}  // namespace

std::optional<std::filesystem::path> locateOfficeApplication(const Workspace& workspace,
                                                             const FileManager& fileManager,
                                                             OfficeRecoveryApplication application) {
    // Identifiers are tried in the order bundleIdentifiers gives them, and the first one the
    // workspace can resolve wins.
    for (const auto identifier : bundleIdentifiers(application)) {
        if (auto url = workspace.urlForApplication(identifier)) {
            return url;
        }
    }
    // The fallback covers an application the workspace did not report: a display name of X is
    // looked for at /Applications/X.app.
    const auto standardLocation =
        std::filesystem::path("/Applications") / (std::string(displayName(application)) + ".app");
    if (fileManager.fileExists(standardLocation)) {
        return standardLocation;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> AppModel::officeApplicationURL(
    OfficeRecoveryApplication application) const {
    return locateOfficeApplication(environment_.workspace, environment_.fileManager, application);
}

bool AppModel::openOfficeFile(const std::filesystem::path& artifactURL, OfficeRecoveryApplication application,
                              OfficeRecoveryHandoffMode handoffMode) const {
    return handOffOfficeFile(environment_, *core_, artifactURL, application, handoffMode);
}

std::string AppModel::officeHandoffMessage(OfficeRecoveryApplication application,
                                           OfficeRecoveryHandoffMode handoffMode, bool succeeded) {
    const std::string name(shortDisplayName(application));
    switch (handoffMode) {
        case OfficeRecoveryHandoffMode::openArtifactDirectly:
            return succeeded ? "Broker opened the recovery artifact in " + name + "."
                             : "Broker could not open the recovery artifact directly in " + name + ".";
        case OfficeRecoveryHandoffMode::launchApplicationOnly:
            return succeeded ? "Broker opened " + name + " to check its recovery folder."
                             : "Broker could not open " + name + " to check its recovery folder.";
    }
    // Reached only by a value outside the two modes above. Leaving out a default case lets a
    // compiler that checks enum switches point out a mode added later.
    return {};
}

OpenOfficeFile AppModel::officeFileOpener() const {
    // The processor calls this on a worker and waits. The model is held only for the moment it
    // takes to copy its constant seams, so it never ends on a worker; the seams outlive the work.
    return [weakModel = weak_from_this()](const std::filesystem::path& artifactURL,
                                          OfficeRecoveryApplication application,
                                          OfficeRecoveryHandoffMode handoffMode) {
        // An optional, because there is an environment to copy only if the model can still be
        // locked.
        std::optional<AppModelEnvironment> environment;
        std::shared_ptr<const AppModelCore> core;
        if (const auto model = weakModel.lock()) {
            environment.emplace(model->environment_);
            core = model->core_;
        }
        // The core is null when the model was already gone, and the environment is then empty too,
        // so this one check guards both dereferences below.
        if (!core) {
            return false;
        }
        return handOffOfficeFile(*environment, *core, artifactURL, application, handoffMode);
    };
}

}  // namespace inkvault
