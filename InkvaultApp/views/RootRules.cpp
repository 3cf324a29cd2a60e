/*
 * Holds the decisions of the main window: which banner it shows, whether it is loading, onboarding
 * or split, and what a sidebar section looks like and opens. These are plain functions of their
 * arguments. The exception is the selection link at the end, which remembers the sidebar's own
 * selection so that user picks and model changes can be passed both ways without echoing.
 */
#include "InkvaultApp/views/RootRules.hpp"

#include "InkvaultCore/model/OfficeApplications.hpp"

namespace inkvault {

// At most one banner is returned, in the order error, cleanup, plain message. A lower one stays
// hidden while a higher one is present, and can appear on a later call once that is cleared.
std::optional<RootBanner> rootBanner(const std::optional<std::string>& lastErrorMessage,
                                     const std::optional<AppBanner>& cleanupAttention,
                                     const std::optional<std::string>& bannerMessage) {
    // Tests presence, not content: an empty error text still yields the red banner.
    if (lastErrorMessage) {
        return RootBanner{*lastErrorMessage, StatusColor::red, std::string(dismissErrorTitle),
                          AppBannerAction::dismissError};
    }
    if (cleanupAttention) {
        // An empty title becomes an absent one, while the action is passed on regardless.
        std::optional<std::string> title;
        if (!cleanupAttention->actionTitle.empty()) {
            title = cleanupAttention->actionTitle;
        }
        return RootBanner{cleanupAttention->message, cleanupAttention->tint, title, cleanupAttention->action};
    }
    if (bannerMessage) {
        return RootBanner{*bannerMessage, StatusColor::blue, std::nullopt, std::nullopt};
    }
    return std::nullopt;
}

// An absent result means the action leads to no section, as with dismissing an error.
std::optional<AppSection> sectionForBannerAction(AppBannerAction action) {
    switch (action) {
        case AppBannerAction::openSettings:
            return AppSection::settings;
        case AppBannerAction::dismissError:
            return std::nullopt;
    }
    return std::nullopt;
}

RootContent rootContent(bool initialRefreshCompleted, bool needsOnboarding) {
    // Checked first, so needsOnboarding has no effect until the first refresh is complete.
    if (!initialRefreshCompleted) {
        return RootContent::loading;
    }
    return needsOnboarding ? RootContent::onboarding : RootContent::splitView;
}

// The symbols and colours of the three history rows repeat those in officeKindAppearance, so a
// change there has to be made here too.
SidebarRow sidebarRow(AppSection section) {
    switch (section) {
        case AppSection::status:
            return {"Monitoring Status", "waveform.path.ecg", std::nullopt};
        case AppSection::watchedLocations:
            return {"Watched Locations", "folder.badge.gearshape", std::nullopt};
        case AppSection::wordHistory:
            return {std::string(shortDisplayName(OfficeRecoveryApplication::word)) + " History",
                    "doc.text.fill", RGBColor{24, 90, 189}};
        case AppSection::excelHistory:
            return {"Excel History", "tablecells.fill", RGBColor{16, 124, 65}};
        case AppSection::powerPointHistory:
            return {"PowerPoint History", "play.rectangle.fill", RGBColor{210, 71, 38}};
        case AppSection::settings:
            return {"Settings", "gearshape", std::nullopt};
    }
    return {};
}

DetailScreen detailScreen(AppSection section) {
    switch (section) {
        case AppSection::status:
            return DetailScreen::monitoringStatus;
        case AppSection::watchedLocations:
            return DetailScreen::watchedLocations;
        // The three histories share one screen; historyKind tells them apart.
        case AppSection::wordHistory:
        case AppSection::excelHistory:
        case AppSection::powerPointHistory:
            return DetailScreen::historyBrowser;
        case AppSection::settings:
            return DetailScreen::settings;
    }
    return DetailScreen::monitoringStatus;
}

std::optional<QuillstashKind> historyKind(AppSection section) {
    switch (section) {
        case AppSection::wordHistory:
            return QuillstashKind::word;
        case AppSection::excelHistory:
            return QuillstashKind::excel;
        case AppSection::powerPointHistory:
            return QuillstashKind::powerPoint;
        // Because of this default, the compiler will not point out a newly added section here; it
        // would count as having no history.
        default:
            return std::nullopt;
    }
}

std::optional<AppSection> SectionSelectionLink::userPicked(AppSection section, AppSection modelSection) {
    // Stored before the comparison, so the model's later report of the same section is recognised
    // as an echo. With the model on status, picking settings returns settings, and
    // modelChanged(settings) then returns false.
    local_ = section;
    if (section == modelSection) {
        return std::nullopt;
    }
    return section;
}

// True means the local selection was moved to the model's section; false means they already agreed
// and nothing changed.
bool SectionSelectionLink::modelChanged(AppSection modelSection) {
    if (modelSection == local_) {
        return false;
    }
    local_ = modelSection;
    return true;
}

}  // namespace inkvault
