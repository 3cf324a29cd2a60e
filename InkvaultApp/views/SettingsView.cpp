/*
 * Prepares the settings screen's login, helper and version rows. settingsInput copies the values
 * out of the model, and settingsPresentation works from that copy alone, using
 * installedVersionText for the version. Nothing is remembered between calls, so a changed model
 * needs a new input and a new presentation.
 */
#include "InkvaultApp/views/SettingsView.hpp"

#include "InkvaultApp/app/AppModel.hpp"

namespace inkvault {

namespace {

// Absent bundle, absent field and empty text all become nullopt, so the callers below need only
// one test per part.
std::optional<std::string> nonEmpty(const std::optional<BundleVersion>& version,
                                    std::optional<std::string> BundleVersion::*field) {
    if (!version || !(*version.*field) || (*version.*field)->empty()) {
        return std::nullopt;
    }
    return *version.*field;
}

}  // namespace

std::string installedVersionText(const std::optional<BundleVersion>& version) {
    const auto shortVersion = nonEmpty(version, &BundleVersion::shortVersion);
    const auto build = nonEmpty(version, &BundleVersion::build);
    if (shortVersion && build) {
        return *shortVersion + " (" + *build + ")";
    }
    if (shortVersion) {
        return *shortVersion;
    }
    if (build) {
        return "Build " + *build;
    }
    return "Development build";
}

SettingsInput settingsInput(const AppModel& model, std::optional<BundleVersion> bundleVersion) {
    return {model.settings().launchAtLoginEnabled, model.serviceState().helperRegistrationState,
            model.helperStatusLabel(), std::move(bundleVersion)};
}

SettingsPresentation settingsPresentation(const SettingsInput& input) {
    SettingsPresentation presentation;
    presentation.launchAtLoginEnabled = input.launchAtLoginEnabled;
    presentation.registrationState = {"Registration State",
                                      std::string(displayName(input.helperRegistrationState))};
    presentation.menuBarMonitor = {"Menu Bar Monitor", input.helperStatusLabel};
    // True for this one state only; every other registration state leaves the login items row
    // hidden.
    presentation.showsOpenLoginItemsSettings =
        input.helperRegistrationState == HelperRegistrationState::requiresApproval;
    const auto version = installedVersionText(input.bundleVersion);
    presentation.versionText = "Version " + version;
    presentation.versionAccessibilityLabel = "Installed Version " + version;
    return presentation;
}

}  // namespace inkvault
