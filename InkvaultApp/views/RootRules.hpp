#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "InkvaultApp/app/AppModelTypes.hpp"
#include "InkvaultApp/views/TextContrast.hpp"

namespace inkvault {

/// The one banner above the window's content: its text, tint and, when it has both, its button.
struct RootBanner {
    std::string text;
    StatusColor tint = StatusColor::blue;
    std::optional<std::string> actionTitle;
    std::optional<AppBannerAction> action;

    /// A button is drawn only when the banner has both a title and an action.
    bool showsButton() const { return actionTitle.has_value() && action.has_value(); }

    bool operator==(const RootBanner&) const = default;
};

/// Which banner the window shows: the error (red, with a button that dismisses it), else the
/// cleanup attention (its own tint and button), else the information (blue), else none. A lower one
/// shows once the higher one is gone.
std::optional<RootBanner> rootBanner(const std::optional<std::string>& lastErrorMessage,
                                     const std::optional<AppBanner>& cleanupAttention,
                                     const std::optional<std::string>& bannerMessage);

/// The title of the error banner's button.
inline constexpr std::string_view dismissErrorTitle = "Dismiss";

/// The section a banner's button selects; none for the button that dismisses the error.
std::optional<AppSection> sectionForBannerAction(AppBannerAction action);

/// The window's content below the banner.
enum class RootContent { loading, onboarding, splitView };

/// Loading until the first refresh has completed (even when setup would be needed), then the setup
/// guide while it is needed, then the sidebar window.
RootContent rootContent(bool initialRefreshCompleted, bool needsOnboarding);

/// One row of the sidebar.
struct SidebarRow {
    std::string title;
    /// The symbol's name in the desktop's symbol set.
    std::string_view symbol;
    /// The colour the symbol is filled with; none for plain rows.
    std::optional<RGBColor> symbolColor;

    bool operator==(const SidebarRow&) const = default;
};

SidebarRow sidebarRow(AppSection section);

/// The screen the detail area shows for a section.
enum class DetailScreen { monitoringStatus, watchedLocations, historyBrowser, settings };

DetailScreen detailScreen(AppSection section);
/// The application a history section browses; none for the other sections.
std::optional<QuillstashKind> historyKind(AppSection section);

/// The two-way link between the sidebar's own selection and the model's `selectedSection`. Each
/// side is written only when it differs, so a change crosses once and never bounces back.
class SectionSelectionLink {
  public:
    /// The sidebar's selection; `status` until the view first appears.
    AppSection local() const { return local_; }

    /// The view came on screen: it takes the model's section.
    void appear(AppSection modelSection) { local_ = modelSection; }
    /// The user picked a row: the section to write into the model (on a later turn of the main
    /// executor), or none when the model already holds it.
    std::optional<AppSection> userPicked(AppSection section, AppSection modelSection);
    /// The model's section changed: whether the sidebar's selection moved to it.
    bool modelChanged(AppSection modelSection);

  private:
    AppSection local_ = AppSection::status;
};

}  // namespace inkvault
