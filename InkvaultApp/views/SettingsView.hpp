#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InkvaultApp/app/AppBundleAccess.hpp"
#include "InkvaultApp/views/SharedSmallViews.hpp"
#include "InkvaultCore/model/ServiceState.hpp"

// The settings screen: the helper at login and its state, the way to the watched locations, About
// and support. Its cleanup and storage sections are in CleanupStorageMaintenanceView.hpp.
namespace inkvault {

class AppModel;

/// The versions of a bundle's information ("CFBundleShortVersionString", "CFBundleVersion"); a key
/// that is missing is absent.
BundleVersion bundleVersion(const std::map<std::string, std::string>& information);

/// The version shown beside "Version ": "1.4 (27)", the short version or "Build 27" alone, or
/// "Development build" when the bundle names neither (an empty value counts as missing).
std::string installedVersionText(const std::optional<BundleVersion>& version);

/// What the settings screen's first sections read of the model.
struct SettingsInput {
    bool launchAtLoginEnabled = false;
    HelperRegistrationState helperRegistrationState = HelperRegistrationState::notRegistered;
    std::string helperStatusLabel;
    /// The main bundle's versions; none when it cannot be read.
    std::optional<BundleVersion> bundleVersion;
};

/// `bundleVersion`: the versions of the running program's bundle.
SettingsInput settingsInput(const AppModel& model, std::optional<BundleVersion> bundleVersion);

/// Everything the screen shows outside its cleanup and storage sections.
struct SettingsPresentation {
    static constexpr std::string_view navigationTitle = "Settings";

    static constexpr std::string_view appBehaviorHeader = "App Behavior";
    static constexpr std::string_view launchAtLoginTitle = "Background helper at login";
    static constexpr std::string_view helperExplanation =
        "The bundled helper registration state is tracked separately from monitoring health so the UI can "
        "distinguish approval problems from recovery-folder problems.";
    static constexpr std::string_view openLoginItemsTitle = "Open Login Items Settings";

    static constexpr std::string_view recoverySourcesHeader = "Recovery Sources";
    static constexpr std::string_view recoverySourcesText =
        "Choose which folder Quillstash watches for Word AutoRecover files. Excel and PowerPoint use their "
        "fixed "
        "Office recovery locations.";
    static constexpr std::string_view manageWatchedLocationsTitle = "Manage Watched Locations";

    static constexpr std::string_view aboutHeader = "About & Support";
    static constexpr std::string_view aboutText =
        "Find version details, get help, or check for a newer copy of Quillstash.";
    static constexpr std::string_view appManagementText =
        "If macOS blocks an update, allow Quillstash in Privacy & Security > App Management, then check "
        "again.";
    static constexpr std::string_view aboutButtonTitle = "About Quillstash";
    static constexpr std::string_view contactSupportTitle = "Contact Support\u2026";
    static constexpr std::string_view checkForUpdatesTitle = "Check for Updates\u2026";
    static constexpr std::string_view openAppManagementTitle = "Open App Management\u2026";

    /// The address of the App Management list of the Privacy & Security settings.
    static constexpr std::string_view appManagementSettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AppBundles";

    bool launchAtLoginEnabled = false;
    MetadataLabel registrationState;
    MetadataLabel menuBarMonitor;
    /// The fifth row of "App Behavior", only while the login item waits for approval.
    bool showsOpenLoginItemsSettings = false;
    /// "Version " and the installed version.
    std::string versionText;
    /// "Installed Version " and the installed version.
    std::string versionAccessibilityLabel;

    bool operator==(const SettingsPresentation&) const = default;
};

SettingsPresentation settingsPresentation(const SettingsInput& input);

}  // namespace inkvault
