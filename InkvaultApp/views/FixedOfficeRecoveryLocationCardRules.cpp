/*
 * Fills the card of a fixed Office recovery folder from the folder's status and, for a saved
 * source, the model's presentation of it. Badge and explanation come from the presentation where
 * it has them and otherwise from the status, while the first button and the last snapshot depend
 * on the source alone.
 */
#include "InkvaultApp/views/FixedOfficeRecoveryLocationCardRules.hpp"

#include "InkvaultApp/app/DateText.hpp"
#include "InkvaultCore/model/OfficeApplications.hpp"

namespace inkvault {

std::string openApplicationButtonTitle(std::string_view appDisplayName) {
    static constexpr std::string_view vendor = "Microsoft ";
    std::string name(appDisplayName);
    // Each search resumes where the last erase happened, because the rest of the name has moved
    // there. "Microsoft Excel" loses its first ten characters, which gives "Open Excel"; a name
    // without the vendor passes unchanged.
    for (auto at = name.find(vendor); at != std::string::npos; at = name.find(vendor, at)) {
        name.erase(at, vendor.size());
    }
    return "Open " + name;
}

FixedOfficeLocationCardContent fixedOfficeLocationCard(
    const FixedOfficeRecoveryLocationStatus& status,
    const std::optional<SourceStatusPresentation>& presentation) {
    const auto& source = status.source;
    FixedOfficeLocationCardContent content;
    content.appearance = officeKindAppearance(status.definition.kind);
    content.typeLabel = displayName(status.definition.sourceType);
    content.expectedFolderPath = status.expectedFolderURL.native();
    content.hasSavedSource = source.has_value();
    content.sourceEnabled = source && source->enabled;
    content.openButtonTitle = openApplicationButtonTitle(status.definition.appDisplayName);
    content.openButtonEnabled = status.isApplicationInstalled();
    content.installedVersion = status.versionText();
    content.folderExists = status.folderExists ? "Yes" : "No";
    // Repairing and reauthorizing need the installed application and the existing folder just as
    // the first authorization does.
    const bool canAuthorize = status.isApplicationInstalled() && status.folderExists;
    if (source && presentation) {
        const SourceToneColors colors = sourceToneColors(presentation->tone);
        content.badgeText = presentation->label;
        content.badgeTint = colors.badgeTint;
        if (presentation->explanation) {
            content.explanation = *presentation->explanation;
            content.explanationColor = colors.explanationColor;
        } else {
            // A presentation without an explanation keeps its own badge but borrows the status
            // detail, which turns orange only when the folder is missing.
            content.explanation = status.statusDetail();
            content.explanationColor =
                status.folderExists ? ExplanationColor::secondary : ExplanationColor::orange;
        }
    } else {
        content.badgeText = status.statusTitle();
        content.badgeTint = status.statusColor();
        content.explanation = status.statusDetail();
        content.explanationColor = ExplanationColor::orange;
    }
    if (!source) {
        content.primaryButton = {"Authorize Folder…", true, canAuthorize};
    } else {
        content.primaryButton = {status.sourcePathMatchesExpectedFolder ? "Reauthorize" : "Repair Location…",
                                 false, canAuthorize};
        // Set only in this branch, so an empty optional means that no source is saved.
        content.lastSnapshot = abbreviatedDateAndShortTimeOrNone(source->lastSnapshotAt);
    }
    return content;
}

}  // namespace inkvault
