/*
 * Pins the rules that decide what the root view shows: which banner wins, what fills the window,
 * how each section maps to a sidebar row, a detail screen and a history kind, and how the sidebar
 * and the model agree on a selection. The banner checks pass fields to rootBanner and hand the
 * resulting action to sectionForBannerAction, which is the path from a banner's button to a
 * section. Most checks compare one call with a literal. SectionSelectionLink keeps state between
 * calls, so the steps of its test depend on their order.
 */
#include <gtest/gtest.h>

#include "InkvaultApp/views/RootRules.hpp"

namespace inkvault {
namespace {

// Shared input of the banner tests. It is const, so a test that needs a variant changes its own
// copy.
const AppBanner cleanupBanner{
    "Quillstash could not finish cleaning up some tracked recovery artifacts. Review "
    "cleanup in Settings.",
    StatusColor::orange, "Review Cleanup", AppBannerAction::openSettings};

TEST(RootViewRulesTests, TheErrorOutranksTheCleanupBannerWhichOutranksTheInformation) {
    const std::optional<std::string> error = "The store is locked.";
    const std::optional<std::string> information = "Added recovery folder.";
    // Clearing the fields one by one shows the next banner down, and then none.
    const auto shownError = rootBanner(error, cleanupBanner, information);
    // Comparing the optional with a plain RootBanner also proves that it holds a value, which the
    // dereference below relies on.
    EXPECT_EQ(shownError, (RootBanner{"The store is locked.", StatusColor::red, "Dismiss",
                                      AppBannerAction::dismissError}));
    EXPECT_EQ(sectionForBannerAction(*shownError->action), std::nullopt) << "dismissing selects no section";
    const auto cleanup = rootBanner(std::nullopt, cleanupBanner, information);
    EXPECT_EQ(cleanup, (RootBanner{cleanupBanner.message, StatusColor::orange, "Review Cleanup",
                                   AppBannerAction::openSettings}));
    EXPECT_TRUE(cleanup->showsButton());
    EXPECT_EQ(sectionForBannerAction(*cleanup->action), AppSection::settings);
    // Information carries neither a title nor an action, so by the button rule it is text only.
    EXPECT_EQ(rootBanner(std::nullopt, std::nullopt, information),
              (RootBanner{"Added recovery folder.", StatusColor::blue, std::nullopt, std::nullopt}));
    EXPECT_EQ(rootBanner(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
}

TEST(RootViewRulesTests, ABannerShowsAButtonOnlyWithBothATitleAndAnAction) {
    EXPECT_FALSE((RootBanner{"text", StatusColor::orange, "Review Cleanup", std::nullopt}.showsButton()));
    EXPECT_FALSE(
        (RootBanner{"text", StatusColor::orange, std::nullopt, AppBannerAction::openSettings}.showsButton()));
    // AppBanner keeps its title as a plain string, so "no title" can only be expressed as an empty
    // one. The banner built from it must still come out without a button, although its action is
    // set.
    AppBanner untitled = cleanupBanner;
    untitled.actionTitle.clear();
    EXPECT_FALSE(rootBanner(std::nullopt, untitled, std::nullopt)->showsButton());
}

TEST(RootViewRulesTests, LoadingOutranksOnboardingWhichOutranksTheSplitView) {
    struct Case {
        bool initialRefreshCompleted;
        bool needsOnboarding;
        RootContent expected;
    };
    // Both values of needsOnboarding appear with an unfinished refresh and give loading, so that
    // flag counts only once the first refresh has completed.
    for (const auto& [completed, onboarding, expected] : {
             Case{false, true, RootContent::loading},
             Case{false, false, RootContent::loading},
             Case{true, true, RootContent::onboarding},
             Case{true, false, RootContent::splitView},
         }) {
        // The flags print as digits, so a failure ending in "10" means the refresh was completed
        // and no onboarding was needed.
        EXPECT_EQ(rootContent(completed, onboarding), expected) << completed << onboarding;
    }
}

TEST(RootViewRulesTests, SidebarRowsAndDetailScreensFollowTheSectionOrder) {
    struct Case {
        AppSection section;
        std::string title;
        std::string_view symbol;
        std::optional<RGBColor> color;
        DetailScreen screen;
        std::optional<QuillstashKind> kind;
    };
    // The rows stand in the order of the AppSection cases. The three history sections share one
    // screen and differ by kind; they are also the rows with a colour of their own.
    const std::vector<Case> cases{
        {AppSection::status, "Monitoring Status", "waveform.path.ecg", std::nullopt,
         DetailScreen::monitoringStatus, std::nullopt},
        {AppSection::watchedLocations, "Watched Locations", "folder.badge.gearshape", std::nullopt,
         DetailScreen::watchedLocations, std::nullopt},
        {AppSection::wordHistory, "Word History", "doc.text.fill", RGBColor{24, 90, 189},
         DetailScreen::historyBrowser, QuillstashKind::word},
        {AppSection::excelHistory, "Excel History", "tablecells.fill", RGBColor{16, 124, 65},
         DetailScreen::historyBrowser, QuillstashKind::excel},
        {AppSection::powerPointHistory, "PowerPoint History", "play.rectangle.fill", RGBColor{210, 71, 38},
         DetailScreen::historyBrowser, QuillstashKind::powerPoint},
        {AppSection::settings, "Settings", "gearshape", std::nullopt, DetailScreen::settings, std::nullopt},
    };
    // This must be an ASSERT: the loop uses the same index for both lists, and a longer table
    // would read past the end of allCases. A new section therefore needs a new row here.
    ASSERT_EQ(cases.size(), allCases<AppSection>().size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& expected = cases[index];
        EXPECT_EQ(allCases<AppSection>()[index], expected.section);
        EXPECT_EQ(sidebarRow(expected.section),
                  (SidebarRow{expected.title, expected.symbol, expected.color}));
        EXPECT_EQ(detailScreen(expected.section), expected.screen);
        EXPECT_EQ(historyKind(expected.section), expected.kind);
    }
}

TEST(RootViewRulesTests, TheSidebarAndTheModelSelectionCrossOnceAndDoNotBounce) {
    // A new link stands on status until appear hands it the section the model already holds.
    SectionSelectionLink link;
    EXPECT_EQ(link.local(), AppSection::status);
    link.appear(AppSection::excelHistory);
    EXPECT_EQ(link.local(), AppSection::excelHistory);

    // Picking the row the model holds writes nothing.
    EXPECT_EQ(link.userPicked(AppSection::excelHistory, AppSection::excelHistory), std::nullopt);
    // Picking another row writes it once; the model's echo of that write moves nothing.
    EXPECT_EQ(link.userPicked(AppSection::settings, AppSection::excelHistory), AppSection::settings);
    // The link already stands on settings from the pick above, so the echo matches and returns
    // false. Returning true here would let the two sides keep answering each other.
    EXPECT_FALSE(link.modelChanged(AppSection::settings));
    // The model selecting a section (the cleanup banner's button) moves the sidebar at once.
    EXPECT_TRUE(link.modelChanged(AppSection::watchedLocations));
    EXPECT_EQ(link.local(), AppSection::watchedLocations);
}

}  // namespace
}  // namespace inkvault
