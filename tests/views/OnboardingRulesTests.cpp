/*
 * Checks the rules of the setup screen, where a user makes a recovery folder, points Word at it
 * and turns monitoring on. setupProgress condenses the sources and two flags into a SetupProgress,
 * and from that the locks of the later steps and the first card with its checklist are derived.
 * Further tests compare the fixed guide and help texts and the button states. The last group
 * covers small shared pieces such as step numbers, dimming and the check mark.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InkvaultApp/views/OnboardingRules.hpp"

namespace inkvault {
namespace {

// Fills in only an id and a type, which is enough for rules that ask whether there is a source.
// The count must not be negative, since the cast would turn it into a huge size.
std::vector<RecoverySource> sources(int count, RecoverySourceType type = RecoverySourceType::customFolder) {
    std::vector<RecoverySource> result(static_cast<std::size_t>(count));
    for (auto& source : result) {
        source.id = UUID::random();
        source.sourceType = type;
    }
    return result;
}

// The result holds views and not copies, so the text of the buttons has to outlive it.
std::vector<std::string_view> titles(const std::vector<SetupCardButton>& buttons) {
    std::vector<std::string_view> result;
    std::transform(buttons.begin(), buttons.end(), std::back_inserter(result),
                   [](const SetupCardButton& button) { return button.title; });
    return result;
}

struct StepCase {
    const char* name;
    int sourceCount;
    bool pendingWordSetup;
    bool monitoringEnabled;
    // The lock holds whether the step is open and the text that names the step to do first. The
    // text is expected even when the step is open.
    SetupStepLock wordGuide;
    SetupStepLock confirm;
    std::array<bool, 3> checklist;
};

TEST(SetupScreenViewTest, EachStepStaysLockedUntilTheOneBeforeIsDone) {
    // The Word step counts as done only with a source present and the pending flag clear. In the
    // second row the flag is clear but there is no source, so confirm stays locked and still names
    // step 1. With a source and Word pending it names step 2. The third checklist entry follows
    // monitoring alone: it is ticked in "monitoring alone" while both steps before it are open.
    const StepCase cases[] = {
        {"nothing yet",
         0,
         true,
         false,
         {false, "Step 1 first"},
         {false, "Step 1 first"},
         {false, false, false}},
        {"no source, Word flag clear",
         0,
         false,
         false,
         {false, "Step 1 first"},
         {false, "Step 1 first"},
         {false, false, false}},
        {"folder made, Word pending",
         1,
         true,
         false,
         {true, "Step 1 first"},
         {false, "Step 2 first"},
         {true, false, false}},
        {"Word confirmed",
         2,
         false,
         false,
         {true, "Step 1 first"},
         {true, "Step 2 first"},
         {true, true, false}},
        {"monitoring alone",
         0,
         true,
         true,
         {false, "Step 1 first"},
         {false, "Step 1 first"},
         {false, false, true}},
        {"everything", 1, false, true, {true, "Step 1 first"}, {true, "Step 2 first"}, {true, true, true}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SetupProgress progress =
            setupProgress(sources(c.sourceCount), c.pendingWordSetup, c.monitoringEnabled);
        EXPECT_EQ(wordGuideAvailability(progress), c.wordGuide);
        EXPECT_EQ(confirmAndEnableAvailability(progress), c.confirm);
        const auto card = documentsFirstSetupCard(progress);
        for (std::size_t row = 0; row < 3; ++row) {
            // Row numbers are shown to the user and start at 1, while the array starts at 0.
            EXPECT_EQ(card.checklist[row].number, static_cast<int>(row) + 1);
            EXPECT_EQ(card.checklist[row].isComplete, c.checklist[row]) << "row " << row + 1;
        }
    }
}

TEST(SetupScreenViewTest, AnySourceTypeCompletesTheFirstStep) {
    // An unconfirmed suggested Word folder still counts as "has a source" here.
    const SetupProgress progress =
        setupProgress(sources(1, RecoverySourceType::excelAutoRecoveryFixed), true, false);
    EXPECT_TRUE(progress.hasSource);
    // The type is all that sets this source apart from the customFolder ones in the table above,
    // and the guide has to open just the same.
    EXPECT_TRUE(wordGuideAvailability(progress).isEnabled);
}

TEST(SetupScreenViewTest, TheDocumentsCardHasTwoStates) {
    // With no source the card is about making the folder, so the button that creates it comes
    // first.
    const auto before = documentsFirstSetupCard(setupProgress({}, true, false));
    EXPECT_EQ(before.title, "Create the folder first.");
    EXPECT_EQ(before.subtitle,
              "Make the recovery folder in Documents first, then use this exact path in Word.");
    EXPECT_EQ(titles(before.buttons),
              (std::vector<std::string_view>{"Create Recovery Folder for Word", "Choose Another Folder\u2026",
                                             "Open Microsoft Word"}));
    EXPECT_EQ(before.buttons[0].action, SetupCardAction::createRecommendedFolder);
    EXPECT_EQ(before.buttons[1].action, SetupCardAction::chooseAnotherFolder);

    // One source is enough to switch the card, even though Word is still pending. The two buttons
    // for making or choosing a folder go, and opening Word moves from last place to first.
    const auto after = documentsFirstSetupCard(setupProgress(sources(1), true, false));
    EXPECT_EQ(after.title, "Create the folder first: done.");
    EXPECT_EQ(after.subtitle, "Keep this exact path handy. You\u2019ll use it in Word next.");
    EXPECT_EQ(titles(after.buttons),
              (std::vector<std::string_view>{"Open Microsoft Word", "Show in Folder", "Copy Path"}));
    EXPECT_EQ(after.buttons[1].action, SetupCardAction::revealRecommendedFolder);
    EXPECT_EQ(after.buttons[2].action, SetupCardAction::copyRecommendedPath);

    // The prominent button is tied to the first position and not to an action: it is the create
    // button before and Open Microsoft Word after.
    for (const auto* card : {&before, &after}) {
        ASSERT_EQ(card->buttons.size(), 3U);
        EXPECT_TRUE(card->buttons[0].prominent);
        EXPECT_FALSE(card->buttons[1].prominent);
        EXPECT_FALSE(card->buttons[2].prominent);
    }
}

TEST(SetupScreenViewTest, TheWordGuideHasThreeCardsTheFirstWithoutBadge) {
    const auto& steps = onboardingGuideSteps();
    // The first card carries no badge, so the badge numbers match the array index from the second
    // card on.
    EXPECT_EQ(steps[0].badgeNumber, std::nullopt);
    EXPECT_EQ(steps[1].badgeNumber, 1);
    EXPECT_EQ(steps[2].badgeNumber, 2);
    EXPECT_EQ(steps[0].imageName, "OnboardingWordPreferences");
    EXPECT_EQ(steps[1].imageName, "OnboardingSaveSettings");
    EXPECT_EQ(steps[2].imageName, "OnboardingFileLocations");
    EXPECT_EQ(steps[2].summary,
              "Select AutoRecover files, click Modify\u2026, then choose WordAutorecovery.");
}

TEST(SetupScreenViewTest, TroubleshootingTextsKeepTheirQuotesAndApostrophes) {
    const auto& cards = wordSetupTroubleshootingCards();
    EXPECT_EQ(cards[0].title, "Set AutoRecover to 1 minute");
    EXPECT_EQ(cards[1].title, "Change the AutoRecover file location");
    // The quotes around the name of the setting are straight ones, while the apostrophes in the
    // bullets are curly.
    EXPECT_EQ(cards[0].steps[3], "Find \"Save AutoRecover info every\".");
    EXPECT_EQ(cards[0].bullets[1],
              "If you don\u2019t see Save, you are either in the wrong Preferences pane or using an older or "
              "unusual build of Word.");
    EXPECT_EQ(cards[1].steps[2], "Click File Locations.");
    EXPECT_EQ(
        cards[1].bullets[0],
        "In many newer versions of Word for Mac, File Locations does not exist anymore. If you don\u2019t "
        "see it, you cannot change this setting in your version.");
    for (const auto& card : cards) {
        for (const auto text : card.bullets) {
            EXPECT_FALSE(text.empty());
            // A straight apostrophe in a bullet fails the test, because these texts are written
            // with the curly one. The message prints the bullet that broke the rule.
            EXPECT_EQ(text.find('\''), std::string_view::npos) << text;
        }
    }
}

TEST(SetupScreenViewTest, OkDoneNeedsAnUnlockedBoxAndPendingWordSetup) {
    struct Case {
        bool isEnabled;
        bool pending;
        WordSetupGuideButtons expected;
    };
    // The first flag needs both an open box and a pending Word setup; the second follows the open
    // box alone. With the box locked, pending makes no difference and both are false.
    for (const Case& c : {Case{true, true, {true, true}}, Case{true, false, {false, true}},
                          Case{false, true, {false, false}}, Case{false, false, {false, false}}}) {
        EXPECT_EQ(wordSetupGuideButtons(c.isEnabled, c.pending), c.expected)
            << "enabled " << c.isEnabled << ", pending " << c.pending;
    }
}

TEST(SetupScreenViewTest, ConfirmAndEnableControls) {
    using enum HelperRegistrationState;
    struct Case {
        const char* name;
        bool isEnabled;
        bool hasSources;
        bool confirmed;
        HelperRegistrationState registration;
        ConfirmAndEnableContent expected;
    };
    const std::string_view openSubtitle =
        "Check the folder below, then turn monitoring on so Quillstash starts watching it.";
    const std::string_view lockedSubtitle =
        "Complete step 1 first. Then this final box becomes active so you can confirm the folder and turn "
        "monitoring on.";
    const std::string_view openHint =
        "After Word points AutoRecover files at the same folder, turn monitoring on.";
    const std::string_view lockedHint = "This stays disabled until you choose the recovery folder in step 1.";
    // The five flags do not all follow the lock. The first is true when there are no sources. The
    // second and the last match isEnabled, and the third needs isEnabled and a confirmed source.
    // The fourth follows requiresApproval alone, so it stays true in the row that is locked and
    // waiting for approval. Both texts switch with the lock and with nothing else.
    const Case cases[] = {
        {"unlocked and confirmed",
         true,
         true,
         true,
         enabled,
         {openSubtitle, openHint, false, true, true, false, true}},
        {"unlocked, nothing confirmed",
         true,
         true,
         false,
         notRegistered,
         {openSubtitle, openHint, false, true, false, false, true}},
        {"unlocked without sources",
         true,
         false,
         false,
         notFound,
         {openSubtitle, openHint, true, true, false, false, true}},
        {"unlocked, waiting for approval",
         true,
         true,
         true,
         requiresApproval,
         {openSubtitle, openHint, false, true, true, true, true}},
        {"locked, waiting for approval",
         false,
         true,
         true,
         requiresApproval,
         {lockedSubtitle, lockedHint, false, false, false, true, false}},
        {"locked with a confirmed source",
         false,
         true,
         true,
         enabled,
         {lockedSubtitle, lockedHint, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(confirmAndEnableContent(c.isEnabled, c.hasSources, c.confirmed, c.registration),
                  c.expected);
    }
}

TEST(SetupBuildingBlocksTests, ALockedStepIsDimmedAndLabelledAnOpenOneIsNot) {
    EXPECT_EQ(stepAvailability(true), (StepAvailability{1.0, false}));
    // A locked step is drawn at 0.45 opacity and has its label switched on; an open one has full
    // opacity and no label.
    EXPECT_EQ(stepAvailability(false), (StepAvailability{0.45, true}));
}

TEST(SetupBuildingBlocksTests, HelpStepsAreNumberedFromOneInListOrder) {
    EXPECT_TRUE(helpStepRows({}).empty());
    // The number comes from the place in the list plus one and gets a full stop, so callers pass
    // bare texts. An empty list gives no rows.
    EXPECT_EQ(helpStepRows({"Open Word", "Choose Preferences", "Pick the folder"}),
              (std::vector<HelpStepRow>{
                  {"1.", "Open Word"}, {"2.", "Choose Preferences"}, {"3.", "Pick the folder"}}));
}

TEST(SetupBuildingBlocksTests, AChecklistRowShowsItsNumberUntilCompleteThenACheckMark) {
    EXPECT_EQ(setupStatusRowLook(2, false), (SetupStatusRowLook{false, "2", false}));
    // Once the row is complete its number is dropped, so the text is empty and the check mark
    // stands in its place.
    EXPECT_EQ(setupStatusRowLook(2, true), (SetupStatusRowLook{true, "", true}));
    // The number is written as it is, without a lower limit, so a negative one keeps its sign.
    EXPECT_EQ(setupStepNumberText(-3), "-3");
}

}  // namespace
}  // namespace inkvault
