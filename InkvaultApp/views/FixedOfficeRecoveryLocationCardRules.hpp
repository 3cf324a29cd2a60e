#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "InkvaultApp/app/FixedOfficeRecoveryLocations.hpp"
#include "InkvaultApp/app/SourceStatusPresentation.hpp"
#include "InkvaultApp/views/OfficeKindAppearance.hpp"
#include "InkvaultApp/views/WatchedLocationsRules.hpp"

namespace inkvault {

/// The card of one fixed Excel or PowerPoint AutoRecovery folder on the watched-locations screen.

/// The card's first action: authorize the folder, renew access to it, or repair a source saved
/// elsewhere. All three call the same model operation.
struct FixedLocationPrimaryButton {
    std::string_view title;
    bool prominent = false;
    /// Only when the application is installed and the folder exists.
    bool enabled = false;

    bool operator==(const FixedLocationPrimaryButton&) const = default;
};

struct FixedOfficeLocationCardContent {
    OfficeKindAppearance appearance;
    std::string_view typeLabel;
    std::string badgeText;
    StatusColor badgeTint = StatusColor::orange;
    /// Always the expected fixed folder, also when the saved source points elsewhere.
    std::string expectedFolderPath;
    std::string explanation;
    ExplanationColor explanationColor = ExplanationColor::orange;
    /// The "Enabled" switch, "Show in Folder", "Scan Now" and "Last Snapshot" need a saved source.
    bool hasSavedSource = false;
    bool sourceEnabled = false;
    FixedLocationPrimaryButton primaryButton;
    /// "Open " and the application's name without "Microsoft ".
    std::string openButtonTitle;
    bool openButtonEnabled = false;
    std::string installedVersion;
    std::string_view folderExists;
    /// With a saved source only.
    std::optional<std::string> lastSnapshot;

    bool operator==(const FixedOfficeLocationCardContent&) const = default;

    static constexpr std::string_view enabledSwitchTitle = "Enabled";
    static constexpr std::string_view revealButton = "Show in Folder";
    static constexpr std::string_view scanButton = "Scan Now";
    static constexpr std::string_view installedVersionTitle = "Installed Version";
    static constexpr std::string_view folderExistsTitle = "Folder Exists";
    static constexpr std::string_view lastSnapshotTitle = "Last Snapshot";
};

/// `presentation`: the model's presentation of the saved source, present exactly when a source is saved.
FixedOfficeLocationCardContent fixedOfficeLocationCard(
    const FixedOfficeRecoveryLocationStatus& status,
    const std::optional<SourceStatusPresentation>& presentation);

/// "Open " followed by the application's name with every "Microsoft " taken out.
std::string openApplicationButtonTitle(std::string_view appDisplayName);

}  // namespace inkvault
